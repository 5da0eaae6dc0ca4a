#include "source/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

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

}  // namespace

bool CapturedRun::succeeded() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<CapturedRun, SystemError> run_and_capture(const std::string& program,
                                                        std::span<const std::string> arguments) {
  auto output_pipe = make_pipe();
  if (!output_pipe) return std::unexpected(output_pipe.error());
  auto error_pipe = make_pipe();
  if (!error_pipe) return std::unexpected(error_pipe.error());

  // The pipes are close-on-exec; dup2 onto 1 and 2 gives the child its own inheritable copies.
  SpawnFileActions actions;
  if (int rc =
          ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return std::unexpected(SystemError{rc});
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), output_pipe->write_end.get(),
                                                  STDOUT_FILENO);
      rc != 0) {
    return std::unexpected(SystemError{rc});
  }
  if (int rc = ::posix_spawn_file_actions_adddup2(actions.get(), error_pipe->write_end.get(),
                                                  STDERR_FILENO);
      rc != 0) {
    return std::unexpected(SystemError{rc});
  }

  // This process ignores SIGPIPE; the child should die of it like any ordinary program.
  SpawnAttributes attributes;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  if (int rc = ::posix_spawnattr_setsigdefault(attributes.get(), &defaults); rc != 0) {
    return std::unexpected(SystemError{rc});
  }
  if (int rc = ::posix_spawnattr_setsigmask(attributes.get(), &no_mask); rc != 0) {
    return std::unexpected(SystemError{rc});
  }
  if (int rc = ::posix_spawnattr_setflags(attributes.get(),
                                          POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
      rc != 0) {
    return std::unexpected(SystemError{rc});
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                             environ);
      rc != 0) {
    return std::unexpected(SystemError{rc});
  }
  ChildGuard child(pid);
  // Only the child may hold the write ends now, or the pipes would never report their end.
  output_pipe->write_end.reset();
  error_pipe->write_end.reset();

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
