// A capped link for the tablet suite, as ssh's ProxyCommand: connects to HOST PORT and relays
// between it and its standard streams. What comes from the server is passed on at no more than
// the bytes a second written in CAP_FILE while that file exists, at full speed otherwise; what
// goes to the server is never held back.
//
//   throttle HOST PORT CAP_FILE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The cap in bytes a second; 0: none.
long cap(const char* path) {
  std::ifstream file(path);
  long rate = 0;
  if (file >> rate && rate > 0) return rate;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: throttle HOST PORT CAP_FILE\n");
    return 2;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  ::inet_pton(AF_INET, argv[1], &address.sin_addr);
  if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("throttle: connect");
    return 1;
  }
  // Small buffers here, so that what the cap holds back waits on the server's side.
  const int small = 64 << 10;
  ::setsockopt(server, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  char buffer[64 << 10];
  auto budget_since = std::chrono::steady_clock::now();
  long sent_since = 0;
  for (;;) {
    pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = server, .events = POLLIN, .revents = 0}};
    const long rate = cap(argv[3]);
    const auto now = std::chrono::steady_clock::now();
    if (now - budget_since > std::chrono::milliseconds(200)) {
      budget_since = now;
      sent_since = 0;
    }
    const long allowed = rate == 0 ? static_cast<long>(sizeof buffer) : rate / 5 - sent_since;
    if (allowed <= 0) ready[1].events = 0;
    if (::poll(ready, 2, 20) < 0 && errno != EINTR) return 1;
    if (ready[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) return 0;
      if (!write_all(server, buffer, static_cast<std::size_t>(got))) return 1;
    }
    if (allowed > 0 && (ready[1].revents & (POLLIN | POLLHUP))) {
      const std::size_t room =
          std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(allowed));
      const ssize_t got = ::read(server, buffer, room);
      if (got <= 0) return 0;
      if (!write_all(STDOUT_FILENO, buffer, static_cast<std::size_t>(got))) return 1;
      sent_since += got;
    }
  }
}
