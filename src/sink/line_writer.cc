#include "sink/line_writer.h"

#include <algorithm>
#include <cstring>

#include "sink/write_loop.h"

namespace pixrelay::sink {

Result<void> LineWriter::write_through(std::span<const std::uint8_t> data) {
  std::span<const std::uint8_t> held(buffer_.data(), used_);
  Result<void> outcome;
  // The same loop as write_fully, over two pieces: EINTR repeated, a write of 0 bytes an error.
  while (!held.empty() || !data.empty()) {
    std::array<iovec, 2> parts{};
    int count = 0;
    for (const auto piece : {held, data}) {
      if (!piece.empty()) {
        parts[count++] = {const_cast<std::uint8_t*>(piece.data()), piece.size()};
      }
    }
    const ssize_t written = write_call_(fd_, parts.data(), count);
    if (written < 0) {
      const SystemError error = SystemError::last();
      if (error.code == EINTR) continue;
      outcome = std::unexpected(ChainedError::os(error));
      break;
    }
    if (written == 0) {
      outcome = std::unexpected(ChainedError::message(WRITE_ZERO_TEXT));
      break;
    }
    const auto sent = static_cast<std::size_t>(written);
    const std::size_t from_held = std::min(sent, held.size());
    held = held.subspan(from_held);
    data = data.subspan(sent - from_held);
  }
  // Keep what did not go out at the front, so a later flush sends it once and in order.
  std::memmove(buffer_.data(), held.data(), held.size());
  used_ = held.size();
  return outcome;
}

Result<void> LineWriter::flush() { return write_through({}); }

Result<void> LineWriter::buffer_or_write(std::span<const std::uint8_t> data) {
  if (data.size() >= buffer_.size()) return write_through(data);
  if (data.size() > buffer_.size() - used_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  std::memcpy(buffer_.data() + used_, data.data(), data.size());
  used_ += data.size();
  return {};
}

Result<void> LineWriter::write_all(std::span<const std::uint8_t> data) {
  const auto last_newline = std::find(data.rbegin(), data.rend(), std::uint8_t{'\n'});
  if (last_newline == data.rend()) {
    // A completed line left behind by an earlier failed write goes out before new data joins it.
    if (used_ > 0 && buffer_[used_ - 1] == '\n') {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    return buffer_or_write(data);
  }
  const auto lines_end = static_cast<std::size_t>(data.rend() - last_newline);
  const auto lines = data.first(lines_end);
  if (used_ > 0 && lines.size() <= buffer_.size() - used_) {
    // Small lines join the buffer, and leave with it.
    std::memcpy(buffer_.data() + used_, lines.data(), lines.size());
    used_ += lines.size();
    if (auto flushed = flush(); !flushed) return flushed;
  } else if (auto written = write_through(lines); !written) {
    return written;
  }
  return buffer_or_write(data.subspan(lines_end));
}

StandardOutput& standard_output() noexcept {
  static StandardOutput output;
  return output;
}

}  // namespace pixrelay::sink
