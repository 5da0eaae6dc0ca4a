// Resting: while nobody writes, pixrelay on the tablet is stopped, and woken by the pen, the
// touch screen or a key; one fresh pass is let through every little while so that a change made
// without pen or finger still shows.
//
// The pause is a lease that the tablet ends by itself: the companion (tablet/companion.h) stops
// pixrelay on a "rest" line and lets it go on a few seconds later unless the next "rest" line
// comes first; a "wake" line lets it go on at once, and so does the end of its standard input
// (the viewer gone, however it went), after which it exits. So a viewer killed outright, or a
// link that dies, never leaves pixrelay stopped on the tablet. While pixrelay rests the
// companion compares a sample of the picture's rows once a second and says when it changed,
// which makes a fresh look at once; a full look (a fresh pass let through) comes only every
// `check`, for a change between the sampled rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "exchange.h"

namespace pixrelay::view {

struct RestSettings {
  bool enabled = true;
  std::chrono::milliseconds after{30'000};  // quiet this long: rest
  std::chrono::milliseconds check{60'000};  // while resting, one fresh pass this often
  /// Passes to wait for after going on until one was read whole after the pause: pixrelay may
  /// hold a block read before it (see `passes_for_a_fresh_one`).
  std::uint64_t look_passes = 2;
};

/// pixrelay reads its window a block at a time, and a block is at most 4 MiB (its default):
/// stopped while writing one, it goes on with that block's bytes, read before the pause, and
/// with what its pipe to ssh still held (64 KiB). The look starts once the companion has said
/// that pixrelay stopped and the stream has been silent since (`REST_DRAINED`), so nothing
/// older is on its way. The passes those old bytes end, and the one they tear, are old; the
/// next is read whole after the pause. At worst the pass in progress lacks one byte, and the
/// old bytes end just past a pass's start.
[[nodiscard]] constexpr std::uint64_t passes_for_a_fresh_one(std::uint64_t pass_length) {
  constexpr std::uint64_t HELD = (std::uint64_t{4} << 20) + (std::uint64_t{64} << 10);
  if (pass_length == 0) return 2;
  // The old bytes end at most pass_length - 1 + HELD bytes from the start of the pass in
  // progress; the first pass that starts there or later is fresh.
  return (pass_length - 1 + HELD + pass_length - 1) / pass_length + 1;
}

/// How often the viewer renews the lease while pixrelay rests (the lease lasts
/// agreed::REST_LEASE_MS).
inline constexpr std::chrono::milliseconds REST_RENEW{1000};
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
  /// the passes decoded so far, whether the stream has gone quiet (`drained`: pixrelay is
  /// stopped and what the link held then has all arrived, so that the passes counted from here
  /// on are read after the pause), and how many changes of the resting picture's sample the
  /// companion has said (`changes`: a new one makes a look at once).
  [[nodiscard]] RestStep step(Clock::time_point now, Clock::time_point active, std::uint64_t passes,
                              bool drained = true, std::uint64_t changes = 0);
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
  std::uint64_t changes_seen_ = 0;
};

/// The line for a step ("rest\n", "wake\n"; empty for none).
[[nodiscard]] std::string rest_line(RestStep step);

}  // namespace pixrelay::view
