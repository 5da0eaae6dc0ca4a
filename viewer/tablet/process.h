// Child processes of the viewer (the ssh client) and the descriptors between them, owned: a
// child is stopped and reaped when its owner goes, so that nothing is left running after the
// viewer.
//
// Threads:
// - A `ChildProcess` is shared by the threads that watch one connection (the ssh master is asked
//   whether it lives by the producer, the stall watch and the pen threads at once). `pid`,
//   `poll`, `wait_for`, `stop` and `errors.text` may be called from any thread. Each child has
//   one lock, held around every waitpid and every signal sent to it and around its exit state:
//   exactly one call reaps the child, every caller sees its one real exit, and no signal is sent
//   once it has been reaped (its process id may name another process by then).
// - `in` and `out` belong to the one thread that reads or writes them.
// - The destructor runs when no other thread uses the child any more.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error/error.h"

namespace pixrelay::view {

/// The tablet program's owned descriptor, the same thing here.
using pixrelay::UniqueFd;

/// What one of a child's descriptors 0-2 is.
struct ChildStream {
  enum class Kind { Inherit, Null, Pipe, Fd };
  Kind kind = Kind::Null;
  int fd = -1;  // Kind::Fd: duplicated onto the child's descriptor (the caller keeps it)

  static ChildStream inherit() { return {.kind = Kind::Inherit}; }
  static ChildStream null() { return {.kind = Kind::Null}; }
  static ChildStream pipe() { return {.kind = Kind::Pipe}; }
  static ChildStream descriptor(int fd) { return {.kind = Kind::Fd, .fd = fd}; }
};

/// A program to start as a child and how its standard streams are wired.
struct ChildCommand {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH when it has no '/'
  ChildStream in = ChildStream::null();
  ChildStream out = ChildStream::null();
  ChildStream err = ChildStream::pipe();
  /// In a process group of its own: the terminal's Ctrl-C then reaches the viewer only, which
  /// stops the child in order. A child that may ask for a password stays in the terminal's group.
  bool own_group = false;
};

/// Collects what a child writes to a pipe (its standard error), on a thread of its own so that
/// a talkative child never blocks on a full pipe. Keeps the last `limit` bytes.
class OutputCollector {
 public:
  OutputCollector() = default;
  OutputCollector(const OutputCollector&) = delete;
  OutputCollector& operator=(const OutputCollector&) = delete;
  ~OutputCollector();

  /// Starts reading `fd` until its end; takes the descriptor.
  void start(UniqueFd fd, std::size_t limit = 16384);
  /// Waits up to `timeout` for the end of the output (every writer gone), then returns what
  /// came so far.
  std::string text(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

 private:
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string text_;
  bool ended_ = false;
  std::atomic<bool> quit_ = false;
};

/// How a child ended.
struct ChildExit {
  bool exited = false;  // false: killed by `signal`
  int status = -1;
  int signal = 0;
};

/// A running child. The destructor stops one that still runs (SIGTERM, then SIGKILL after a
/// second) and reaps it.
class ChildProcess {
 public:
  /// Starts `command`; an error text when the program cannot be found or started.
  [[nodiscard]] static std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const ChildCommand& command);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// The parent's ends of the pipes asked for (invalid otherwise). `err` is read by `errors`.
  UniqueFd in, out;
  OutputCollector errors;

  /// The exit, if the child has ended (reaped then, by this call or an earlier one on any
  /// thread).
  std::optional<ChildExit> poll();
  /// Waits up to `timeout` for the end; nullopt when it still runs.
  std::optional<ChildExit> wait_for(std::chrono::milliseconds timeout);
  /// Stops the child (SIGTERM, then SIGKILL after `grace`) and reaps it; a child that has
  /// already ended is not signalled, only its exit returned.
  ChildExit stop(std::chrono::milliseconds grace = std::chrono::milliseconds(1000));

 private:
  ChildProcess() = default;
  /// The exit, reaping the child with waitpid's `options` (WNOHANG: only if it has ended).
  /// Called with `mutex_` held.
  std::optional<ChildExit> reap(int options);
  /// Sends `signal` unless the child has been reaped; its exit then. Called with `mutex_` held.
  std::optional<ChildExit> signal_unless_reaped(int signal);
  pid_t pid_ = -1;  // set before the child is handed out, never changed after
  std::mutex mutex_;
  std::optional<ChildExit> exit_;  // guarded by mutex_
};

/// The full path of `program` found in PATH (as the shell would), or nullopt.
[[nodiscard]] std::optional<std::string> find_in_path(const std::string& program);

}  // namespace pixrelay::view
