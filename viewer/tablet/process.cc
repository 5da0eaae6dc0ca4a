#include "tablet/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os_text.h"

namespace pixrelay::view {
namespace {

// waitpid is called without WUNTRACED here, so a status that is not an exit is a death by signal.
// Exit code 3 gives status 3; SIGTERM gives status -1 and signal 15.
ChildExit decode(int status) {
  if (WIFEXITED(status)) return {.exited = true, .status = WEXITSTATUS(status)};
  return {.exited = false, .status = -1, .signal = WTERMSIG(status)};
}

}  // namespace

OutputCollector::~OutputCollector() {
  quit_ = true;
  if (thread_.joinable()) thread_.join();
}

void OutputCollector::start(UniqueFd fd, std::size_t limit) {
  thread_ = std::thread([this, fd = std::move(fd), limit] {
    char buffer[4096];
    // Polled, so that the owner can leave while another process (ssh's connection master,
    // which holds the pipe too) still keeps it open.
    while (!quit_) {
      pollfd ready{.fd = fd.get(), .events = POLLIN, .revents = 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      std::lock_guard lock(mutex_);
      text_.append(buffer, static_cast<std::size_t>(got));
      // Keeps the newest bytes: with a limit of 10, 8 held and 5 read make 13, and the oldest 3
      // go.
      if (text_.size() > limit) text_.erase(0, text_.size() - limit);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
  });
}

// Returns the text so far at the end of the stream or at the timeout, whichever is first, and at
// once if no collecting was started. It sleeps without the lock, so the reader can append.
std::string OutputCollector::text(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (ended_ || std::chrono::steady_clock::now() >= deadline || !thread_.joinable()) {
        return text_;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<std::string> find_in_path(const std::string& program) {
  // A name with a slash is returned unchecked; if it cannot be run, exec's error tells.
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty PATH entry means the current directory: "/a::/b" is searched as /a, then ".", then
    // /b.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<std::unique_ptr<ChildProcess>, std::string> ChildProcess::start(
    const ChildCommand& command) {
  const auto program = find_in_path(command.argv.at(0));
  if (!program) return std::unexpected(command.argv[0] + " is not on PATH");

  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::vector<std::string> args = command.argv;
  // These pointers lead into args, which must not change or go away before the fork.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  UniqueFd parent_end[3], child_end[3];
  const ChildStream* streams[3] = {&command.in, &command.out, &command.err};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind != ChildStream::Kind::Pipe) continue;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
      return std::unexpected("cannot make a pipe: " + os_text(errno));
    // Descriptor 0 is written by the parent; 1 and 2 are read by it.
    parent_end[i].reset(i == 0 ? ends[1] : ends[0]);
    // The parent's copies of the child's ends close when start returns. Without that, reading the
    // child's output would never come to an end.
    child_end[i].reset(i == 0 ? ends[0] : ends[1]);
  }
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return std::unexpected("cannot open /dev/null: " + os_text(errno));
  UniqueFd null(null_fd);
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    switch (streams[i]->kind) {
      case ChildStream::Kind::Inherit:
        sources[i] = -1;
        break;
      case ChildStream::Kind::Null:
        sources[i] = null.get();
        break;
      case ChildStream::Kind::Pipe:
        sources[i] = child_end[i].get();
        break;
      case ChildStream::Kind::Fd:
        sources[i] = streams[i]->fd;
        break;
    }
  }
  // An error report from the child's side of fork, before exec: errno through a pipe that
  // exec closes.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected("cannot make a pipe: " + os_text(errno));
  UniqueFd report_read(report[0]), report_write(report[1]);
  const pid_t parent = ::getpid();

  // On Linux the death signal set below is tied to the thread that forks, not to the whole
  // process, so the calling thread must outlive the child.
  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected("cannot start " + command.argv[0] + ": " + os_text(errno));
  if (pid == 0) {
#ifdef __linux__
    // Should the viewer itself be killed outright, its ssh goes with it, and with ssh the
    // connection that keeps pixrelay running on the tablet.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
#endif
    if (command.own_group) ::setpgid(0, 0);
    // Moved out of the way of 0-2 first, so that one dup2 cannot clobber another's source.
    int moved[3];
    // With output sent to descriptor 2 and errors to 1, a direct dup2(2, 1) would destroy the
    // source of the second. The copies at 3 or above close at exec; those dup2 makes stay open.
    for (int i = 0; i < 3; ++i)
      moved[i] = sources[i] >= 0 ? ::fcntl(sources[i], F_DUPFD_CLOEXEC, 3) : -1;
    for (int i = 0; i < 3; ++i) {
      if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) {
        const int error = errno;
        (void)!::write(report_write.get(), &error, sizeof error);
        ::_exit(127);
      }
    }
    // A blocked signal mask and an ignored SIGPIPE would both survive exec, so the child gets the
    // defaults back.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(program->c_str(), argv.data());
    const int error = errno;
    (void)!::write(report_write.get(), &error, sizeof error);
    ::_exit(127);
  }
  // Must be closed before the read below, or the parent's own copy would keep the pipe open. A
  // successful exec then gives 0 bytes, a failure the whole errno.
  report_write.reset();
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    // Reaps the failed child, which exits right after its report.
    child->wait_for(std::chrono::milliseconds(1000));
    return std::unexpected("cannot start " + *program + ": " + os_text(error));
  }
  child->in = std::move(parent_end[0]);
  child->out = std::move(parent_end[1]);
  if (parent_end[2].valid()) child->errors.start(std::move(parent_end[2]));
  return child;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
}

std::optional<ChildExit> ChildProcess::reap(int options) {
  if (exit_) return exit_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, options);
  } while (got < 0 && errno == EINTR);
  if (got == pid_) exit_ = decode(status);
  if (got < 0) exit_ = ChildExit{};  // not ours any more: nothing to wait for
  return exit_;
}

std::optional<ChildExit> ChildProcess::signal_unless_reaped(int signal) {
  // Reaped first if it has ended: once reaped, its id is free for the system to give again.
  if (auto ended = reap(WNOHANG)) return ended;
  ::kill(pid_, signal);
  return std::nullopt;
}

std::optional<ChildExit> ChildProcess::poll() {
  if (pid_ <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  return reap(WNOHANG);
}

std::optional<ChildExit> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto ended = poll()) return ended;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildExit ChildProcess::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (auto ended = signal_unless_reaped(SIGTERM)) return *ended;
  }
  // The lock is free during the grace, so that other threads can still ask (and one reap).
  if (auto ended = wait_for(grace)) return *ended;
  std::lock_guard lock(mutex_);
  if (auto ended = signal_unless_reaped(SIGKILL)) return *ended;
  return *reap(0);
}

}  // namespace pixrelay::view
