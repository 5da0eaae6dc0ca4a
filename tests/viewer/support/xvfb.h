// A virtual X display for tests that open real windows: Xvfb on a display number it picks
// itself, so that parallel tests never collide.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace pixrelay::testing {

class Child;

class Xvfb {
 public:
  /// Starts Xvfb with one screen of `screen` ("WIDTHxHEIGHTxDEPTH") and waits until it takes
  /// connections. Throws std::runtime_error (with Xvfb's own words) when it cannot start.
  explicit Xvfb(const std::string& screen = "1280x1024x24");
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  /// Stops the server.
  ~Xvfb();

  /// The display's name for DISPLAY, e.g. ":3".
  const std::string& display() const { return display_; }

 private:
  TempDir dir_;  // holds Xvfb's standard error, which no one reads while it runs
  std::unique_ptr<Child> server_;
  std::string display_;
};

using Env = std::vector<std::pair<std::string, std::string>>;

/// The environment of a viewer on `display`: DISPLAY and SDL's X11 driver; under
/// AddressSanitizer no leak check, as the display's libraries keep allocations past SDL_Quit
/// that only exit frees, which the check cannot name.
Env x11_env(const Xvfb& display);

/// The id of the viewer's window once it is mapped on the display of `env`; "" if none shows
/// within 30 s.
std::string viewer_window(const Env& env);

}  // namespace pixrelay::testing
