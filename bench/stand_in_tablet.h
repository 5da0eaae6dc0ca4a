// What the benchmarks that run the viewer against a stand-in tablet share: a local sshd that
// plays the tablet's server (root's commands through BusyBox sh, as dropbear gives them on the
// tablet), and the stand-in xochitl holding the screen in memory.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "layout.h"
#include "tablet/process.h"

namespace pixrelay::bench {

using namespace pixrelay::view;
using namespace std::chrono_literals;

/// Ends the benchmark with `what` on standard error: each benchmark's own, with its name.
[[noreturn]] void die(const std::string& what);

inline void write_file(const std::string& path, const std::string& contents) {
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) die("cannot write " + path);
}

// Runs a command to its end; its standard output.
inline std::string run(const std::vector<std::string>& argv, bool must = true) {
  auto child = ChildProcess::start({.argv = argv,
                                    .in = ChildStream::null(),
                                    .out = ChildStream::pipe(),
                                    .err = ChildStream::pipe()});
  if (!child) die(child.error());
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read((*child)->out.get(), buffer, sizeof buffer)) > 0) out.append(buffer, got);
  const auto exit = (*child)->wait_for(60s);
  if (must && (!exit || !exit->exited || exit->status != 0)) {
    std::string command;
    for (const auto& word : argv) command += word + " ";
    die("failed: " + command + ": " + (*child)->errors.text(500ms));
  }
  return out;
}

inline unsigned free_port() {
  // The kernel's next ephemeral port is free often enough for a benchmark; sshd says otherwise.
  static std::mt19937 random(std::random_device{}());
  return 20000 + random() % 20000;
}

class Sshd {
 public:
  explicit Sshd(const std::string& dir) : dir_(dir) {
    for (const char* key : {"host_key", "client_key"}) {
      run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/" + key});
    }
    std::filesystem::copy_file(dir + "/client_key.pub", dir + "/authorized_keys");
    ::mkdir("/run/sshd", 0755);
    const std::string shell =
        ::access("/usr/bin/busybox", X_OK) == 0 ? "/usr/bin/busybox sh" : "/bin/dash";
    port_ = free_port();
    write_file(dir + "/sshd_config",
               "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                   "/host_key\nAuthorizedKeysFile " + dir +
                   "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\n"
                   "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nMaxSessions 64\n"
                   "ForceCommand PATH=" +
                   dir + "/bin:/usr/bin:/bin; export PATH; exec " + shell +
                   " -c \"$SSH_ORIGINAL_COMMAND\"\n");
    // uname -m answers as the reMarkable 2 does, so that the viewer installs the build it
    // streams with (the host's, named by --install-from).
    std::filesystem::create_directories(dir + "/bin");
    write_file(
        dir + "/bin/uname",
        "#!/bin/sh\n[ \"$*\" = -m ] && { echo armv7l; exit 0; }\nexec /usr/bin/uname \"$@\"\n");
    ::chmod((dir + "/bin/uname").c_str(), 0755);
    auto server =
        ChildProcess::start({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
                             .err = ChildStream::pipe()});
    if (!server) die(server.error());
    server_ = std::move(*server);
    std::this_thread::sleep_for(300ms);
    if (server_->poll()) die("sshd did not start: " + server_->errors.text(500ms));
  }
  unsigned port() const { return port_; }
  std::string key() const { return dir_ + "/client_key"; }

 private:
  std::string dir_;
  unsigned port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// The stand-in xochitl: 'n' switches to the other picture and answers when it is in memory.
class StandIn {
 public:
  StandIn(const std::string& dir, const Layout& layout, const std::vector<std::string>& passes) {
    std::filesystem::create_directories(dir + "/dev");
    write_file(dir + "/dev/fb0", std::string(4096, '\0'));
    std::vector<std::string> argv{PIXRELAY_XOCHITL_SCREEN, dir + "/dev/fb0",
                                  std::to_string(8 + layout.pass_length)};
    argv.insert(argv.end(), passes.begin(), passes.end());
    auto child = ChildProcess::start({.argv = argv,
                                      .in = ChildStream::pipe(),
                                      .out = ChildStream::pipe(),
                                      .err = ChildStream::inherit()});
    if (!child) die(child.error());
    child_ = std::move(*child);
    answer();
  }
  void next() {
    if (::write(child_->in.get(), "n", 1) != 1) die("the stand-in went away");
    answer();
  }

 private:
  void answer() {
    char c;
    while (::read(child_->out.get(), &c, 1) == 1 && c != '\n') {
    }
  }
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace pixrelay::bench
