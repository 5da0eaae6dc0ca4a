/*
 * Parses the tablet's report lines and judges the resulting numbers for two separate states: a
 * picture that arrives late, and a link that holds the sender back. Parsing keeps nothing between
 * lines, while each judge remembers its state and a count of contrary reports, so reports must be
 * given in the order they arrived. Both judges answer only when their state flips, and their two
 * thresholds lie apart so that a value between them changes nothing.
 */
#include "tablet/lateness.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace pixrelay::view {

std::optional<LatenessReport> parse_lateness_line(std::string_view line,
                                                  std::chrono::steady_clock::time_point arrived) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 >= line.size()) {
    return std::nullopt;
  }
  // strtod, not from_chars: the uptime's decimal point is always '.', and the locale is C here.
  const std::string clock(line.substr(0, space));
  // Keeps out what strtod would otherwise accept: leading blanks, signs, exponents, "inf" and
  // "nan".
  if (clock.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(clock.c_str(), &end);
  // "1.2.3" passes the character check, but strtod stops after "1.2"; a lone "." converts nothing.
  // Both are refused here.
  if (end != clock.c_str() + clock.size()) return std::nullopt;
  std::string_view hex = line.substr(space + 1);
  std::string_view held_text;
  if (const std::size_t second = hex.find(' '); second != std::string_view::npos) {
    held_text = hex.substr(second + 1);
    hex = hex.substr(0, second);
    if (held_text.empty()) return std::nullopt;
  }
  std::uint64_t queued = 0, held = 0;
  const auto [ptr, error] = std::from_chars(hex.data(), hex.data() + hex.size(), queued, 16);
  if (error != std::errc{} || ptr != hex.data() + hex.size() || hex.empty()) return std::nullopt;
  if (!held_text.empty()) {
    const auto [end, fault] =
        std::from_chars(held_text.data(), held_text.data() + held_text.size(), held);
    if (fault != std::errc{} || end != held_text.data() + held_text.size()) return std::nullopt;
  }
  return LatenessReport{
      .tablet_seconds = seconds, .queued = queued, .arrived = arrived, .held_ms = held};
}

std::optional<Lateness::Change> Lateness::add(const LatenessReport& report,
                                              const StreamFigures& figures, bool by_clock) {
  double late = 0;
  if (by_clock) {
    const double here = std::chrono::duration<double>(report.arrived.time_since_epoch()).count();
    const double delay = here - report.tablet_seconds;
    // The two clocks start from different zeros, so only differences count: delays of 100.0 and
    // then 100.7 make the second report 0.7 s late. The first report is its own baseline and is
    // never late.
    smallest_delay_ = smallest_delay_ ? std::min(*smallest_delay_, delay) : delay;
    late = delay - *smallest_delay_;
  } else {
    const double rate = figures.kilobytes_per_pass * 1000 * figures.passes_per_second;
    // Without a rate nothing can be judged, so the state and the count stay as they were.
    if (rate <= 0) return std::nullopt;
    late = static_cast<double>(report.queued) / rate;
  }
  if (!behind_ && late > BEHIND_SECONDS) {
    // Twice in a row, so that one burst on its way is not taken for a queue.
    if (++over_ < 2) return std::nullopt;
    behind_ = true;
    return Change{.behind = true, .seconds = late, .queued = report.queued};
  }
  if (behind_ && late < CAUGHT_UP_SECONDS) {
    behind_ = false;
    over_ = 0;
    return Change{.behind = false};
  }
  if (late <= BEHIND_SECONDS) over_ = 0;
  return std::nullopt;
}

std::optional<bool> LinkPace::add(std::uint64_t held_ms) {
  // A reading counts only if it contradicts the present state: 300, 300 turns slow on, 200 then
  // leaves it on, and 100, 100 turns it off.
  const bool against = slow_ ? held_ms < CAUGHT_UP_MS : held_ms > SLOW_MS;
  in_a_row_ = against ? in_a_row_ + 1 : 0;
  if (in_a_row_ < 2) return std::nullopt;
  in_a_row_ = 0;
  slow_ = !slow_;
  return slow_;
}

}  // namespace pixrelay::view
