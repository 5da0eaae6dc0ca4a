// Loopback sockets for the suites of the TCP kind of the output sink: free ports and clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "error/error.h"

namespace pixrelay::testing {

/// A port of 127.0.0.1 that was free a moment ago: one picked at random below the kernel's range
/// for connections' local ends (so that no connection takes it before the test listens on it)
/// that a probe socket could bind, or else the kernel's choice. Throws when no socket can be
/// bound.
std::uint16_t free_port();

/// A client socket connected to 127.0.0.1:`port`, or an invalid one with errno set. A receive
/// buffer size other than 0 is set before connecting.
UniqueFd connect_loopback(std::uint16_t port, int receive_buffer = 0);

/// connect_loopback, tried again every 10 ms until the program listens or `timeout` passes.
UniqueFd connect_when_listening(std::uint16_t port, std::chrono::milliseconds timeout);

/// "a.b.c.d:port" of the local end of `socket`.
std::string local_address(int socket);

}  // namespace pixrelay::testing
