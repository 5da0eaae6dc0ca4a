// The loop every write of the sink goes through: repeat until all bytes are out.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

#include "error/error.h"

namespace pixrelay::sink {

inline constexpr const char* WRITE_ZERO_TEXT = "failed to write whole buffer";

/// Hands `pending` to `call` (a write(2)-shaped callable: pointer and length in, count or -1 with
/// errno out) until every byte has gone, each call continuing where the previous one stopped.
/// EINTR is repeated; nothing else is. A call that reports 0 bytes fails with
/// "failed to write whole buffer"; any other failure is returned as its operating-system error,
/// EBADF included (a descriptor that rejects writes must not look like one that took them).
/// On return `pending` holds exactly the bytes that did not go out: empty on success.
template <class Call>
[[nodiscard]] Result<void> write_fully(std::span<const std::uint8_t>& pending, Call&& call) {
  while (!pending.empty()) {
    const ssize_t written = call(pending.data(), pending.size());
    if (written < 0) {
      const SystemError error = SystemError::last();
      if (error.code == EINTR) continue;
      return std::unexpected(ChainedError::os(error));
    }
    if (written == 0) return std::unexpected(ChainedError::message(WRITE_ZERO_TEXT));
    pending = pending.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace pixrelay::sink
