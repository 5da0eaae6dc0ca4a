#include "support/network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace pixrelay::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::uint16_t free_port() {
  // Below the kernel's range for the local ends of connections (ip_local_port_range): a port
  // of that range, free when picked, is taken by the next connection anything on the machine
  // makes that the kernel gives it to (ssh's to its server, say), before the test listens on
  // it. Below it only a listener takes a port, and another picked at random is unlikely.
  unsigned low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  constexpr unsigned FIRST = 10000;
  thread_local std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 100 && low > FIRST; ++attempt) {
    const auto port = static_cast<std::uint16_t>(FIRST + random() % (low - FIRST));
    UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback(port);
    if (probe.valid() &&
        ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return port;
    }
  }
  // The kernel's choice then.
  UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (!probe.valid() || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port: " + os_error_text(errno));
  }
  return ntohs(address.sin_port);
}

UniqueFd connect_loopback(std::uint16_t port, int receive_buffer) {
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client.valid()) return client;
  // Set before connecting, because TCP settles window scaling during the handshake. Zero or less
  // keeps the system's default.
  if (receive_buffer > 0) {
    ::setsockopt(client.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  const sockaddr_in address = loopback(port);
  if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Closing the socket may overwrite errno, so connect's reason is put back for the caller.
    const int error = errno;
    client.reset();
    errno = error;
  }
  return client;
}

UniqueFd connect_when_listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each attempt takes a fresh socket, and the deadline is checked after it, so a zero timeout
    // still tries once.
    UniqueFd client = connect_loopback(port);
    if (client.valid() || std::chrono::steady_clock::now() >= deadline) return client;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string local_address(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

}  // namespace pixrelay::testing
