#include "tablet/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

void make_key(const std::string& path) {
  const Outcome made = run(
      {.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pixrelay-test", "-f", path}});
  if (!made.exit.exited || made.exit.status != 0) {
    throw std::runtime_error("ssh-keygen failed: " + made.err);
  }
}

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

unsigned free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

LocalSshd::LocalSshd(const TempDir& dir) : dir_(dir) {
  const std::string host_key = dir.file("ssh_host_key");
  key_ = dir.file("client_key");
  wrong_key_ = dir.file("stranger_key");
  make_key(host_key);
  make_key(key_);
  make_key(wrong_key_);
  dir.write("authorized_keys", read_file(key_ + ".pub"));
  // sshd as root insists on its privilege-separation directory.
  if (::getuid() == 0) ::mkdir("/run/sshd", 0755);

  const std::string shell =
      ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox sh" : "/bin/dash";
  port_ = free_port();
  const std::string config = dir.write(
      "sshd_config", "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         host_key +
                         "\n"
                         "AuthorizedKeysFile " +
                         dir.file("authorized_keys") +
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
                         "ForceCommand exec " +
                         shell + " -c \"$SSH_ORIGINAL_COMMAND\"\n");
  server_ = std::make_unique<Child>(
      // setpriv (util-linux): sshd ends with the test even when the test is killed outright.
      Command{
          .argv = {"setpriv", "--pdeathsig", "TERM", "/usr/sbin/sshd", "-D", "-e", "-f", config},
          .out = Stream::file(dir.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND),
          .err = Stream::file(dir.file("sshd.log"), O_WRONLY | O_CREAT | O_APPEND)});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port_)) {
    if (server_->wait_for(0ms) || std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("sshd did not start: " + log());
    }
    std::this_thread::sleep_for(20ms);
  }
}

LocalSshd::~LocalSshd() {
  server_->kill(SIGTERM);
  server_->wait_for(5s);
}

std::vector<std::string> LocalSshd::login_options(const std::string& key) const {
  return {"--user",       user_name(),
          "--port",       std::to_string(port_),
          "--identity",   key,
          "--ssh-option", "StrictHostKeyChecking=no",
          "--ssh-option", "UserKnownHostsFile=" + dir_.file("known_hosts"),
          "--ssh-option", "IdentitiesOnly=yes",
          "--ssh-option", "BatchMode=yes"};
}

std::string LocalSshd::log() const {
  struct stat info {};
  if (::stat(dir_.file("sshd.log").c_str(), &info) != 0) return {};
  return read_file(dir_.file("sshd.log"));
}

}  // namespace pixrelay::testing
