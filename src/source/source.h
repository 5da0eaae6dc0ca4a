// Where the framebuffer lies and the endless reader over its window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace pixrelay::source {

/// The file that holds the framebuffer window and the offset of its first byte.
struct FramebufferSource {
  std::string path;
  std::uint32_t start_offset = 0;
};

/// Turns the --file value into a source. Any value other than exactly ":mem:" comes back
/// unchanged with offset 0, unchecked. ":mem:" runs /bin/pidof xochitl, reads /proc/<pid>/maps
/// and returns /proc/<pid>/mem with the address of the mapping after the /dev/fb0 one, plus 8.
/// Nothing stays open when it returns.
[[nodiscard]] Result<FramebufferSource> locate_framebuffer(std::string_view path);

/// The same with the pidof program and the /proc root as parameters, so tests can stand in
/// for them.
[[nodiscard]] Result<FramebufferSource> locate_framebuffer(std::string_view path,
                                                           const std::string& pidof_program,
                                                           const std::string& proc_root);

/// An endless byte source over `window_length` bytes starting at `start_offset` of one file:
/// after the last byte of the window comes its first byte again, read anew from the file.
/// Move-only; destroying it closes the file.
class PixRelayer {
 public:
  PixRelayer(PixRelayer&&) noexcept = default;
  PixRelayer& operator=(PixRelayer&&) noexcept = default;

  /// Makes one read of the file into the start of `buffer`, never across the end of the window,
  /// and returns the count of bytes placed there; 0 means no input is left (the file ended
  /// inside the window, `buffer` is empty, or the window is). The call that completes a pass
  /// seeks back to the window's start; if that seek fails its error is returned and the bytes
  /// of that read are dropped. Nothing is buffered and nothing is retried, EINTR included.
  [[nodiscard]] std::expected<std::size_t, SystemError> read(std::span<std::uint8_t> buffer);

  [[nodiscard]] std::uint32_t position() const { return position_; }

 private:
  friend Result<PixRelayer> open_pix_relayer(const FramebufferSource&, std::uint32_t);
  PixRelayer(UniqueFd file, std::uint64_t start_offset, std::uint32_t window_length)
      : start_offset_(start_offset),
        framebuffer_file_(std::move(file)),
        window_length_(window_length) {}

  std::uint64_t start_offset_;
  UniqueFd framebuffer_file_;
  std::uint32_t position_ = 0;
  std::uint32_t window_length_;
};

/// Opens `source.path` read-only and seeks it to `source.start_offset` (always, 0 included).
/// Fails with the operating-system error of the open or the seek, as it is; no file stays open.
[[nodiscard]] Result<PixRelayer> open_pix_relayer(const FramebufferSource& source,
                                                  std::uint32_t window_length);

}  // namespace pixrelay::source
