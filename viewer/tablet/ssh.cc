#include "tablet/ssh.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os_text.h"

namespace pixrelay::view {
namespace {

// The user's own ssh options come after the viewer's fixed ones (ssh keeps the first value it
// gets for an option, so the master's socket cannot be moved away) and before the defaults
// below, which the user may override.
void add_target(std::vector<std::string>& argv, const SshTarget& target) {
  if (target.port) argv.insert(argv.end(), {"-p", std::to_string(*target.port)});
  if (target.identity) argv.insert(argv.end(), {"-i", *target.identity});
  if (!target.user.empty()) argv.insert(argv.end(), {"-l", target.user});
  for (const std::string& option : target.options) argv.insert(argv.end(), {"-o", option});
}

// A host that starts with '-' would otherwise be read as an option.
void add_host(std::vector<std::string>& argv, const SshTarget& target) {
  argv.insert(argv.end(), {"--", target.host});
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string private_directory() {
  // Short, so that the socket's path stays within the 104 bytes a socket address holds.
  std::string base = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp && *tmp && std::strlen(tmp) < 60) base = tmp;
  std::string pattern = base + "/pixrelay-view.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

}  // namespace

std::string sh_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string remote_exec_command(const std::string& program, const std::string& arguments) {
  std::string command =
      "printf '" + std::string(REMOTE_PID_NOTE) + "%s\\n' \"$$\" >&2; exec " + sh_quote(program);
  if (!arguments.empty()) command += " " + arguments;
  return command;
}

std::string remote_relay_command(const std::string& relay, const std::string& program,
                                 const std::string& arguments) {
  std::string command = "exec " + sh_quote(relay) + " --relay -- " + sh_quote(program);
  if (!arguments.empty()) command += " " + arguments;
  return command;
}

std::string remote_signal_command(long pid, const std::string& program, std::string_view signal) {
  const std::string id = std::to_string(pid);
  return "if [ \"$(tr '\\0' '\\n' < /proc/" + id +
         "/cmdline 2>/dev/null | head -n 1)\" = " + sh_quote(program) + " ]; then kill -s " +
         std::string(signal) + " " + id + "; fi";
}

std::optional<long> remote_pid(std::string_view errors) {
  const std::size_t at = errors.find(REMOTE_PID_NOTE);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + REMOTE_PID_NOTE.size();
  const std::size_t end = errors.find('\n', start);
  if (end == std::string_view::npos || end == start) return std::nullopt;
  long pid = 0;
  const auto [ptr, error] = std::from_chars(errors.data() + start, errors.data() + end, pid);
  if (error != std::errc{} || ptr != errors.data() + end || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<long> RemoteCommand::pid(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(pid_mutex_);
    if (pid_) return pid_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Once the time is up or the client has ended, what it wrote is read one last time.
    const bool last = std::chrono::steady_clock::now() >= deadline || client_->poll();
    const std::optional<long> found = remote_pid(client_->errors.text());
    if (found || last) {
      std::lock_guard lock(pid_mutex_);
      if (!pid_) pid_ = found;
      return pid_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool RemoteCommand::signal(std::string_view signal) {
  if (ended_ || !connection_.alive()) return false;
  const auto id = pid(std::chrono::milliseconds(0));
  if (!id) return false;
  auto ran = connection_.run(remote_signal_command(*id, program_, signal));
  return ran && ran->exit.exited && ran->exit.status == 0;
}

void RemoteCommand::end() {
  if (ended_) return;
  ended_ = true;
  // Whether the client here has ended or not says nothing of the command there (its client may
  // have been stopped while the command was stopped or blocked), so the command is asked to end
  // by its id in any case; a command that never said its id ends with its client alone. TERM,
  // then CONT: a stopped command (a resting pixrelay) acts on TERM only once it runs.
  const bool running = !client_->poll();
  if (const auto id = pid(std::chrono::milliseconds(running ? 500 : 0));
      id && connection_.alive()) {
    (void)connection_.run(remote_signal_command(*id, program_, "TERM") + "; " +
                          remote_signal_command(*id, program_, "CONT"));
  }
  client_->stop();
}

std::vector<std::string> master_argv(const SshTarget& target, const std::string& control_path) {
  std::vector<std::string> argv{"ssh", "-M", "-N", "-S", control_path, "-o", "ControlPersist=no"};
  add_target(argv, target);
  // A sleeping tablet or a pulled cable shows within about ten seconds, not after the kernel's
  // TCP timeouts of many minutes.
  argv.insert(argv.end(), {"-o", "ConnectTimeout=10", "-o", "ServerAliveInterval=3", "-o",
                           "ServerAliveCountMax=3"});
  add_host(argv, target);
  return argv;
}

std::vector<std::string> client_argv(const SshTarget& target, const std::string& control_path,
                                     const std::string& remote_command) {
  // BatchMode: should the master be gone, this client would log in by itself, and it must not
  // ask for a password from outside the terminal's foreground.
  std::vector<std::string> argv{"ssh", "-T",           "-S", control_path, "-o", "ControlMaster=no",
                                "-o",  "BatchMode=yes"};
  add_target(argv, target);
  add_host(argv, target);
  argv.push_back(remote_command);
  return argv;
}

std::vector<std::string> config_argv(const SshTarget& target) {
  std::vector<std::string> argv{"ssh", "-G"};
  add_target(argv, target);
  add_host(argv, target);
  return argv;
}

std::string login_failure(const SshTarget& target, std::string_view ssh_errors) {
  std::string last;
  for (std::string& line : lines_of(ssh_errors)) {
    if (line.starts_with("Warning: Permanently added")) continue;
    if (line.starts_with("ssh: ")) line.erase(0, 5);
    last = std::move(line);
  }
  // ssh's sentences end with a full stop; the viewer's line goes on after them.
  while (last.ends_with('.')) last.pop_back();
  const std::string who = target.user.empty() ? target.host : target.user + "@" + target.host;
  const auto option_names = [&target](std::string_view name, std::string_view value) {
    for (const std::string& option : target.options) {
      if (option.size() > name.size() && option.compare(0, name.size(), name) == 0 &&
          (option[name.size()] == '=' || option[name.size()] == ' ') && contains(option, value)) {
        return true;
      }
    }
    return false;
  };
  // Older firmware's dropbear offers ssh-rsa only, which OpenSSH 8.8 and later refuse unless
  // told; it then also knows only RSA user keys, signed with ssh-rsa.
  const std::string rsa_options =
      "--ssh-option HostKeyAlgorithms=+ssh-rsa --ssh-option PubkeyAcceptedAlgorithms=+ssh-rsa";
  if (contains(last, "no matching host key type found") && contains(last, "ssh-rsa")) {
    return "the tablet at " + target.host + " offers only the old ssh-rsa host key, which ssh " +
           "refuses by default (" + last + "): add " + rsa_options +
           ", and log in with an RSA key (ssh-keygen -t rsa) or the password";
  }
  if (contains(last, "Permission denied") || contains(last, "Too many authentication failures") ||
      contains(last, "No supported authentication methods")) {
    std::string line = "the tablet refused the login as " + who + " (" + last + "): ";
    if (option_names("HostKeyAlgorithms", "ssh-rsa") &&
        !option_names("PubkeyAcceptedAlgorithms", "ssh-rsa") &&
        !option_names("PubkeyAcceptedKeyTypes", "ssh-rsa")) {
      // The key may be fine: ssh will not sign with ssh-rsa, and the older dropbear knows no
      // other kind.
      return line + "a tablet that offers only ssh-rsa also needs --ssh-option " +
             "PubkeyAcceptedAlgorithms=+ssh-rsa and an RSA key (ssh-keygen -t rsa), or the " +
             "password shown on the tablet under Settings, Help, Copyrights and licenses";
    }
    return line +
           "check the user, the key, or the password shown on the tablet under Settings, "
           "Help, Copyrights and licenses (a system update changes it)";
  }
  if (contains(last, "Host key verification failed") ||
      contains(last, "REMOTE HOST IDENTIFICATION HAS CHANGED")) {
    return "ssh does not trust the host key of " + target.host + " (" + last +
           "): every system update or reset of the tablet gives it a new one; once you are sure " +
           "it is your tablet, remove the old key with: ssh-keygen -R " + target.host;
  }
  if (contains(last, "Could not resolve hostname") || contains(last, "Connection refused") ||
      contains(last, "No route to host") || contains(last, "Network is unreachable") ||
      contains(last, "timed out") || contains(last, "Connection closed") ||
      contains(last, "Connection reset") || contains(last, "Name or service not known")) {
    std::string line =
        "cannot reach the tablet at " + target.host + " (" + last + "): is it connected and awake";
    // The USB link's address always takes ssh; over Wi-Fi, firmware 3.22 and later do not until
    // told to.
    if (target.host != USB_ADDRESS && !contains(last, "Could not resolve hostname") &&
        !contains(last, "Name or service not known")) {
      line +=
          "? From firmware 3.22 ssh over Wi-Fi is off until it is turned on over USB: "
          "ssh root@" +
          std::string(USB_ADDRESS) + " rm-ssh-over-wlan on";
    } else {
      line += "?";
    }
    return line;
  }
  if (last.empty()) return "ssh could not log in to " + who + " and said nothing about why";
  return "ssh could not log in to " + who + ": " + last;
}

std::string retry_line(const std::string& why, std::chrono::seconds backoff) {
  const std::string again = "connecting again in " + std::to_string(backoff.count()) + " s";
  if (why.ends_with('?') || why.ends_with('!')) {
    return why + " Connecting again in " + std::to_string(backoff.count()) + " s";
  }
  std::string line = why;
  while (line.ends_with('.') || line.ends_with(';')) line.pop_back();
  return line + "; " + again;
}

std::expected<std::unique_ptr<SshConnection>, std::string> SshConnection::open(
    const SshTarget& target, const std::function<bool()>& stopping, Notes notes) {
  std::unique_ptr<SshConnection> connection(new SshConnection());
  connection->target_ = target;
  connection->stopping_ = stopping;
  connection->notes_ = std::move(notes);
  connection->directory_ = private_directory();
  if (connection->directory_.empty()) {
    return std::unexpected(std::string("cannot make a private directory for ssh's socket: ") +
                           os_text(errno));
  }
  connection->control_path_ = connection->directory_ + "/ssh";
  // The terminal stays ssh's (standard input, the foreground): it asks for a password or a
  // key's passphrase there. Its standard error is read for the one line the user gets.
  const std::vector<std::string> argv = master_argv(target, connection->control_path_);
  connection->verbose(argv);
  auto master = ChildProcess::start({.argv = argv,
                                     .in = ChildStream::inherit(),
                                     .out = ChildStream::null(),
                                     .err = ChildStream::pipe()});
  if (!master) {
    return std::unexpected("cannot run ssh (" + master.error() + "): install OpenSSH's client");
  }
  connection->master_ = std::move(*master);
  // The master makes its socket once it has logged in. Its standard error is the viewer's
  // pipe, so what ssh says between two password prompts is passed on as it comes.
  std::size_t retries_said = 0;
  for (;;) {
    struct stat info {};
    if (::stat(connection->control_path_.c_str(), &info) == 0) return connection;
    if (connection->notes_.note) {
      std::size_t retries = 0;
      for (const std::string& line : lines_of(connection->master_->errors.text())) {
        if (!contains(line, "please try again")) continue;
        if (++retries > retries_said) connection->notes_.note(line);
      }
      retries_said = std::max(retries_said, retries);
    }
    if (connection->master_->poll()) {
      return std::unexpected(
          login_failure(target, connection->master_->errors.text(std::chrono::milliseconds(500))));
    }
    if (stopping()) return std::unexpected(std::string());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

SshConnection::~SshConnection() {
  if (master_) master_->stop();
  master_.reset();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool SshConnection::alive() { return master_ && !master_->poll(); }

bool SshConnection::wait_for_end(std::chrono::milliseconds timeout) {
  return !master_ || master_->wait_for(timeout).has_value();
}

std::string SshConnection::failure() {
  std::string said;
  for (std::string& line : lines_of(master_->errors.text())) {
    if (line.starts_with("Warning: Permanently added")) continue;
    said = std::move(line);
  }
  while (said.ends_with('.')) said.pop_back();
  if (said.empty()) return "the ssh connection to " + target_.host + " ended";
  return "the ssh connection to " + target_.host + " ended: " + said;
}

void SshConnection::verbose(const std::vector<std::string>& argv) const {
  if (!notes_.verbose) return;
  std::string line = "running:";
  for (const std::string& word : argv) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                            "0123456789-_./=:+,@%") == std::string::npos;
    std::string shown = plain ? word : sh_quote(word);
    // A script is shown on one line: its newlines as the shell's ';'-free "\n".
    for (std::size_t at; (at = shown.find('\n')) != std::string::npos;) shown.replace(at, 1, "\\n");
    line += " " + shown;
  }
  notes_.verbose(line);
}

std::expected<std::unique_ptr<ChildProcess>, std::string> SshConnection::start(
    const std::string& remote_command, ChildStream in, ChildStream out) {
  const std::vector<std::string> argv = client_argv(target_, control_path_, remote_command);
  verbose(argv);
  auto child = ChildProcess::start(
      {.argv = argv, .in = in, .out = out, .err = ChildStream::pipe(), .own_group = true});
  if (!child) return std::unexpected("cannot run ssh: " + child.error());
  return std::move(*child);
}

std::expected<std::unique_ptr<RemoteCommand>, std::string> SshConnection::start_remote(
    const std::string& program, const std::string& arguments, ChildStream in, ChildStream out) {
  auto client = start(remote_exec_command(program, arguments), in, out);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<RemoteCommand>(*this, program, std::move(*client));
}

std::expected<std::unique_ptr<RemoteCommand>, std::string> SshConnection::start_relayed(
    const std::string& relay, const std::string& program, const std::string& arguments,
    ChildStream out) {
  auto client = start(remote_relay_command(relay, program, arguments), ChildStream::pipe(), out);
  if (!client) return std::unexpected(client.error());
  return std::make_unique<RemoteCommand>(*this, program, std::move(*client));
}

std::expected<SshConnection::Ran, std::string> SshConnection::run(
    const std::string& remote_command, ChildStream in, std::chrono::milliseconds timeout) {
  auto child = start(remote_command, in, ChildStream::pipe());
  if (!child) return std::unexpected(child.error());
  ChildProcess& process = **child;
  Ran ran;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (process.out.valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      process.stop();
      return std::unexpected("the tablet did not answer within " +
                             std::to_string(timeout.count() / 1000) + " s");
    }
    if (stopping_ && stopping_()) {
      process.stop();
      return std::unexpected(std::string("stopped"));
    }
    pollfd ready{.fd = process.out.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(std::min<long>(left.count(), 200)));
    if (polled <= 0) continue;
    const ssize_t got = ::read(process.out.get(), buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(got));
  }
  auto exit = process.wait_for(std::chrono::milliseconds(5000));
  ran.exit = exit ? *exit : process.stop();
  ran.err = process.errors.text(std::chrono::milliseconds(500));
  return ran;
}

}  // namespace pixrelay::view
