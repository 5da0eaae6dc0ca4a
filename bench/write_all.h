// Writing all of a buffer to a descriptor, for the developer programs of bench/.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace pixrelay::bench {

/// Writes all `size` bytes of `data` to `fd`, retrying EINTR; false on any other failure or a
/// write that moves nothing.
inline bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace pixrelay::bench
