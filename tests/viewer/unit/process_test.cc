// A ChildProcess whose owner drops it leaves no child: not running, and not a zombie either.
#include "tablet/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace pixrelay::view {
namespace {

TEST(ChildProcess, DroppedByItsOwnerLeavesNoChild) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases{
      {"ends_on_term", {"/bin/sleep", "30"}},
      // Needs the SIGKILL after the grace.
      {"ignores_term", {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done"}},
      {"already_ended", {"/bin/true"}}};
  for (const Case& c : cases) {
    pid_t pid = -1;
    {
      auto started = ChildProcess::start({.argv = c.argv, .err = ChildStream::null()});
      ASSERT_TRUE(started) << c.name << ": " << started.error();
      pid = (*started)->pid();
      // Time for the shell to set its trap, and for /bin/true to end (a zombie until reaped).
      ::usleep(200'000);
    }
    // Reaped: no such child of this process any more, running or zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << c.name << ": the child was not reaped";
    EXPECT_EQ(errno, ECHILD) << c.name;
    EXPECT_NE(::kill(pid, 0), 0) << c.name << ": the child still exists";
  }
}

}  // namespace
}  // namespace pixrelay::view
