#include "source/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

extern char** environ;

namespace pixrelay::source {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

std::expected<Pipe, SystemError> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(SystemError::last());
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Kills and reaps a child that is left behind on a failure path, so none stays running or
// becomes a zombie.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  std::expected<int, SystemError> wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(SystemError::last());
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// Reads both pipes until each is closed, keeping what arrives on `output` and dropping the
// rest.
std::expected<void, SystemError> drain(int output_fd, int error_fd, std::string& output) {
  std::array<pollfd, 2> fds{{{output_fd, POLLIN, 0}, {error_fd, POLLIN, 0}}};
  std::array<char, 4096> buffer;
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError::last());
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SystemError::last());
      }
      if (got == 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open_count;
      } else if (i == 0) {
        output.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  return {};
}

// In the forked child: wires the descriptors, puts the signals back and runs `program`. Only
// async-signal-safe calls. If the program cannot be run, the reason goes to `status_fd`, whose
// closing on a successful exec tells the parent that the program runs.
[[noreturn]] void exec_child(const char* program, char* const* argv, int null_fd, int output_fd,
                             int error_fd, int status_fd) {
  // Descriptors 0 to 2 are open in this process, so none of these is already one of them and
  // each dup2 makes an inheritable copy of a close-on-exec descriptor.
  if (::dup2(null_fd, STDIN_FILENO) >= 0 && ::dup2(output_fd, STDOUT_FILENO) >= 0 &&
      ::dup2(error_fd, STDERR_FILENO) >= 0) {
    // This process ignores SIGPIPE; the child should die of it like any ordinary program.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    sigset_t no_mask;
    sigemptyset(&no_mask);
    ::sigprocmask(SIG_SETMASK, &no_mask, nullptr);
    ::execve(program, argv, environ);
  }
  const int error = errno;
  (void)!::write(status_fd, &error, sizeof error);
  ::_exit(127);
}

// Reads what the child reported before its exec: nothing when the program runs, or the error
// that kept it from running.
std::expected<void, SystemError> exec_outcome(int status_fd) {
  int child_error = 0;
  for (;;) {
    const ssize_t got = ::read(status_fd, &child_error, sizeof child_error);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SystemError::last());
    if (got == static_cast<ssize_t>(sizeof child_error)) {
      return std::unexpected(SystemError{child_error});
    }
    return {};
  }
}

}  // namespace

bool CapturedRun::succeeded() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<CapturedRun, SystemError> run_and_capture(const std::string& program,
                                                        std::span<const std::string> arguments) {
  // Everything the child needs is made before the fork; all of it is close-on-exec.
  UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_device.valid()) return std::unexpected(SystemError::last());
  auto output_pipe = make_pipe();
  if (!output_pipe) return std::unexpected(output_pipe.error());
  auto error_pipe = make_pipe();
  if (!error_pipe) return std::unexpected(error_pipe.error());
  auto status_pipe = make_pipe();
  if (!status_pipe) return std::unexpected(status_pipe.error());

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(SystemError::last());
  if (pid == 0) {
    exec_child(program.c_str(), argv.data(), null_device.get(), output_pipe->write_end.get(),
               error_pipe->write_end.get(), status_pipe->write_end.get());
  }
  ChildGuard child(pid);
  // Only the child may hold the write ends now, or the pipes would never report their end.
  null_device.reset();
  output_pipe->write_end.reset();
  error_pipe->write_end.reset();
  status_pipe->write_end.reset();

  if (auto started = exec_outcome(status_pipe->read_end.get()); !started) {
    return std::unexpected(started.error());
  }
  status_pipe->read_end.reset();

  CapturedRun run;
  if (auto drained =
          drain(output_pipe->read_end.get(), error_pipe->read_end.get(), run.standard_output);
      !drained) {
    return std::unexpected(drained.error());
  }
  output_pipe->read_end.reset();
  error_pipe->read_end.reset();

  auto status = child.wait();
  if (!status) return std::unexpected(status.error());
  run.wait_status = *status;
  return run;
}

}  // namespace pixrelay::source
