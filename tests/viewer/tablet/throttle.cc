// A capped link for the tablet suite, as ssh's ProxyCommand: connects to HOST PORT and relays
// between it and its standard streams. What comes from the server is passed on at no more than
// the bytes a second written in CAP_FILE while that file exists, at full speed otherwise, and
// DELAY_MS (default 0) after it came: a link that long a round trip; what goes to the server is
// never held back.
//
//   throttle HOST PORT CAP_FILE [DELAY_MS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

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
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: throttle HOST PORT CAP_FILE [DELAY_MS]\n");
    return 2;
  }
  const auto delay = std::chrono::milliseconds(argc == 5 ? std::atoi(argv[4]) : 0);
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
  // What came from the server, on its way for `delay`: (when it may go on, the bytes).
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<char>>> on_the_way;
  std::size_t on_the_way_bytes = 0;
  bool server_open = true;
  for (;;) {
    pollfd ready[2] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                       {.fd = server, .events = POLLIN, .revents = 0}};
    const long rate = cap(argv[3]);
    auto now = std::chrono::steady_clock::now();
    // The cap's budget is given every 20 ms: a link passes its bytes steadily, not a fifth of a
    // second's worth at once.
    if (now - budget_since > std::chrono::milliseconds(20)) {
      budget_since = now;
      sent_since = 0;
    }
    const long allowed = rate == 0 ? static_cast<long>(sizeof buffer) : rate / 50 - sent_since;
    // No more than a few megabytes on the way: beyond that the server waits, as on a real link.
    if (!server_open || allowed <= 0 || on_the_way_bytes > (8u << 20)) ready[1].events = 0;
    int wait_ms = 20;
    if (!on_the_way.empty()) {
      const auto due = std::chrono::ceil<std::chrono::milliseconds>(on_the_way.front().first - now);
      wait_ms = static_cast<int>(std::clamp<long>(due.count(), 0, 20));
    }
    if (::poll(ready, 2, wait_ms) < 0 && errno != EINTR) return 1;
    if (ready[0].revents & (POLLIN | POLLHUP)) {
      const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (got <= 0) return 0;
      if (!write_all(server, buffer, static_cast<std::size_t>(got))) return 1;
    }
    now = std::chrono::steady_clock::now();
    if (ready[1].events != 0 && (ready[1].revents & (POLLIN | POLLHUP))) {
      const std::size_t room =
          std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(allowed));
      const ssize_t got = ::read(server, buffer, room);
      if (got <= 0) server_open = false;  // what is on the way still goes on
      if (got > 0) {
        on_the_way.emplace_back(now + delay, std::vector<char>(buffer, buffer + got));
        on_the_way_bytes += static_cast<std::size_t>(got);
        sent_since += got;
      }
    }
    while (!on_the_way.empty() && on_the_way.front().first <= now) {
      const std::vector<char>& bytes = on_the_way.front().second;
      if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) return 1;
      on_the_way_bytes -= bytes.size();
      on_the_way.pop_front();
    }
    if (!server_open && on_the_way.empty()) return 0;
  }
}
