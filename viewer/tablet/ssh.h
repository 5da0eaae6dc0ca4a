// The system's ssh client, run for the viewer: one connection master per tablet, through which
// every command on the tablet runs, so that the user logs in (types a password, unlocks a key)
// once, however often the stream is started again.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// One line for the user about a login that failed, from what ssh wrote on standard error:
/// the host cannot be reached, the login was refused, the host key was not trusted, or ssh's
/// own last words.
[[nodiscard]] std::string login_failure(const SshTarget& target, std::string_view ssh_errors);

/// A logged-in connection to the tablet, owned: the destructor ends the master (and with it
/// every command still running through it) and removes its private directory.
class SshConnection {
 public:
  /// Starts ssh's master and waits until it has logged in, it failed (an error from
  /// `login_failure`), or `stopping()` returns true (an empty error text).
  [[nodiscard]] static std::expected<std::unique_ptr<SshConnection>, std::string> open(
      const SshTarget& target, const std::function<bool()>& stopping);
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  ~SshConnection();

  /// Whether the master still holds the connection.
  [[nodiscard]] bool alive();
  /// What the master said on standard error, as a line for the user about the connection
  /// being gone.
  [[nodiscard]] std::string failure();

  /// Starts `remote_command` on the tablet. Its standard error is collected; `in` and `out`
  /// as asked.
  [[nodiscard]] std::expected<std::unique_ptr<ChildProcess>, std::string> start(
      const std::string& remote_command, ChildStream in, ChildStream out);

  struct Ran {
    ChildExit exit;
    std::string out;
    std::string err;
  };
  /// Runs `remote_command` to its end (killed after `timeout`: an error), its output
  /// collected.
  [[nodiscard]] std::expected<Ran, std::string> run(
      const std::string& remote_command, ChildStream in = ChildStream::null(),
      std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

 private:
  SshConnection() = default;
  SshTarget target_;
  std::string directory_;
  std::string control_path_;
  std::unique_ptr<ChildProcess> master_;
};

}  // namespace pixrelay::view
