// The tablet side of the viewer: reaching the tablet with the system's ssh, installing pixrelay
// there when needed, and streaming its screen, reconnecting when the stream breaks.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cli.h"
#include "exchange.h"
#include "layout.h"

namespace pixrelay::view {

class ReportEvidence;

struct TabletSettings {
  const ViewOptions* options = nullptr;
  std::optional<Layout> layout;  // named on the command line; none: the firmware's, checked
  Orientation turn;
  /// One picture is all that is wanted (--snapshot): any failure ends at once, no reconnecting.
  bool once = false;
  /// Notes for the user, one line each.
  std::function<void(const std::string&)> say;
  /// With --verbose, what a user who reports a problem sends: the ssh command lines, the probe's
  /// answers, the layout check's and calibration's choices. Empty: quiet.
  std::function<void(const std::string&)> verbose;
  /// --report: the tablet's answers, how the layout was chosen, the calibration pass and the
  /// first pass shown are kept there. Not owned.
  ReportEvidence* report = nullptr;
};

/// Streams the tablet's screen into `exchange` until `exchange.stopping()` or, with `once`,
/// the first picture; reconnects with backoff after the stream breaks (marking the picture
/// stale meanwhile). Notes go to `say`: the tablet found, an install, a layout found, why the
/// stream broke, and when it falls behind the tablet. Every command it starts on the tablet is
/// ended there by its process id once the viewer is done with it. When it returns, no ssh it
/// started runs on this computer, and the connection to the tablet is closed. An error text for
/// what ends it: host unreachable, authentication refused, a model it cannot show (not a
/// reMarkable, one it does not know, a Paper tablet whose picture cannot be read yet), a
/// processor no build is for, xochitl not running, no tablet build to install, pixrelay's own
/// report.
[[nodiscard]] std::expected<void, std::string> run_tablet(const TabletSettings& settings,
                                                          PictureExchange& exchange);

}  // namespace pixrelay::view
