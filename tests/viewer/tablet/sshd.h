// A local OpenSSH server that plays the tablet for the tests: on 127.0.0.1, a free port, a host
// key and a client key made for the run, started and stopped by the test itself. Commands run
// under BusyBox's sh when it is installed (the tablet's shell), otherwise under dash: both are
// stricter than bash about what POSIX allows.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {

class LocalSshd {
 public:
  /// Makes the keys and the configuration in `dir` and starts sshd; throws when it does not
  /// accept connections within 10 s.
  explicit LocalSshd(const TempDir& dir);
  LocalSshd(const LocalSshd&) = delete;
  LocalSshd& operator=(const LocalSshd&) = delete;
  ~LocalSshd();

  unsigned port() const { return port_; }
  pid_t pid() const { return server_->pid(); }
  /// A private key the server accepts.
  const std::string& key() const { return key_; }
  /// A private key the server does not accept.
  const std::string& wrong_key() const { return wrong_key_; }
  /// The viewer's options that log in to this server as the current user with `key`.
  std::vector<std::string> login_options(const std::string& key) const;
  /// What sshd wrote so far (its log, for a failing test's message).
  std::string log() const;

 private:
  const TempDir& dir_;
  unsigned port_ = 0;
  std::string key_, wrong_key_;
  std::unique_ptr<Child> server_;
};

/// A TCP port on 127.0.0.1 that nothing listens on right now.
unsigned free_port();

}  // namespace pixrelay::testing
