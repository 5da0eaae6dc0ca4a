// Resting: while nobody writes, pixrelay on the tablet is stopped, and woken by the pen, the
// touch screen or a key; one fresh pass is let through every little while so that a change made
// without pen or finger still shows.
//
// The pause is a lease that the tablet ends by itself: a small controller, run through the same
// ssh connection, stops pixrelay on a "rest" line and lets it go on after a few seconds unless
// the next "rest" line comes first; a "wake" line lets it go on at once, and so does the end of
// its standard input (the viewer gone, however it went), after which it exits. So a viewer
// killed outright, or a link that dies, never leaves pixrelay stopped on the tablet.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "exchange.h"

namespace pixrelay::view {

struct RestSettings {
  bool enabled = true;
  std::chrono::milliseconds after{30'000};  // quiet this long: rest
  std::chrono::milliseconds check{5'000};   // while resting, one fresh pass this often
  /// Passes to wait for after going on until one was read whole after the pause: pixrelay may
  /// hold a block read before it (see `passes_for_a_fresh_one`).
  std::uint64_t look_passes = 2;
};

/// pixrelay reads its window a block at a time, and a block is at most 4 MiB (its default):
/// stopped while writing one, it goes on with that block's bytes, read before the pause. The
/// passes those bytes end, and the one they tear, are old; the next is read whole after it.
/// On the stand-in tablet a look that waited for just that still showed the old screen now and
/// then (about one run in ten under load), so two more passes are asked for.
[[nodiscard]] constexpr std::uint64_t passes_for_a_fresh_one(std::uint64_t pass_length) {
  constexpr std::uint64_t LONGEST_BLOCK = std::uint64_t{4} << 20;
  constexpr std::uint64_t MARGIN = 2;
  if (pass_length == 0) return 2 + MARGIN;
  return (LONGEST_BLOCK + pass_length - 1) / pass_length + 2 + MARGIN;
}

/// How often the viewer renews the lease while pixrelay rests, and how long one lasts.
inline constexpr std::chrono::milliseconds REST_RENEW{1000};
inline constexpr int REST_LEASE_SECONDS = 3;
/// How long the stream must be silent before a look counts its passes: the link may still hold
/// passes read before the pause.
inline constexpr std::chrono::milliseconds REST_DRAINED{200};
/// How long a fresh pass while resting may take before the tablet rests again regardless.
inline constexpr std::chrono::milliseconds REST_LOOK_LIMIT{10'000};

/// What the viewer tells the controller.
enum class RestStep {
  none,
  rest,  // stop pixrelay (or renew the lease): "rest"
  look,  // let it go on for one fresh pass, still resting: "wake"
  wake,  // let it go on: somebody writes: "wake"
};

/// When to rest and wake, as a pure function of time, the last pen, touch or key, and the
/// passes decoded so far.
class RestPlan {
 public:
  RestPlan(RestSettings settings, Clock::time_point start)
      : settings_(settings), next_renew_(start) {}

  /// What to do at `now`, given the time of the last pen or touch report or key (`active`),
  /// the passes decoded so far, and whether the stream has gone quiet (`drained`: what the
  /// link held when pixrelay stopped has all arrived, so that the passes counted from here on
  /// are read after the pause).
  [[nodiscard]] RestStep step(Clock::time_point now, Clock::time_point active, std::uint64_t passes,
                              bool drained = true);
  /// Resting (looking for a fresh pass included): the title says so.
  [[nodiscard]] bool resting() const { return state_ != State::awake; }
  /// pixrelay is stopped on the tablet now (not while looking).
  [[nodiscard]] bool stopped() const { return state_ == State::resting; }

 private:
  enum class State { awake, resting, looking };
  RestSettings settings_;
  State state_ = State::awake;
  Clock::time_point rested_at_{};
  Clock::time_point next_look_{};
  Clock::time_point next_renew_;
  Clock::time_point look_until_{};
  std::uint64_t look_from_ = 0;
};

/// The controller: a POSIX sh script (BusyBox's ash on the tablet) run with pixrelay's process
/// id as "$1", reading "rest" and "wake" lines on its standard input (see above).
[[nodiscard]] std::string rest_controller_script();

/// The line for a step ("rest\n", "wake\n"; empty for none).
[[nodiscard]] std::string rest_line(RestStep step);

}  // namespace pixrelay::view
