#include "sink/line_writer.h"

#include <algorithm>
#include <cstring>

#include "sink/write_loop.h"

namespace pixrelay::sink {

Result<void> LineWriter::write_direct(std::span<const std::uint8_t>& pending) {
  return write_fully(pending, [this](const std::uint8_t* bytes, std::size_t size) {
    return write_call_(fd_, bytes, size);
  });
}

Result<void> LineWriter::flush() {
  std::span<const std::uint8_t> pending(buffer_.data(), used_);
  Result<void> outcome = write_direct(pending);
  // Keep what did not go out at the front, so a later flush sends it once and in order.
  std::memmove(buffer_.data(), pending.data(), pending.size());
  used_ = pending.size();
  return outcome;
}

Result<void> LineWriter::buffer_or_write(std::span<const std::uint8_t> data) {
  if (data.size() > buffer_.size() - used_) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (data.size() >= buffer_.size()) return write_direct(data);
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
  auto lines = data.first(lines_end);
  if (used_ == 0) {
    if (auto written = write_direct(lines); !written) return written;
  } else {
    // Small lines join the buffer so that both leave in one write.
    if (auto buffered = buffer_or_write(lines); !buffered) return buffered;
    if (auto flushed = flush(); !flushed) return flushed;
  }
  return buffer_or_write(data.subspan(lines_end));
}

StandardOutput& standard_output() noexcept {
  static StandardOutput output;
  return output;
}

}  // namespace pixrelay::sink
