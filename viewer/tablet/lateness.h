// How late the tablet's picture arrives, from the reports the companion prints once a second:
// the tablet's clock, the bytes its kernel still holds to send, and how long it held pixrelay
// for the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "exchange.h"

namespace pixrelay::view {

/// One report: "<seconds of /proc/uptime> <bytes queued, hex>[ <ms held, decimal>]", and when it
/// arrived here.
struct LatenessReport {
  double tablet_seconds = 0;
  std::uint64_t queued = 0;
  std::chrono::steady_clock::time_point arrived;
  std::uint64_t held_ms = 0;  // since the report before, pixrelay held for the link
};

/// The report in `line`, or nullopt for a line that is not one.
[[nodiscard]] std::optional<LatenessReport> parse_lateness_line(
    std::string_view line, std::chrono::steady_clock::time_point arrived);

/// Judges reports one after the other. Over ssh (`by_clock`) the reports travel behind the
/// stream's bytes, so a report's delay (arrival less the tablet's clock) above the smallest seen
/// is the picture's lateness; otherwise (--tcp) the lateness is the queued bytes at the rate the
/// stream arrives (`figures`).
class Lateness {
 public:
  /// Late by more than this, twice in a row, is falling behind ...
  static constexpr double BEHIND_SECONDS = 0.5;
  /// ... and back under this is keeping up again.
  static constexpr double CAUGHT_UP_SECONDS = 0.25;

  struct Change {
    bool behind = false;  // falling behind; false: keeping up again
    double seconds = 0;   // how late, when falling behind
    std::uint64_t queued = 0;
  };
  /// The change of state this report makes, if any.
  [[nodiscard]] std::optional<Change> add(const LatenessReport& report,
                                          const StreamFigures& figures, bool by_clock);

 private:
  std::optional<double> smallest_delay_;
  bool behind_ = false;
  int over_ = 0;
};

/// Judges how long pixrelay was held for the link in a report's second (over ssh waiting for the
/// viewer's grants, over --tcp by the companion while the tablet's send queue is long): held for
/// more than a quarter of it, twice in a row, the link is slower than the tablet; held less
/// than 150 ms, twice in a row, it keeps up again. Over ssh the companion looks at the relay's
/// wait every 20 ms, so a moment's wait counts 20 ms, and on a loaded computer a grant now and
/// then comes a moment late even on a fast link (20 to 140 ms a second were seen, uncapped,
/// with the viewer waiting for the stream 70 % of the time).
class LinkPace {
 public:
  static constexpr std::uint64_t SLOW_MS = 250, CAUGHT_UP_MS = 150;
  /// The change of state a report of `held_ms` makes: true for slow, false for keeping up.
  [[nodiscard]] std::optional<bool> add(std::uint64_t held_ms);
  [[nodiscard]] bool slow() const { return slow_; }

 private:
  bool slow_ = false;
  int in_a_row_ = 0;
};

}  // namespace pixrelay::view
