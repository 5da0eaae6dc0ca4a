// pixrelay-companion --relay: pixrelay's stream passed on no further than the viewer allows.
//
// Over ssh the stream's bytes wait in the ssh server's buffers, up to the client's whole channel
// window (about 2 MB), where the kernel's send queue does not show them; on a slow link that is
// seconds of stream ahead of the pen's reports. The viewer says, in lines of decimal totals, how
// many of the stream's bytes it allows so far (what it received plus a window); the relay copies
// pixrelay's standard output to its own up to that total, so at most a window is in flight and
// the rest waits in the pipe, where pixrelay blocks on it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "companion.h"
#include "error/agreements.h"
#include "error/error.h"
#include "error/number.h"

namespace pixrelay::companion {
namespace {

void say_error(const std::string& text) {
  write_text(STDERR_FILENO, std::string(agreed::COMPANION_NAME) + ": " + text + "\n");
}

// pixrelay's status as the shell would give it: its exit status, or 128 + its signal.
int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// Waits up to `ms` for the child to end; its status if it did.
std::optional<int> wait_up_to(pid_t child, int ms) {
  for (int waited = 0;; waited += 10) {
    int status = 0;
    const pid_t got = ::waitpid(child, &status, WNOHANG);
    if (got == child) return status_of(status);
    if (got < 0 && errno != EINTR) return 1;
    if (waited >= ms) return std::nullopt;
    ::usleep(10'000);
  }
}

}  // namespace

int relay(std::span<char* const> command) {
  if (command.size() < 2 || command[0] == nullptr) {
    say_error("--relay needs -- and a program to run");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  for (const int signal : {SIGTERM, SIGHUP, SIGINT}) sigaddset(&ending, signal);
  ::sigprocmask(SIG_BLOCK, &ending, nullptr);
  int stream[2];
  if (::pipe2(stream, O_CLOEXEC) != 0) {
    say_error("cannot make a pipe: " + os_error_text(errno));
    return 1;
  }
  // The child waits for the pid note to be out before it runs, so that the note comes first,
  // before anything the program says.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    say_error("cannot make a pipe: " + os_error_text(errno));
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    say_error("cannot start " + std::string(command[0]) + ": " + os_error_text(errno));
    return 1;
  }
  if (child == 0) {
    // pixrelay as if it ran in the relay's place: the same standard error, no grants on its
    // standard input, and the signals the relay holds back delivered again.
    ::sigprocmask(SIG_UNBLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(go[1]);
    char ignored = 0;
    while (::read(go[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(stream[1], STDOUT_FILENO) < 0) {
      say_error("cannot set up " + std::string(command[0]) + ": " + os_error_text(errno));
      ::_exit(126);
    }
    ::execv(command[0], command.data());
    const int error = errno;
    say_error("cannot run " + std::string(command[0]) + ": " + os_error_text(error));
    ::_exit(error == ENOENT ? 127 : 126);
  }
  ::close(stream[1]);
  UniqueFd from(stream[0]);
  // The viewer stops, continues and ends pixrelay by its id, so that is the id it is told.
  write_text(STDERR_FILENO, std::string(agreed::REMOTE_PID_NOTE) + std::to_string(child) + "\n");
  ::close(go[0]);
  ::close(go[1]);
  UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK);

  std::uint64_t granted = 0, sent = 0;
  std::vector<std::uint8_t> buffer(64 << 10);
  std::size_t held = 0, at = 0;  // read from pixrelay, not yet written: buffer[at, held)
  std::string words;
  bool viewer_gone = false;
  for (;;) {
    const bool may_read = from.valid() && held == 0 && sent < granted;
    pollfd ready[] = {{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0},
                      {.fd = signals.get(), .events = POLLIN, .revents = 0},
                      {.fd = may_read ? from.get() : -1, .events = POLLIN, .revents = 0},
                      {.fd = held > at ? STDOUT_FILENO : -1, .events = POLLOUT, .revents = 0}};
    if (::poll(ready, 4, -1) < 0) {
      if (errno == EINTR) continue;
      say_error("cannot wait for the stream: " + os_error_text(errno));
      viewer_gone = true;
      break;
    }
    if (ready[1].revents != 0) {
      viewer_gone = true;
      break;
    }
    if (ready[0].revents != 0) {
      char text[256];
      const ssize_t got = ::read(STDIN_FILENO, text, sizeof text);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        viewer_gone = true;  // the viewer's side closed: no one reads the stream any more
        break;
      }
      words.append(text, static_cast<std::size_t>(got));
      for (std::size_t end; (end = words.find('\n')) != std::string::npos;) {
        const std::string_view line = std::string_view(words).substr(0, end);
        const auto total = parse_unsigned_as<std::uint64_t>(line);
        if (!total) {
          say_error("a grant that is not a number of bytes: \"" + std::string(line) + "\"");
          viewer_gone = true;
          break;
        }
        granted = std::max(granted, *total);
        words.erase(0, end + 1);
      }
      if (viewer_gone) break;
    }
    if (ready[2].revents != 0) {
      const std::uint64_t room = std::min<std::uint64_t>(buffer.size(), granted - sent);
      const ssize_t got = ::read(from.get(), buffer.data(), static_cast<std::size_t>(room));
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        from.reset();  // pixrelay closed its end: it has ended or is ending
      } else {
        held = static_cast<std::size_t>(got);
        at = 0;
      }
    }
    if (held > at) {
      const ssize_t put = ::write(STDOUT_FILENO, buffer.data() + at, held - at);
      if (put < 0 && errno != EINTR && errno != EAGAIN) {
        viewer_gone = true;
        break;
      }
      if (put > 0) {
        at += static_cast<std::size_t>(put);
        sent += static_cast<std::uint64_t>(put);
        if (at == held) held = at = 0;
      }
    }
    if (!from.valid() && held == 0) break;
  }
  if (!viewer_gone) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status_of(status);
  }
  // Nothing may be left running or stopped on the tablet: pixrelay sees its pipe's reader gone
  // (once it runs: it may be stopped for a rest), then is asked to end, then made to.
  from.reset();
  ::kill(child, SIGCONT);
  if (const auto status = wait_up_to(child, 1000)) return *status;
  ::kill(child, SIGTERM);
  ::kill(child, SIGCONT);
  if (const auto status = wait_up_to(child, 1000)) return *status;
  ::kill(child, SIGKILL);
  return wait_up_to(child, 5000).value_or(1);
}

}  // namespace pixrelay::companion
