#include "y4m.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace pixrelay::view {
namespace {

std::expected<void, std::string> write_all(int fd, const std::string& name, const void* data,
                                           std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      char buffer[256];
      const char* reason = written < 0 ? strerror_r(errno, buffer, sizeof buffer) : "no progress";
      return std::unexpected("cannot write the video to " + name + ": " + reason);
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_y4m(int fd, const std::string& name, int fps,
                                           PictureExchange& exchange) {
  if (!exchange.wait_newer(0)) return {};
  Shown shown;
  exchange.take(shown);
  const std::size_t width = shown.picture.width, height = shown.picture.height;
  // Monochrome: luma only, which ffmpeg reads as gray. "Cmono" has no space in it.
  const std::string header = "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) +
                             " F" + std::to_string(fps) + ":1 Ip A1:1 Cmono\n";
  if (auto written = write_all(fd, name, header.data(), header.size()); !written) return written;

  static constexpr char FRAME[] = "FRAME\n";
  const auto tick = std::chrono::nanoseconds(1'000'000'000 / fps);
  auto next = Clock::now();
  Shown newest;
  for (;;) {
    if (auto written = write_all(fd, name, FRAME, sizeof FRAME - 1); !written) return written;
    if (auto written = write_all(fd, name, shown.picture.gray.data(), shown.picture.gray.size());
        !written) {
      return written;
    }
    next += tick;
    std::this_thread::sleep_until(next);
    // Late by more than a frame (a slow reader): carry on from now rather than burst.
    if (Clock::now() > next + tick) next = Clock::now();
    if (exchange.stopping()) return {};
    // The end is read before the picture, so that a last picture published just before the end
    // is still taken and written.
    const bool ended = exchange.state().ended;
    newest.number = shown.number;
    if (exchange.take(newest)) {
      // A picture of another size (a layout changed on reconnecting) cannot go into this video.
      if (newest.picture.width == width && newest.picture.height == height) {
        std::swap(shown, newest);
      } else {
        shown.number = newest.number;
      }
    } else if (ended) {
      return {};
    }
  }
}

}  // namespace pixrelay::view
