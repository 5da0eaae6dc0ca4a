/*
 * Opens the framebuffer file at the start of its window and reads that window over and over. The
 * file's own offset and position_ move in step: both advance by the count read, and both go back
 * once a pass is complete.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "source/source.h"

namespace pixrelay::source {

Result<PixRelayer> open_pix_relayer(const FramebufferSource& source, std::uint32_t window_length) {
  UniqueFd file(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(ChainedError::os(SystemError::last()));
  // Zero-extended: offsets in the upper half of a 32-bit address space stay positive.
  const std::uint64_t start = source.start_offset;
  if (::lseek(file.get(), static_cast<off_t>(start), SEEK_SET) < 0) {
    return std::unexpected(ChainedError::os(SystemError::last()));
  }
  return PixRelayer(std::move(file), start, window_length);
}

std::expected<std::size_t, SystemError> PixRelayer::read(std::span<std::uint8_t> buffer) {
  constexpr std::size_t MAX_READ = 0x7fffffff;
  const std::size_t remaining = window_length_ - position_;
  // With a window of 100, position_ 90 and a 64-byte buffer, this asks for 10. As position_ never
  // exceeds window_length_, the subtraction above cannot wrap.
  const std::size_t asked = std::min({buffer.size(), remaining, MAX_READ});
  const ssize_t got = ::read(framebuffer_file_.get(), buffer.data(), asked);
  if (got < 0) return std::unexpected(SystemError::last());
  position_ += static_cast<std::uint32_t>(got);
  if (position_ == window_length_) {
    if (::lseek(framebuffer_file_.get(), static_cast<off_t>(start_offset_), SEEK_SET) < 0) {
      return std::unexpected(SystemError::last());
    }
    // Reset only after the seek succeeded, so position_ still matches the file offset when it
    // fails.
    position_ = 0;
  }
  return static_cast<std::size_t>(got);
}

}  // namespace pixrelay::source
