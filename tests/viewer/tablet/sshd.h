// A local ssh server that plays the tablet for the tests: on 127.0.0.1, a free port, a host key
// and a client key made for the run, started and stopped by the test itself. Either OpenSSH's
// sshd or dropbear, the tablet's own server. Commands run under BusyBox's sh (the tablet's
// shell) with the PATH dropbear gives there, /usr/bin:/bin.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/network.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {

enum class SshServer { OpenSsh, Dropbear };
std::string server_name(SshServer server);

struct SshdSettings {
  SshServer server = SshServer::OpenSsh;
  /// Root logs in with this password (dropbear only; no key is accepted then).
  std::optional<std::string> password;
  /// Dropbear only: an ssh-rsa host key alone, as older firmware's dropbear offers.
  bool rsa_host_key_only = false;
  /// Root's home, where dropbear reads .ssh/authorized_keys.
  std::string home;
  /// What `uname -m` answers on the stand-in tablet (the tablet's processor, not this
  /// computer's): armv7l for the reMarkable 1 and 2, aarch64 for the Paper tablets.
  std::string processor = "armv7l";
};

class LocalSshd {
 public:
  /// Makes the keys and the configuration in `dir` and starts the server; throws when it does
  /// not accept connections within 10 s. The server runs in a mount namespace of its own, where
  /// /etc/passwd, /etc/shadow and /etc/shells are the run's: root's home `settings.home`, its
  /// shell BusyBox's sh, its password the one given; and where uname names the tablet's
  /// processor, `settings.processor`.
  explicit LocalSshd(const TempDir& dir, SshdSettings settings = {});
  LocalSshd(const LocalSshd&) = delete;
  LocalSshd& operator=(const LocalSshd&) = delete;
  ~LocalSshd();

  SshServer server() const { return settings_.server; }
  unsigned port() const { return port_; }
  pid_t pid() const { return server_->pid(); }
  /// A private key the server accepts.
  const std::string& key() const { return key_; }
  /// A private key the server does not accept.
  const std::string& wrong_key() const { return wrong_key_; }
  /// The viewer's options that log in to this server as the current user with `key`.
  std::vector<std::string> login_options(const std::string& key) const;
  /// The viewer's options that log in with a password typed on the terminal (no key).
  std::vector<std::string> password_options() const;
  /// What the server wrote so far (its log, for a failing test's message).
  std::string log() const;
  /// `uname -m` answers `processor` on the tablet from now on.
  void set_processor(const std::string& processor);

 private:
  // The command words that run a server in a mount namespace of its own, where root's account
  // is the stand-in tablet's: its home, BusyBox's sh as its shell, its password if any (the
  // computer's own root login, its shell and start-up files, play no part).
  std::vector<std::string> account_namespace() const;
  std::string uname_script() const;
  void start_openssh(const std::string& shell);
  void start_dropbear(const std::string& shell);

  const TempDir& dir_;
  SshdSettings settings_;
  unsigned port_ = 0;
  std::string key_, wrong_key_;
  std::unique_ptr<Child> server_;
};

}  // namespace pixrelay::testing
