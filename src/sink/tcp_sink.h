// The TCP kind of the output sink: one client accepted within a time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "error/error.h"

namespace pixrelay::sink {

/// Listens on 0.0.0.0:`port`, announces it on standard error, and hands the one accept to a
/// detached thread while this thread waits up to CONNECT_TIMEOUT for it. Returns the connected
/// socket with WRITE_TIMEOUT as its send time limit, after the "connection received" line.
/// A thread that cannot be started stops the process with status 101.
[[nodiscard]] Result<UniqueFd> accept_tcp_client(std::size_t port);

/// Sends every byte of `data` on `socket` with MSG_NOSIGNAL; see write_fully for the rules.
[[nodiscard]] Result<void> send_all(int socket, std::span<const std::uint8_t> data);

}  // namespace pixrelay::sink
