// Running programs as child processes from tests: the pixrelay binary under test (optionally
// behind an emulator such as qemu-arm), with its standard streams wired as a test needs, its
// arguments, reading what it writes, and watching it through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pixrelay::testing {

/// How one of the child's descriptors 0-2 is set up.
struct Stream {
  enum class Kind { Pipe, Inherit, Closed, File, Fd };
  Kind kind = Kind::Pipe;
  std::string path;  // Kind::File
  int flags = 0;     // Kind::File: open flags
  int fd = -1;       // Kind::Fd: duplicated onto the child's descriptor

  static Stream pipe() { return {}; }
  static Stream inherit() { return {.kind = Kind::Inherit}; }
  static Stream closed() { return {.kind = Kind::Closed}; }
  static Stream file(std::string path, int flags) {
    return {.kind = Kind::File, .path = std::move(path), .flags = flags};
  }
  static Stream descriptor(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program; looked up in PATH when it has no '/'
  std::vector<std::pair<std::string, std::string>> set_env;
  std::vector<std::string> unset_env;
  Stream in = Stream::file("/dev/null", 0);
  Stream out = Stream::pipe();
  Stream err = Stream::pipe();
  // Shown as argv[0] instead of the program path; behind $PIXRELAY_EMULATOR, the emulated
  // program's argv[0] (qemu-user's -0 option).
  std::optional<std::string> argv0;
};

/// How a child ended.
struct Exit {
  bool exited = false;  // false: killed by `signal`
  int status = -1;
  int signal = 0;
  friend bool operator==(const Exit&, const Exit&) = default;
};
std::string describe(const Exit& exit);
/// A failed check on an exit shows it as `describe` does ("exit status 1", "signal 9 (Killed)").
inline void PrintTo(const Exit& exit, std::ostream* out) { *out << describe(exit); }

/// A started child. Its pipe ends (the parent's side) are in `in`, `out`, `err` (-1 when not a
/// pipe). The destructor kills a child that is still running and reaps it.
class Child {
 public:
  explicit Child(const Command& command);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  int in = -1, out = -1, err = -1;

  /// Waits up to `timeout`; nullopt if the child is still running then.
  std::optional<Exit> wait_for(std::chrono::milliseconds timeout);
  void kill(int signal);
  void close_in();
  void close_out();

 private:
  pid_t pid_ = -1;
  std::optional<Exit> exit_;
};

struct Outcome {
  Exit exit;
  std::string out;
  std::string err;
  bool timed_out = false;
};

/// Starts `command`, feeds nothing, collects both piped outputs until they close, then waits.
/// A child still running after `timeout` is killed and `timed_out` set.
Outcome run(const Command& command,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

/// argv for the program under test: $PIXRELAY_EMULATOR (if set), $PIXRELAY_BIN, then `args`.
std::vector<std::string> pixrelay_argv(std::vector<std::string> args);

/// The window's arguments: -h `height` -w `width` -b `bytes` -f `file`.
std::vector<std::string> window_args(std::string height, std::string width, std::string bytes,
                                     std::string file);
std::vector<std::string> window_args(std::size_t height, std::size_t width, std::size_t bytes,
                                     std::string file);

/// "--listen" `port`, then `args` (a window's arguments).
std::vector<std::string> listen_args(std::string port, std::vector<std::string> args);

/// True when the program under test is a 32-bit build: PIXRELAY_TARGET_BITS=32, or, when that
/// is unset, an emulator prefix is set or this program is 32-bit.
bool testing_32_bit_build();

/// Reads from `fd` until `count` bytes arrived, the other end closed, or `timeout` passed.
std::string read_up_to(int fd, std::size_t count, std::chrono::milliseconds timeout);

/// Reads from `fd` until it closes or `timeout` passes.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout);

/// One line from `fd`, newline included; what arrived so far if it closes or `timeout` passes.
std::string read_line(int fd, std::chrono::milliseconds timeout);

/// The state letter of process `pid` (R, S, T, Z, ...), or '?' when it cannot be read.
char process_state(pid_t pid);

/// The number of the system call process `pid` is blocked in, -1 when it is running, -2 when
/// the kernel does not say.
long blocked_in_syscall(pid_t pid);

/// Waits until `done()` holds or `timeout` passes; returns whether it held.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace pixrelay::testing
