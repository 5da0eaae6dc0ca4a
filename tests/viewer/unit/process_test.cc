// A ChildProcess whose owner drops it leaves no child: not running, and not a zombie either;
// threads that ask after one child at once all learn its one real exit.
#include "tablet/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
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

// The ssh master is watched by several threads at once. Only one waitpid can reap a child; a
// second one racing it finds no child and must not replace the exit the first one read.
TEST(ChildProcess, ThreadsAskingAtOnceAllSeeItsOneRealExit) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool stopped;  // one of the threads stops it; the others wait
    ChildExit expected;
  };
  const std::vector<Case> cases{
      {"exits_by_itself", {"/bin/sh", "-c", "sleep 0.05; exit 7"}, false, {true, 7, 0}},
      {"stopped_by_one", {"/bin/sleep", "30"}, true, {false, -1, SIGTERM}}};
  constexpr int ROUNDS = 20;
  constexpr int THREADS = 8;
  for (const Case& c : cases) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto started = ChildProcess::start({.argv = c.argv, .err = ChildStream::null()});
      ASSERT_TRUE(started) << c.name << ": " << started.error();
      ChildProcess& child = **started;
      std::vector<std::optional<ChildExit>> seen(THREADS);
      std::vector<std::thread> threads;
      for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
          if (c.stopped && i == 0) {
            seen[i] = child.stop();
          } else {
            seen[i] = child.wait_for(10s);
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (int i = 0; i < THREADS; ++i) {
        ASSERT_TRUE(seen[i]) << c.name << ", round " << round << ", thread " << i;
        EXPECT_EQ(seen[i]->exited, c.expected.exited) << c.name << ", thread " << i;
        EXPECT_EQ(seen[i]->status, c.expected.status) << c.name << ", thread " << i;
        EXPECT_EQ(seen[i]->signal, c.expected.signal) << c.name << ", thread " << i;
      }
      EXPECT_EQ(child.stop().status, c.expected.status) << c.name << ": asked again";
    }
  }
}

}  // namespace
}  // namespace pixrelay::view
