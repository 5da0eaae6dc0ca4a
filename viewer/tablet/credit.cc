#include "tablet/credit.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pixrelay::view {

StreamCredit::StreamCredit(int fd) : fd_(fd) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  grant(Clock::now());
}

std::uint64_t StreamCredit::window(Clock::time_point now) {
  while (!seen_.empty() && now - seen_.front().first > std::chrono::seconds(1)) seen_.pop_front();
  seen_.emplace_back(now, received_);
  const auto span = std::max(now - seen_.front().first, Clock::duration(WINDOW_TIME));
  const std::uint64_t carried = received_ - seen_.front().second;
  // The rate over the last second (no shorter than a window's time, so that the first few
  // reads do not look like a burst without end), for a window's time.
  const auto rate_window = static_cast<std::uint64_t>(
      static_cast<double>(carried) * std::chrono::duration<double>(WINDOW_TIME).count() /
      std::chrono::duration<double>(span).count());
  return std::max(WINDOW_MIN, rate_window);
}

void StreamCredit::received(std::size_t bytes, Clock::time_point now) {
  received_ += bytes;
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
  at_last_grant_ = received_;
  last_grant_ = now;
}

}  // namespace pixrelay::view
