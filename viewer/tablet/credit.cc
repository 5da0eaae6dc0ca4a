#include "tablet/credit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pixrelay::view {

StreamCredit::StreamCredit(int fd, Clock::time_point now) : fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  grant(now);
}

std::uint64_t StreamCredit::window(Clock::time_point now) {
  while (!seen_.empty() && now - seen_.front().first > std::chrono::seconds(1)) seen_.pop_front();
  seen_.emplace_back(now, received_);
  const auto span = std::max(now - seen_.front().first, Clock::duration(WINDOW_TIME));
  const std::uint64_t carried = received_ - seen_.front().second;
  // The rate over the last second (no shorter than a window's time, so that the first few
  // reads do not look like a burst without end), for a window's time and the round trips.
  const int trips =
      !round_trips_.empty() && now - round_trips_.back().first < HELD_BY_WINDOW ? 2 : 1;
  const auto rate_window = static_cast<std::uint64_t>(
      static_cast<double>(carried) *
      std::chrono::duration<double>(WINDOW_TIME + trips * round_trip()).count() /
      std::chrono::duration<double>(span).count());
  return std::max(WINDOW_MIN, rate_window);
}

StreamCredit::Clock::duration StreamCredit::round_trip() const {
  // One measure alone may be a stall of the link (both ways at once) that came just when the
  // stream stood at a grant; the least of two or more is a trip the link really made. They are
  // not forgotten with time: once the window covers the trip, the stream seldom stops at a
  // grant long enough to be measured again, and forgetting would shrink the window back to
  // where it holds the stream.
  if (round_trips_.size() < 2) return {};
  return std::min_element(round_trips_.begin(), round_trips_.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->second;
}

// When what was received stopped at exactly a grant's total, the relay may have waited there
// for the next grant: the bytes after it left the tablet only once that grant had got there, so
// they come a round trip or more after it was written, never less. It is the round trip itself
// when nothing of the stream was left on the way by then; the bytes came after a long wait then.
// A short wait is a link that still held bytes, queued at its own pace (a slow link): their time
// is not the round trip's, and taking it would make the window, and so the queue, grow.
void StreamCredit::measure(Clock::time_point now, Clock::duration waited) {
  if (!at_a_grant_) return;
  at_a_grant_ = false;
  const auto next = std::find_if(grants_.begin(), grants_.end(),
                                 [this](const auto& grant) { return grant.first > received_; });
  if (next == grants_.end()) return;
  const auto trip = now - next->second;
  if (waited * 2 < trip || trip > ROUND_TRIP_MOST) return;
  round_trips_.emplace_back(now, trip);
  if (round_trips_.size() > ROUND_TRIPS) round_trips_.pop_front();
}

void StreamCredit::received(std::size_t bytes, Clock::time_point now, Clock::duration waited) {
  measure(now, waited);
  received_ += bytes;
  while (!grants_.empty() && grants_.front().first < received_) grants_.pop_front();
  at_a_grant_ = !grants_.empty() && grants_.front().first == received_;
  if (received_ - at_last_grant_ >= GRANT_BYTES || now - last_grant_ >= GRANT_EVERY) grant(now);
}

void StreamCredit::grant(Clock::time_point now) {
  const std::uint64_t total = received_ + window(now);
  if (total <= granted_) return;
  const std::string line = std::to_string(total) + "\n";
  // A line is far shorter than a pipe's atomic write, so it goes whole or not at all; a full
  // pipe (the relay not reading: the tablet stopped or the link stalled) drops this grant, and a
  // later one carries a newer total.
  ssize_t put;
  do {
    put = ::write(fd_, line.data(), line.size());
  } while (put < 0 && errno == EINTR);
  if (put != static_cast<ssize_t>(line.size())) return;
  granted_ = total;
  grants_.emplace_back(total, now);
  at_last_grant_ = received_;
  last_grant_ = now;
}

}  // namespace pixrelay::view
