// Logging in with a password, as on the tablet.

#include "tablet/tablet_fixture.h"

namespace pixrelay::testing {
namespace {

// Root's password on the tablet, typed once on the terminal: a mistyped one is refused with
// ssh's own words, and reconnecting after xochitl restarts asks nothing more.
class PasswordLogin : public TabletTest {
 protected:
  PasswordLogin()
      : TabletTest({.server = SshServer::Dropbear, .password = std::string("tablet pass")}) {}

  // What the terminal showed, read until it holds `part` (counted from `from`) or `timeout`.
  bool terminal_shows(const std::string& part, std::size_t from,
                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (terminal_.find(part, from) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      const std::string got = read_up_to(pty_, 1, 100ms);
      terminal_ += got;
    }
    return true;
  }
  void type(const std::string& text) {
    ASSERT_EQ(::write(pty_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  int pty_ = -1;
  std::string terminal_;
};

TEST_F(PasswordLogin, TypedOnceEvenWhenMistypedFirst) {
  if (tested_server() != SshServer::Dropbear) GTEST_SKIP() << "runs with dropbear's suite";
  set_firmware("3.20.0.92");
  hold(known("rgb565"), {&fixtures::sample_screen()});
  std::vector<std::string> argv{VIEWER, "127.0.0.1"};
  for (const auto& option : sshd_.password_options()) argv.push_back(option);
  argv.insert(argv.end(), {"--tablet-root", root(), "--install-from", pixrelay_build(),
                           "--no-window", "--y4m", "-", "--fps", "4"});
  int video[2];
  ASSERT_EQ(::pipe(video), 0);
  const std::string tmp = dir_.file("tmp");
  std::vector<char*> args;
  for (auto& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  const pid_t pid = ::forkpty(&pty_, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(video[1], STDOUT_FILENO);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(video[1]);
  const auto reap = [&](std::chrono::milliseconds timeout) {
    return eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, timeout);
  };
  // Ended however the test ends, before the fixture looks for leftovers.
  struct Ender {
    pid_t pid;
    ~Ender() {
      if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } ender{pid};
  ASSERT_TRUE(terminal_shows("password: ", 0, 20s)) << terminal_;
  type("mistyped\n");
  ASSERT_TRUE(terminal_shows("pixrelay-view: Permission denied, please try again", 0, 20s))
      << terminal_;
  // ssh asks again at once; the viewer's line comes a moment later, beside the prompt.
  ASSERT_TRUE(terminal_shows("password: ", terminal_.find("password: ") + 1, 20s)) << terminal_;
  type("tablet pass\n");
  VideoReader frames(video[0]);
  EXPECT_TRUE(frames.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen(), PixelFormat::Rgb565)), 30s))
      << terminal_;
  const std::size_t logged_in = terminal_.size();

  stand_in_->end();
  std::this_thread::sleep_for(300ms);
  hold(known("rgb565"), {&fixtures::sample_screen_stroked()});
  EXPECT_TRUE(frames.wait_for(
      as_bytes(fixtures::quantised(fixtures::sample_screen_stroked(), PixelFormat::Rgb565)), 60s))
      << terminal_;
  EXPECT_TRUE(terminal_shows("streaming again", logged_in, 10s)) << terminal_;
  EXPECT_EQ(terminal_.find("password", logged_in), std::string::npos) << terminal_;

  ::kill(pid, SIGTERM);
  EXPECT_TRUE(reap(10s)) << terminal_;
  ender.pid = -1;
  ::close(video[0]);
  ::close(pty_);
}

// Older firmware's dropbear offers only an ssh-rsa host key, which the ssh client refuses (here
// told so, since OpenSSH 9 still takes the RSA key's SHA-2 signatures): the line says which
// options make it work.

}  // namespace
}  // namespace pixrelay::testing
