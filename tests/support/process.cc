/*
 * Starts programs as child processes with chosen descriptors, environment and arguments, collects
 * what they write and tells how they ended. A Child is wired up between fork and exec, and from
 * then on its stored exit decides whether its pid may still be signalled or waited for. The run
 * function builds on Child and drains both outputs before it waits, while the free-standing
 * readers work on any descriptor. Timeouts are turned into a steady-clock deadline once, so
 * retries after an interrupted call don't extend them.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace pixrelay::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Fits statuses from waitpid calls without WUNTRACED, as here: those report only an exit or a
// death by signal, so whatever did not exit was killed.
Exit decode(int status) {
  if (WIFEXITED(status)) return {.exited = true, .status = WEXITSTATUS(status)};
  return {.exited = false, .status = -1, .signal = WTERMSIG(status)};
}

// Clamped at 0 because poll takes a negative timeout as "wait forever", which a passed deadline
// would otherwise give.
int remaining_ms(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// In the child: puts `stream` on descriptor `target`. Only async-signal-safe calls.
void wire(const Stream& stream, int target, int pipe_child_end) {
  switch (stream.kind) {
    case Stream::Kind::Pipe:
      ::dup2(pipe_child_end, target);
      break;
    case Stream::Kind::Inherit:
      break;
    case Stream::Kind::Closed:
      ::close(target);
      break;
    case Stream::Kind::File: {
      const int fd = ::open(stream.path.c_str(), stream.flags | O_CLOEXEC, 0644);
      // 126 keeps a stream that could not be opened apart from a failed exec, which ends the child
      // with 127.
      if (fd < 0) ::_exit(126);
      ::dup2(fd, target);
      break;
    }
    case Stream::Kind::Fd:
      ::dup2(stream.fd, target);
      break;
  }
}

}  // namespace

std::string describe(const Exit& exit) {
  if (exit.exited) return "exit status " + std::to_string(exit.status);
  return std::string("signal ") + std::to_string(exit.signal) + " (" + strsignal(exit.signal) + ")";
}

namespace {

// The child's environment: this process's, less what `command` unsets or sets, plus what it
// sets. Made before fork, since the child may only make async-signal-safe calls.
std::vector<std::string> child_environment(const Command& command) {
  // Compares whole names: overriding PATH drops "PATH=/bin" but keeps "PATHS=x".
  const auto overridden = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& unset : command.unset_env) {
      if (name == unset) return true;
    }
    for (const auto& set : command.set_env) {
      if (name == set.first) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!overridden(*entry)) entries.emplace_back(*entry);
  }
  // Added after the filtering, so a name that is both unset and set ends up set.
  for (const auto& [name, value] : command.set_env) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unchanged until exec. The closing null is how exec finds the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Child::Child(const Command& command) {
  // -1 marks an end that does not exist; close_pipes and the closing after fork skip it, and the
  // public members pass it on to callers.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const auto close_pipes = [&] {
    for (auto& ends : pipes) {
      for (int fd : ends) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  const Stream* streams[3] = {&command.in, &command.out, &command.err};
  for (int i = 0; i < 3; ++i) {
    // Without O_CLOEXEC the new program would keep the parent's ends too, and holding the writing
    // end of its own input it would never see that input end.
    if (streams[i]->kind == Stream::Kind::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      close_pipes();
      throw std::runtime_error("pipe2 failed");
    }
  }
  std::vector<std::string> args = command.argv;
  if (command.argv0) {
    const char* emulator = std::getenv("PIXRELAY_EMULATOR");
    // With argv {emulator, bin, -h} and argv0 "x" this gives {emulator, -0, x, bin, -h}; replacing
    // args[0] would rename the emulator instead.
    if (emulator && *emulator && args.size() > 1 && args[0] == emulator) {
      args.insert(args.begin() + 1, {"-0", *command.argv0});
    } else {
      args[0] = *command.argv0;
    }
  }
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> environment = child_environment(command);
  std::vector<char*> envp = pointers_to(environment);
  // Taken from the command rather than from args, whose first entry may now be only the name to
  // show.
  const std::string program = command.argv.at(0);

  pid_ = ::fork();
  if (pid_ < 0) {
    close_pipes();
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Child side of each pipe: 0 reads, 1 and 2 write.
    wire(*streams[0], 0, pipes[0][0]);
    // Output is wired before error, so an error stream of descriptor(1) follows the child's new
    // standard output, like 2>&1 in a shell.
    wire(*streams[1], 1, pipes[1][1]);
    wire(*streams[2], 2, pipes[2][1]);
    ::signal(SIGPIPE, SIG_DFL);
    if (program.find('/') == std::string::npos) {
      ::execvpe(program.c_str(), argv.data(), envp.data());
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    ::_exit(127);
  }
  // The child's ends must go from the parent as well: while it held a writing end, reading the
  // child's output would never reach the end.
  if (pipes[0][0] >= 0) ::close(pipes[0][0]);
  if (pipes[1][1] >= 0) ::close(pipes[1][1]);
  if (pipes[2][1] >= 0) ::close(pipes[2][1]);
  in = pipes[0][1];
  out = pipes[1][0];
  err = pipes[2][0];
}

// An empty exit_ means the child was not reaped yet, so the pid is still its own. Waiting after
// SIGKILL leaves no zombie behind.
Child::~Child() {
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {in, out, err}) {
    if (fd >= 0) ::close(fd);
  }
}

// The result is kept because a child can be reaped only once; later calls return it without asking
// the kernel. The deadline is checked after waitpid, so a timeout of 0 still makes one check.
std::optional<Exit> Child::wait_for(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_ = decode(status);
      return exit_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Child::kill(int signal) {
  // After reaping, the kernel may give the pid to another process, so no signal is sent then.
  if (!exit_) ::kill(pid_, signal);
}

void Child::close_in() {
  // Setting -1 afterwards makes a second call harmless and keeps the destructor from closing a
  // number that may have been reused.
  if (in >= 0) ::close(in);
  in = -1;
}

void Child::close_out() {
  if (out >= 0) ::close(out);
  out = -1;
}

// Both outputs are polled together, since a child blocked on one full pipe would never finish the
// other.
Outcome run(const Command& command, std::chrono::milliseconds timeout) {
  Child child(command);
  child.close_in();
  Outcome outcome;
  const auto deadline = Clock::now() + timeout;
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int fds[2] = {child.out, child.err};
  char buffer[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd polled[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      polled[count] = {.fd = fds[i], .events = POLLIN, .revents = 0};
      // Maps poll slots back to streams: once out has ended, slot 0 holds err and which[0] is 1.
      which[count++] = i;
    }
    const int ready = ::poll(polled, count, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      outcome.timed_out = true;
      break;
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (polled[k].revents == 0) continue;
      const ssize_t got = ::read(polled[k].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // Only ends the polling; the descriptor itself stays open until the Child is destroyed.
        fds[which[k]] = -1;
      }
    }
  }
  if (outcome.timed_out) child.kill(SIGKILL);
  // Outputs can close slightly before the process ends, hence 100 ms beyond the deadline.
  auto exit =
      child.wait_for(outcome.timed_out ? std::chrono::milliseconds(5000)
                                       : std::chrono::milliseconds(remaining_ms(deadline) + 100));
  // Reached also by a child that closed both outputs but runs on.
  if (!exit) {
    outcome.timed_out = true;
    child.kill(SIGKILL);
    exit = child.wait_for(std::chrono::milliseconds(5000));
  }
  if (exit) outcome.exit = *exit;
  return outcome;
}

std::vector<std::string> pixrelay_argv(std::vector<std::string> args) {
  std::vector<std::string> argv;
  if (const char* emulator = std::getenv("PIXRELAY_EMULATOR"); emulator && *emulator) {
    argv.emplace_back(emulator);
  }
  const char* bin = std::getenv("PIXRELAY_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("PIXRELAY_BIN is not set");
  argv.emplace_back(bin);
  for (auto& arg : args) argv.push_back(std::move(arg));
  return argv;
}

std::vector<std::string> window_args(std::string height, std::string width, std::string bytes,
                                     std::string file) {
  return {"-h", std::move(height), "-w", std::move(width),
          "-b", std::move(bytes),  "-f", std::move(file)};
}

std::vector<std::string> window_args(std::size_t height, std::size_t width, std::size_t bytes,
                                     std::string file) {
  return window_args(std::to_string(height), std::to_string(width), std::to_string(bytes),
                     std::move(file));
}

std::vector<std::string> listen_args(std::string port, std::vector<std::string> args) {
  args.insert(args.begin(), {"--listen", std::move(port)});
  return args;
}

bool testing_32_bit_build() {
  // A width that is set decides alone: "64" gives false even behind an emulator.
  if (const char* bits = std::getenv("PIXRELAY_TARGET_BITS"); bits && *bits) {
    return std::string(bits) == "32";
  }
  // Run by hand with an emulator and no width named: the emulated build is most likely the
  // reMarkable 2's.
  if (const char* emulator = std::getenv("PIXRELAY_EMULATOR"); emulator && *emulator) return true;
  return sizeof(void*) == 4;
}

std::string read_up_to(int fd, std::size_t count, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (data.size() < count) {
    pollfd polled{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&polled, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never takes more than asked, so the next call starts at the following byte: for 100000
    // bytes, after a full 65536 at most 34464 are requested.
    const std::size_t want = std::min(sizeof buffer, count - data.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
  // The largest size_t is a count never reached, leaving only closing, a read error or the timeout
  // to end it.
  return read_up_to(fd, static_cast<std::size_t>(-1), timeout);
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (line.empty() || line.back() != '\n') {
    pollfd polled{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&polled, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char byte;
    // One byte at a time, because anything read past the newline would be lost to the next reader.
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.push_back(byte);
  }
  return line;
}

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the command name, which is in parentheses and may hold anything.
  const std::size_t close = line.rfind(')');
  // For "7 (a) b) S 1" the last parenthesis is the one after b, and two further on, past the
  // space, is S.
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

long blocked_in_syscall(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(file >> first)) return -2;
  if (first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -2;
  }
}

}  // namespace pixrelay::testing
