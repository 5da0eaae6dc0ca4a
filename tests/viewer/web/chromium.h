// A headless Chromium (Debian's `chromium`) driven over its DevTools protocol through a pipe
// (--remote-debugging-pipe): one page, opened at a URL, asked for values and screenshots.
// For the browser view's tests and its benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace pixrelay::testing {

/// A gray picture read back from a screenshot.
struct GrayImage {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> gray;
};

/// Decodes a PNG (any colour type) to 8-bit gray with libpng; empty on failure.
GrayImage decode_png_gray(const std::string& png);

/// Where an element lies in the page, in CSS pixels.
struct Box {
  double left = 0, top = 0, width = 0, height = 0;
};

class Chromium {
 public:
  /// Starts Chromium (headless, no sandbox, a profile in a temporary folder of its own) with a
  /// page of `width` x `height` pixels at one device pixel per CSS pixel. Throws
  /// std::runtime_error when it cannot be started or does not answer.
  Chromium(int width, int height, std::vector<std::string> extra_args = {});
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  /// Ends the browser and every process it started, and removes its profile.
  ~Chromium();

  /// Opens `url` in the page. Calls of `window.<binding>(text)` in it are collected (see
  /// next_call), as are "pixrelay-picture" events, as calls of "picture".
  void open(const std::string& url);
  /// The value of a JavaScript expression in the page, as text (JSON for objects); throws on
  /// a protocol error.
  std::string evaluate(const std::string& expression);
  /// The value of an expression whose value is a promise, once it settles.
  std::string evaluate_awaited(const std::string& expression);
  /// A DevTools command in the page's session (such as "Emulation.setCPUThrottlingRate"); its
  /// result. Throws on a protocol error.
  boost::property_tree::ptree call(const std::string& method, const std::string& params) {
    return command(method, params);
  }
  /// A key pressed and released, as the keyboard sends it: `key` as the DOM names it ("r",
  /// "R", "+", "ArrowLeft"); a printable one also types its text.
  void press(const std::string& key);
  /// The mouse moved to (x, y) in CSS pixels, then, with `click`, its left button clicked there.
  void mouse(double x, double y, bool click = false);
  /// The mouse wheel turned by `delta_y` pixels at (x, y) (negative: away from the user).
  void wheel(double x, double y, double delta_y);
  /// Waits until `expression` is true in the page, or `timeout`.
  bool wait_until(const std::string& expression, std::chrono::milliseconds timeout);
  /// The page as it is shown, as gray. With PIXRELAY_WEB_SHOTS set to a folder, the
  /// screenshot is also saved there as NAME.png, for a person to look at.
  GrayImage screenshot(const std::string& name = "page");
  /// The same screenshot as the PNG Chromium made, in colour.
  std::string screenshot_png(const std::string& name = "page");
  /// The box of the element `selector`.
  Box box_of(const std::string& selector);
  /// The next "picture" call (the number of a picture the page drew) and when it reached this
  /// process, or none within `timeout`.
  struct Call {
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Call> next_picture(std::chrono::milliseconds timeout);
  /// Forgets the calls collected so far.
  void clear_pictures() { calls_.clear(); }

  /// The browser's processes' summed CPU time (user + system), for the benchmark.
  pid_t pid() const { return pid_; }

 private:
  boost::property_tree::ptree command(const std::string& method, const std::string& params,
                                      bool in_page = true);
  // Reads one message; false at the deadline.
  bool read_message(std::string& into, std::chrono::steady_clock::time_point deadline);
  void take_event(const boost::property_tree::ptree& message);

  pid_t pid_ = -1;
  int to_browser_ = -1, from_browser_ = -1;
  std::string profile_;
  std::string pending_;
  std::string session_;
  int next_id_ = 1;
  std::deque<Call> calls_;
};

}  // namespace pixrelay::testing
