// How late the tablet's picture arrives, from the reports a loop on the tablet prints once a
// second: the tablet's clock and the bytes its kernel still holds to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "exchange.h"

namespace pixrelay::view {

/// One report: "<seconds of /proc/uptime> <bytes queued, hex>", and when it arrived here.
struct LatenessReport {
  double tablet_seconds = 0;
  std::uint64_t queued = 0;
  std::chrono::steady_clock::time_point arrived;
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

}  // namespace pixrelay::view
