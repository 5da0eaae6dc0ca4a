#include "tablet/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <crypt.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// ssh-keygen puts the public half in path + ".pub", which the authorized_keys files are filled
// from.
void make_key(const std::string& path) {
  const Outcome made = run(
      {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pixrelay-test", "-f", path}});
  if (!made.exit.exited || made.exit.status != 0) {
    throw std::runtime_error("ssh-keygen failed: " + made.err);
  }
}

// Tells only that something listens on the port; no SSH handshake takes place. If socket() fails,
// connect fails on the -1 as well and the answer is false.
bool accepts(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string user_name() {
  const passwd* entry = ::getpwuid(::getuid());
  if (!entry) throw std::runtime_error("no user name for this uid");
  return entry->pw_name;
}

}  // namespace

std::string server_name(SshServer server) {
  return server == SshServer::Dropbear ? "dropbear" : "openssh";
}

LocalSshd::LocalSshd(const TempDir& dir, SshdSettings settings)
    : dir_(dir), settings_(std::move(settings)) {
  key_ = dir.file("client_key");
  wrong_key_ = dir.file("stranger_key");
  make_key(key_);
  make_key(wrong_key_);
  port_ = free_port();
  // The tablet's shell, with the PATH dropbear gives root there.
  const std::string shell =
      ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox sh" : "/bin/dash";
  if (settings_.server == SshServer::Dropbear) {
    start_dropbear(shell);
  } else {
    start_openssh(shell);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port_)) {
    // A server that has already ended stops the wait at once instead of using up the 10 s.
    if (server_->wait_for(0ms) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(server_name(settings_.server) + " did not start: " + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

void LocalSshd::start_openssh(const std::string& shell) {
  const std::string host_key = dir_.file("ssh_host_key");
  make_key(host_key);
  dir_.write("authorized_keys", read_file(key_ + ".pub"));
  // sshd as root insists on its privilege-separation directory.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);
  // StrictModes is off so that sshd does not refuse the key file over the modes of the directories
  // above it. ForceCommand passes the client's whole command line as one quoted word, so `uname
  // -m` runs as sh -c "uname -m".
  const std::string config = dir_.write(
      "sshd_config", "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         host_key +
                         "\n"
                         "AuthorizedKeysFile " +
                         dir_.file("authorized_keys") +
                         "\n"
                         "PidFile none\n"
                         "UsePAM no\n"
                         "StrictModes no\n"
                         "PermitRootLogin prohibit-password\n"
                         "PubkeyAuthentication yes\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "MaxSessions 64\n"
                         "MaxStartups 64\n"
                         "LogLevel VERBOSE\n"
                         // The tablet's shell runs what the viewer sends, as it would there.
                         "ForceCommand PATH=/usr/bin:/bin; export PATH; exec " +
                         shell + " -c \"$SSH_ORIGINAL_COMMAND\"\n");
  std::vector<std::string> argv = account_namespace();
  // Each program in the prefix execs the next, and -D keeps sshd in the foreground, so the child's
  // pid becomes sshd's own; pid() and the destructor's kill rely on that.
  argv.insert(argv.end(), {"/usr/sbin/sshd", "-D", "-e", "-f", config});
  server_ = std::make_unique<Child>(
      Command{.argv = argv,
              .out = Stream::file(dir_.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND),
              .err = Stream::file(dir_.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND)});
}

// Only a lone -m gets the processor: "$*" joins the arguments, so `uname -m -s` gives "-m -s" and
// goes to real-uname. The processor sits inside single quotes and must not contain one.
std::string LocalSshd::uname_script() const {
  return "#!/bin/sh\n[ \"$*\" = -m ] && { echo '" + settings_.processor + "'; exit 0; }\nexec '" +
         dir_.file("real-uname") + "' \"$@\"\n";
}

// Truncating keeps the inode and its 0755 mode. A new file renamed into place would leave the bind
// mount showing the old script.
void LocalSshd::set_processor(const std::string& processor) {
  settings_.processor = processor;
  // Written into the same file, which the server's namespace has bound over uname.
  std::ofstream(dir_.file("uname"), std::ios::trunc) << uname_script();
}

// Writes the account files as well as building the words, so it must run before the server starts.
// The caller appends the server's command: the inner sh takes the four files as $1 to $4, mounts
// them, shifts them away and execs what is left.
std::vector<std::string> LocalSshd::account_namespace() const {
  const std::string home = settings_.home.empty() ? dir_.file("home") : settings_.home;
  // Root's account as the tablet has it: its home, BusyBox's sh, and a password when asked.
  std::filesystem::create_directories(home + "/.ssh");
  ::chmod(home.c_str(), 0755);
  ::chmod((home + "/.ssh").c_str(), 0700);
  const std::string authorized = home + "/.ssh/authorized_keys";
  {
    // Replaces any authorized_keys already in the given home. With a password set the file stays
    // empty, so it admits no key.
    std::ofstream keys(authorized);
    if (!settings_.password) keys << read_file(key_ + ".pub");
  }
  ::chmod(authorized.c_str(), 0600);
  const std::string login_shell = dir_.file("sh");
  // create_symlink fails on an existing name. The link is called sh because BusyBox picks its
  // applet from the name it is started by.
  std::filesystem::remove(login_shell);
  std::filesystem::create_symlink(
      ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox" : "/bin/dash", login_shell);
  std::string passwd = "root:x:0:0:root:" + home + ":" + login_shell + "\n";
  // The other accounts are kept, so their names still resolve inside the namespace; root's own
  // line is dropped in favour of the one above.
  for (std::istringstream lines(read_file("/etc/passwd")); !lines.eof();) {
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && !line.starts_with("root:")) passwd += line + "\n";
  }
  // No password hashes to "*", so password login stays closed unless one is set.
  std::string hash = "*";
  if (settings_.password) {
    crypt_data data{};
    // The result points into data, so it is copied to hash before data goes out of scope.
    const char* made_hash = ::crypt_r(settings_.password->c_str(), "$6$pixrelaytest$", &data);
    if (!made_hash || made_hash[0] == '*') throw std::runtime_error("crypt failed");
    hash = made_hash;
  }
  // uname -m as the tablet answers it; any other question goes to a copy of the real uname,
  // which the bind mount covers.
  const std::string real_uname = dir_.file("real-uname");
  std::filesystem::copy_file("/usr/bin/uname", real_uname,
                             std::filesystem::copy_options::overwrite_existing);
  // The order must match $1 to $4 in the mount script. The login shell is added to shells because
  // dropbear turns away users whose shell is not listed there.
  const std::string files[4] = {dir_.write("passwd", passwd),
                                dir_.write("shadow", "root:" + hash + ":19000:0:99999:7:::\n"),
                                dir_.write("shells", read_file("/etc/shells") + login_shell + "\n"),
                                dir_.write("uname", uname_script())};
  ::chmod(files[1].c_str(), 0600);
  ::chmod(files[3].c_str(), 0755);
  // setpriv (util-linux): the server ends with the test even when the test is killed outright.
  return {"setpriv",
          "--pdeathsig",
          "TERM",
          "unshare",
          "--mount",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
          "mount --bind \"$3\" /etc/shells && mount --bind \"$4\" /usr/bin/uname && shift 4 && "
          "exec \"$@\"",
          "sh",
          files[0],
          files[1],
          files[2],
          files[3]};
}

void LocalSshd::start_dropbear(const std::string& shell) {
  const std::string host_key = dir_.file("dropbear_host_key");
  const Outcome made =
      run({.argv = {"dropbearkey", "-t", settings_.rsa_host_key_only ? "rsa" : "ed25519", "-f",
                    host_key}});
  if (!made.exit.exited || made.exit.status != 0) {
    throw std::runtime_error("dropbearkey failed: " + made.err);
  }
  const std::vector<std::string> in_namespace = account_namespace();
  const std::string forced =
      "PATH=/usr/bin:/bin; export PATH; exec " + shell + " -c \"$SSH_ORIGINAL_COMMAND\"";
  std::vector<std::string> argv = in_namespace;
  argv.insert(argv.end(), {"dropbear", "-F", "-E", "-p", "127.0.0.1:" + std::to_string(port_), "-r",
                           host_key, "-P", dir_.file("dropbear.pid"), "-c", forced});
  // -s turns password logins off, leaving the client key as the way in.
  if (!settings_.password) argv.push_back("-s");
  server_ = std::make_unique<Child>(
      Command{.argv = argv,
              .out = Stream::file(dir_.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND),
              .err = Stream::file(dir_.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND)});
}

LocalSshd::~LocalSshd() {
  server_->kill(SIGTERM);
  server_->wait_for(5s);
}

// The host key is new for the run, so it is accepted unasked and recorded in the run's own
// known_hosts. IdentitiesOnly keeps an agent's keys out, so that wrong_key() really fails, and
// BatchMode turns a prompt into a failure.
std::vector<std::string> LocalSshd::login_options(const std::string& key) const {
  return {"--user",       user_name(),
          "--port",       std::to_string(port_),
          "--identity",   key,
          "--ssh-option", "StrictHostKeyChecking=no",
          "--ssh-option", "UserKnownHostsFile=" + dir_.file("known_hosts"),
          "--ssh-option", "IdentitiesOnly=yes",
          "--ssh-option", "BatchMode=yes"};
}

// BatchMode is absent here because it would suppress the password prompt.
std::vector<std::string> LocalSshd::password_options() const {
  return {"--port",       std::to_string(port_),
          "--ssh-option", "StrictHostKeyChecking=no",
          "--ssh-option", "UserKnownHostsFile=" + dir_.file("known_hosts"),
          "--ssh-option", "PubkeyAuthentication=no",
          "--ssh-option", "PreferredAuthentications=password,keyboard-interactive"};
}

// Empty while the log file does not exist yet.
std::string LocalSshd::log() const {
  struct stat info {};
  if (::stat(dir_.file("sshd.log").c_str(), &info) != 0) return {};
  return read_file(dir_.file("sshd.log"));
}

}  // namespace pixrelay::testing
