// The system's ssh client, run for the viewer: one connection master per tablet, through which
// every command on the tablet runs, so that the user logs in (types a password, unlocks a key)
// once, however often the stream is started again.
//
// Threads:
// - An `SshConnection` is opened and destroyed by the producer (the thread that runs the tablet
//   side); the watches beside a stream (stall, queue, pen and rest) share it while they run and
//   are ended before it goes. `alive`, `wait_for_end`, `failure`, `start`, `start_remote` and
//   `run` may be called from any of them at once: what they share is the master's
//   `ChildProcess`, whose lock makes one of them reap it (see process.h), and what `open` set,
//   which nothing changes after.
// - A `RemoteCommand` belongs to the thread that started it, which alone calls `signal` and
//   `end` (and destroys it). `pid` may be called from any thread (the queue watch asks for it
//   while the producer does), and `client()` used as process.h allows (the stall watch stops it
//   to cut a stream off).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/agreements.h"
#include "tablet/process.h"

namespace pixrelay::view {

/// Where and as whom to log in; the user's own ssh options go to ssh as given.
struct SshTarget {
  std::string host;
  std::string user;
  std::optional<unsigned> port;
  std::optional<std::string> identity;
  std::vector<std::string> options;  // each given to ssh as -o OPTION
};

/// `text` as one word for a POSIX shell: in single quotes, each ' written as '\''.
[[nodiscard]] std::string sh_quote(std::string_view text);

/// ssh's arguments for the connection master: logs in, then holds the connection (no command)
/// and serves other ssh clients through the socket `control_path`.
[[nodiscard]] std::vector<std::string> master_argv(const SshTarget& target,
                                                   const std::string& control_path);
/// ssh's arguments for running `remote_command` (one word, for the tablet's shell) through the
/// master at `control_path`, without ever asking for a password itself.
[[nodiscard]] std::vector<std::string> client_argv(const SshTarget& target,
                                                   const std::string& control_path,
                                                   const std::string& remote_command);
/// ssh's arguments for printing the configuration it would use for `target` (ssh -G).
[[nodiscard]] std::vector<std::string> config_argv(const SshTarget& target);

/// The tablet's address on its USB link.
inline constexpr std::string_view USB_ADDRESS = "10.11.99.1";

/// One line for the user about a login that failed, from what ssh wrote on standard error:
/// the host cannot be reached (over Wi-Fi perhaps not turned on), the login was refused, the
/// host key was not trusted (what a system update does) or is of the old ssh-rsa kind alone,
/// or ssh's own last words; with the options or command that mend it where there are some.
[[nodiscard]] std::string login_failure(const SshTarget& target, std::string_view ssh_errors);

/// "WHY; connecting again in N s" as one line, whatever punctuation WHY ends with.
[[nodiscard]] std::string retry_line(const std::string& why, std::chrono::seconds backoff);

class SshConnection;

/// What a command started with `SshConnection::start_remote` writes first on standard error:
/// its process id on the tablet.
inline constexpr std::string_view REMOTE_PID_NOTE = agreed::REMOTE_PID_NOTE;

/// The tablet's shell command that runs `program` with `arguments` (already quoted words) in
/// the shell's place after printing the shell's process id, which is then the program's.
[[nodiscard]] std::string remote_exec_command(const std::string& program,
                                              const std::string& arguments);
/// The tablet's shell command that runs `program` with `arguments` under the companion's relay
/// `relay`, which says the program's process id as `remote_exec_command` does and passes its
/// standard output on as far as the totals on its standard input allow.
[[nodiscard]] std::string remote_relay_command(const std::string& relay, const std::string& program,
                                               const std::string& arguments);
/// The tablet's shell command that sends `signal` (a name: TERM, STOP, CONT) to process `pid`
/// only if it still runs `program` (its argv[0]), so that an id reused since is left alone.
[[nodiscard]] std::string remote_signal_command(long pid, const std::string& program,
                                                std::string_view signal);
/// The process id from what a command of `remote_exec_command` wrote on standard error.
[[nodiscard]] std::optional<long> remote_pid(std::string_view errors);

/// A command running on the tablet, owned: the ssh client that carries it here, and its
/// process id there. Ending the ssh client does not end the command on every server (dropbear
/// keeps the channel open until the command exits, and the command, blocked writing to it, never
/// does), so the destructor ends it on the tablet through the connection, then the client.
/// Must not outlive its connection.
class RemoteCommand {
 public:
  RemoteCommand(SshConnection& connection, std::string program,
                std::unique_ptr<ChildProcess> client)
      : connection_(connection), program_(std::move(program)), client_(std::move(client)) {}
  RemoteCommand(const RemoteCommand&) = delete;
  RemoteCommand& operator=(const RemoteCommand&) = delete;
  ~RemoteCommand() { end(); }

  /// The ssh client here: its pipes and the standard error it collects.
  [[nodiscard]] ChildProcess& client() { return *client_; }
  /// The command's process id on the tablet, once it has said it (waits up to `timeout`).
  [[nodiscard]] std::optional<long> pid(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  /// Sends `signal` (TERM, STOP, CONT, ...) to the command on the tablet; false when that was
  /// not possible (no id yet, the connection gone, the command ended).
  bool signal(std::string_view signal);
  /// Ends the command on the tablet (TERM) and the ssh client here. Idempotent.
  void end();

 private:
  SshConnection& connection_;
  std::string program_;
  std::unique_ptr<ChildProcess> client_;
  std::mutex pid_mutex_;
  std::optional<long> pid_;  // guarded by pid_mutex_: kept, since the collected text may lose it
  bool ended_ = false;
};

/// A logged-in connection to the tablet, owned: the destructor ends the master (and with it
/// every command still running through it) and removes its private directory.
class SshConnection {
 public:
  /// What the connection tells the user (`note`: a mistyped password's "Permission denied,
  /// please try again", which ssh writes between its prompts) and, for a user who reports a
  /// problem, every ssh command line it runs (`verbose`). Either may be empty.
  struct Notes {
    std::function<void(const std::string&)> note;
    std::function<void(const std::string&)> verbose;
  };
  /// Starts ssh's master and waits until it has logged in, it failed (an error from
  /// `login_failure`), or `stopping()` returns true (an empty error text).
  [[nodiscard]] static std::expected<std::unique_ptr<SshConnection>, std::string> open(
      const SshTarget& target, const std::function<bool()>& stopping, Notes notes = {});
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  /// Whether the master still holds the connection.
  [[nodiscard]] bool alive();
  /// Waits up to `timeout` for the master to end; whether it has.
  bool wait_for_end(std::chrono::milliseconds timeout);
  /// What the master said on standard error, as a line for the user about the connection
  /// being gone.
  [[nodiscard]] std::string failure();

  /// Starts `remote_command` on the tablet. Its standard error is collected; `in` and `out`
  /// as asked.
  [[nodiscard]] std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const std::string& remote_command, ChildStream in, ChildStream out);

  /// Starts `program` with `arguments` (quoted words) on the tablet in the place of the shell
  /// (see `remote_exec_command`), owned so that it ends on the tablet with its owner.
  [[nodiscard]] std::expected<std::unique_ptr<RemoteCommand>, std::string> start_remote(
      const std::string& program, const std::string& arguments, ChildStream in, ChildStream out);

  /// Starts `program` under the relay `relay` (see `remote_relay_command`); the client's
  /// standard input is a pipe for the grants.
  [[nodiscard]] std::expected<std::unique_ptr<RemoteCommand>, std::string> start_relayed(
      const std::string& relay, const std::string& program, const std::string& arguments,
      ChildStream out);

  struct Ran {
    ChildExit exit;
    std::string out;
    std::string err;
  };
  /// Runs `remote_command` to its end (killed after `timeout`, or once the `stopping` given to
  /// `open` returns true: an error), its output collected.
  [[nodiscard]] std::expected<Ran, std::string> run(
      const std::string& remote_command, ChildStream in = ChildStream::null(),
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  SshConnection() = default;
  void verbose(const std::vector<std::string>& argv) const;
  SshTarget target_;
  std::string directory_;
  std::string control_path_;
  std::function<bool()> stopping_;
  Notes notes_;
  std::unique_ptr<ChildProcess> master_;
};

}  // namespace pixrelay::view
