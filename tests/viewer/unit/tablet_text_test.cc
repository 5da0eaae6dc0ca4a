// The tablet side's pure parts: quoting for the tablet's shell, the command line's --tcp, the
// commands that run and signal a program on the tablet by its process id, and the one line the
// user reads when ssh fails.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli.h"
#include "support/process.h"
#include "tablet/process.h"
#include "tablet/ssh.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// The first two paths go in unchecked, so both must exist where the tests run. BusyBox joins only
// if it can be executed; without it the tests that loop over this list still pass but cover one
// shell less.
std::vector<std::string> shells() {
  std::vector<std::string> found{"/bin/sh", "/bin/dash"};
  if (::access("/usr/bin/busybox", X_OK) == 0) found.push_back("/usr/bin/busybox");
  return found;
}

// Runs `script` as the single word after -c, so no other shell reads it first and any quoting
// under test meets exactly one round of parsing.
testing::Outcome in_shell(const std::string& shell, const std::string& script) {
  std::vector<std::string> argv{shell};
  // The busybox binary holds many programs and picks one by name, so it needs "sh" as its first
  // argument before -c means anything.
  if (shell.ends_with("busybox")) argv.push_back("sh");
  argv.insert(argv.end(), {"-c", script});
  return testing::run({.argv = argv});
}

TEST(TabletQuoting, WordsComeBackFromTheShellAsTheyWere) {
  // Quotes inside words, expansions, blanks, a newline and backslashes: each would be changed,
  // split or run by a shell if it came through unquoted.
  const std::vector<std::string> words{
      "",          "plain",          "it's",        "a''b'",      "$(touch x)", "`touch x`",
      "$HOME ~ *", "tab\tand\nline", "back\\slash", "\"double\"", "-n"};
  for (const std::string& shell : shells()) {
    for (const std::string& word : words) {
      // printf '%s' adds no newline and leaves backslashes in its argument alone, so the output
      // can be compared byte for byte. A word that fell apart shows too: the format repeats for
      // each piece, and the blanks between them are lost.
      EXPECT_EQ(in_shell(shell, "printf '%s' " + sh_quote(word)).out, word)
          << shell << " with " << sh_quote(word);
    }
  }
}

TEST(TabletCommandLine, TcpTakesAPortOnlyWhenOneFollows) {
  struct Case {
    std::vector<std::string> args;
    std::string host;
    unsigned port;
  };
  // The word after --tcp is the port only if it is a number: "tablet" stays the host, and
  // "--snapshot" stays an option, which leaves both host and port at their defaults. The = form
  // needs no such choice.
  const std::vector<Case> cases{{{"--tcp", "tablet"}, "tablet", DEFAULT_TCP_PORT},
                                {{"tablet", "--tcp"}, "tablet", DEFAULT_TCP_PORT},
                                {{"--tcp", "9100", "tablet"}, "tablet", 9100},
                                {{"--tcp=9200", "tablet"}, "tablet", 9200},
                                {{"--tcp", "--snapshot", "a.png"}, DEFAULT_HOST, DEFAULT_TCP_PORT}};
  for (const Case& c : cases) {
    // The parser gets a real argument vector, so the program's name goes first.
    std::vector<std::string> words{"pixrelay-view"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of `words`, which must therefore neither change nor
    // grow until parsing is done.
    for (auto& word : words) argv.push_back(word.data());
    // The closing null is part of the argv convention and is not counted: the count passed below
    // is that of `words`.
    argv.push_back(nullptr);
    auto parsed = parse_view_options(static_cast<int>(words.size()), argv.data());
    // The result holds either options or an int; for the int this is null, and the assertion stops
    // the test before it is dereferenced.
    const auto* options = std::get_if<ViewOptions>(&parsed);
    ASSERT_NE(options, nullptr) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options->host, c.host) << ::testing::PrintToString(c.args);
    EXPECT_EQ(options->tcp_port, std::optional<unsigned>(c.port))
        << ::testing::PrintToString(c.args);
  }
}

TEST(RemoteCommand, TheShellsIdIsTheProgramsAndComesFirst) {
  for (const std::string& shell : shells()) {
    // The inner single quotes keep the outer shell from expanding $$ itself. If it did, both lines
    // would show the outer shell's id and agree even when the program ran under another one.
    const auto ran = in_shell(shell, remote_exec_command("/bin/sh", "-c 'echo $$ >&2'"));
    const auto pid = remote_pid(ran.err);
    ASSERT_TRUE(pid) << shell << ": " << ran.err;
    EXPECT_EQ(ran.err, std::string(REMOTE_PID_NOTE) + std::to_string(*pid) + "\n" +
                           std::to_string(*pid) + "\n")
        << shell;
  }
}

TEST(RemoteCommand, PidIsReadOnlyFromACompleteLine) {
  const std::string note(REMOTE_PID_NOTE);
  // Without its newline, 123 could be the start of 1234. Zero and negative numbers are refused
  // because kill takes them for process groups, not for one process. The note may follow other
  // output, and what comes after its line is ignored.
  const std::vector<std::pair<std::string, std::optional<long>>> cases{
      {note + "123\n", 123},         {"[rM] listening\n" + note + "7\nError: x\n", 7},
      {note + "123", std::nullopt},  // still arriving
      {note + "\n", std::nullopt},   {note + "12a\n", std::nullopt},
      {note + "-5\n", std::nullopt}, {note + "0\n", std::nullopt},
      {"nothing\n", std::nullopt}};
  for (const auto& [errors, pid] : cases) {
    EXPECT_EQ(remote_pid(errors), pid) << errors;
  }
}

// The signal reaches the program only while the id is still the program's: an id reused by
// another program is left alone.
TEST(RemoteCommand, SignalReachesOnlyTheProgramNamed) {
  for (const std::string& shell : shells()) {
    // A new child for each round, as a signalled one is gone. The child that is left alone ends
    // when `started` goes out of scope.
    for (const bool same_program : {true, false}) {
      auto started =
          ChildProcess::start({.argv = {"/bin/sleep", "30"}, .err = ChildStream::null()});
      ASSERT_TRUE(started) << started.error();
      ChildProcess& child = **started;
      // The child is always sleep. Naming /bin/cat for its id stands for an id that has passed to
      // another program: the process exists, but it is not the one meant.
      const auto ran = in_shell(
          shell,
          remote_signal_command(child.pid(), same_program ? "/bin/sleep" : "/bin/cat", "TERM"));
      // Finding another program under the id is no error: the command ends with 0 in both cases.
      EXPECT_EQ(ran.exit.status, 0) << shell << ": " << ran.err;
      // sleep would run for 30 s, so an exit within either wait comes from the signal. The 2 s are
      // room for a slow machine; the 300 ms are how long nothing may happen.
      const auto exit = child.wait_for(same_program ? 2s : 300ms);
      if (same_program) {
        ASSERT_TRUE(exit) << shell << ": not signalled";
        EXPECT_EQ(exit->signal, SIGTERM) << shell;
      } else {
        EXPECT_FALSE(exit) << shell << ": another program was signalled";
      }
    }
  }
}

TEST(SshMessages, LoginFailuresSayWhatToDo) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::string> options;
    std::string ssh_said;
    std::string line;  // the whole line
  };
  // Only the "refused" case ends in this general advice, since both ssh-rsa options are already
  // given there and none is left to suggest.
  const std::string refused_tail =
      "check the user, the key, or the password shown on the tablet under Settings, Help, "
      "Copyrights and licenses (a system update changes it)";
  // The options matter as much as ssh's words: after "Permission denied", a target with only
  // HostKeyAlgorithms set is told of the second option it needs. What is quoted from ssh loses its
  // "ssh: " prefix and final period, and of the changed-key banner only the last line is kept.
  // With no output there is nothing to quote, so the line says that instead.
  const std::vector<Case> cases{
      {"rsa_only_host_key",
       "10.11.99.1",
       {},
       "Unable to negotiate with 10.11.99.1 port 22: no matching host key type found. Their "
       "offer: ssh-rsa\n",
       "the tablet at 10.11.99.1 offers only the old ssh-rsa host key, which ssh refuses by "
       "default (Unable to negotiate with 10.11.99.1 port 22: no matching host key type found. "
       "Their offer: ssh-rsa): add --ssh-option HostKeyAlgorithms=+ssh-rsa --ssh-option "
       "PubkeyAcceptedAlgorithms=+ssh-rsa, and log in with an RSA key (ssh-keygen -t rsa) or "
       "the password"},
      {"rsa_host_key_allowed_but_not_for_the_user_key",
       "10.11.99.1",
       {"HostKeyAlgorithms=+ssh-rsa"},
       "root@10.11.99.1: Permission denied (publickey).\n",
       "the tablet refused the login as root@10.11.99.1 (root@10.11.99.1: Permission denied "
       "(publickey)): a tablet that offers only ssh-rsa also needs --ssh-option "
       "PubkeyAcceptedAlgorithms=+ssh-rsa and an RSA key (ssh-keygen -t rsa), or the password "
       "shown on the tablet under Settings, Help, Copyrights and licenses"},
      {"refused",
       "10.11.99.1",
       {"HostKeyAlgorithms=+ssh-rsa", "PubkeyAcceptedAlgorithms=+ssh-rsa"},
       "root@10.11.99.1: Permission denied (publickey,password).\n",
       "the tablet refused the login as root@10.11.99.1 (root@10.11.99.1: Permission denied "
       "(publickey,password)): " +
           refused_tail},
      {"host_key_changed",
       "10.11.99.1",
       {},
       "@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\nHost key "
       "verification failed.\n",
       "ssh does not trust the host key of 10.11.99.1 (Host key verification failed): every "
       "system update or reset of the tablet gives it a new one; once you are sure it is your "
       "tablet, remove the old key with: ssh-keygen -R 10.11.99.1"},
      {"usb_unreachable",
       "10.11.99.1",
       {},
       "ssh: connect to host 10.11.99.1 port 22: Connection timed out\n",
       "cannot reach the tablet at 10.11.99.1 (connect to host 10.11.99.1 port 22: Connection "
       "timed out): is it connected and awake?"},
      {"wifi_refused",
       "192.168.1.20",
       {},
       "ssh: connect to host 192.168.1.20 port 22: Connection refused\n",
       "cannot reach the tablet at 192.168.1.20 (connect to host 192.168.1.20 port 22: "
       "Connection refused): is it connected and awake? From firmware 3.22 ssh over Wi-Fi is "
       "off until it is turned on over USB: ssh root@10.11.99.1 rm-ssh-over-wlan on"},
      {"name_unknown",
       "tablet.lan",
       {},
       "ssh: Could not resolve hostname tablet.lan: Name or service not known\n",
       "cannot reach the tablet at tablet.lan (Could not resolve hostname tablet.lan: Name or "
       "service not known): is it connected and awake?"},
      {"silent",
       "10.11.99.1",
       {},
       "",
       "ssh could not log in to root@10.11.99.1 and said nothing about why"}};
  for (const Case& c : cases) {
    const SshTarget target{.host = c.host, .user = "root", .options = c.options};
    // Compares the whole line, so a change of wording in the message has to be made here too.
    EXPECT_EQ(login_failure(target, c.ssh_said), c.line) << c.name;
  }
}

TEST(SshMessages, RetryLineJoinsWhateverTheReasonEndsWith) {
  // The reason's last character decides the joint: with none to replace, a semicolon is added; a
  // period gives way to it; a question mark stays, and "Connecting" then starts a new sentence.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"the stream ended", "the stream ended; connecting again in 4 s"},
      {"the ssh connection to t ended: Timeout, server t not responding.",
       "the ssh connection to t ended: Timeout, server t not responding; connecting again in 4 s"},
      {"cannot reach the tablet at t (x): is it connected and awake?",
       "cannot reach the tablet at t (x): is it connected and awake? Connecting again in 4 s"}};
  for (const auto& [why, line] : cases) EXPECT_EQ(retry_line(why, std::chrono::seconds(4)), line);
}

}  // namespace
}  // namespace pixrelay::view
