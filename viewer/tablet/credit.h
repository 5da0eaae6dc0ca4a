// The viewer's half of the stream's flow control over ssh: the bytes read so far, told to the
// companion's relay on the tablet as totals it may send up to.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace pixrelay::view {

/// Counts the stream's bytes as they are read and writes grants ("TOTAL\n": received so far
/// plus a window) to the relay's standard input, every `GRANT_BYTES` read or `GRANT_EVERY`.
/// The window is what the link carried in the last second for `WINDOW_TIME` and the link's
/// round trip, at least `WINDOW_MIN`: a fast link (USB, loopback) is never held back, a slow one
/// holds only that much in flight, ahead of the pen's reports on the same connection, and a long
/// one (a tablet far away) is not held to a window a round trip: a grant takes half of one to
/// reach the relay, and its bytes the other half to come back. While the window itself holds
/// the stream back (a round trip was measured within `HELD_BY_WINDOW`), two round trips: the
/// viewer's own pauses (a pass's end) lengthen some trips, and a window of one trip would then
/// shrink with each second's rate instead of growing to what the link carries. Once it no longer
/// holds the stream back, one again, so that a slow far link queues no more than `WINDOW_TIME`.
class StreamCredit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint64_t WINDOW_MIN = 64 << 10;
  static constexpr auto WINDOW_TIME = std::chrono::milliseconds(50);
  static constexpr std::uint64_t GRANT_BYTES = 16 << 10;
  static constexpr auto GRANT_EVERY = std::chrono::milliseconds(20);
  /// The round trip is the least of the latest this many measured (none before two) ...
  static constexpr std::size_t ROUND_TRIPS = 8;
  /// ... and a longer one is not taken (a stall, or a rest, not a trip).
  static constexpr auto ROUND_TRIP_MOST = std::chrono::seconds(1);
  static constexpr auto HELD_BY_WINDOW = std::chrono::seconds(1);

  /// `fd`: the relay's standard input (ssh's), not owned; made non-blocking. The first grant
  /// goes out at once (`now`).
  explicit StreamCredit(int fd, Clock::time_point now = Clock::now());
  /// `bytes` more of the stream were read at `now`, after waiting `waited` for them.
  void received(std::size_t bytes, Clock::time_point now = Clock::now(),
                Clock::duration waited = {});
  /// The grant written last (the total the relay may send up to).
  [[nodiscard]] std::uint64_t granted() const { return granted_; }
  /// The window a grant adds at `now`.
  [[nodiscard]] std::uint64_t window(Clock::time_point now);
  /// The link's round trip as measured so far; zero before the window has held the stream back
  /// twice.
  [[nodiscard]] Clock::duration round_trip() const;

 private:
  void grant(Clock::time_point now);
  void measure(Clock::time_point now, Clock::duration waited);
  int fd_;
  std::uint64_t received_ = 0, granted_ = 0, at_last_grant_ = 0;
  Clock::time_point last_grant_{};
  std::deque<std::pair<Clock::time_point, std::uint64_t>> seen_;    // (when, received by then)
  std::deque<std::pair<std::uint64_t, Clock::time_point>> grants_;  // (total, when written)
  std::deque<std::pair<Clock::time_point, Clock::duration>> round_trips_;  // (when, trip)
  bool at_a_grant_ = false;  // what was received is exactly a grant's total
};

}  // namespace pixrelay::view
