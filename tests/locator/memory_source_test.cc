// ":mem:" for real: the program finds a running process named xochitl through the real
// /bin/pidof and /proc, and streams the region mapped after its /dev/fb0 mapping. The stream is
// decoded by the lz4 command, as a viewer's pipeline does.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locator/framebuffer_pattern.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// The pids /bin/pidof prints for xochitl, or "" when it finds none.
std::string pidof_xochitl() {
  const Outcome pidof = run({.argv = {"/bin/pidof", "xochitl"}});
  return pidof.exit == Exit{.exited = true, .status = 0} ? pidof.out : "";
}

// The program's window while the stand-in shows `generation`.
std::string expected_window(std::uint32_t generation) {
  std::string window(WINDOW_LENGTH, '\0');
  for (std::uint32_t i = 0; i < WINDOW_LENGTH; ++i) {
    window[i] = static_cast<char>(pattern_byte(WINDOW_OFFSET + i, generation));
  }
  return window;
}

// Where in the region (and of which generation) a wrong window was read from, for the message.
std::string describe_window(const std::string& window) {
  for (std::uint32_t generation = 0; generation < 4; ++generation) {
    for (std::uint32_t offset = 0; offset + 16 <= REGION_LENGTH; ++offset) {
      bool same = true;
      for (std::uint32_t i = 0; i < 16 && same; ++i) {
        same = window[i] == static_cast<char>(pattern_byte(offset + i, generation));
      }
      if (same) {
        return "the window starts like generation " + std::to_string(generation) +
               " at region offset " + std::to_string(offset);
      }
    }
  }
  return "the window's start is nowhere in the region";
}

// Linux's Yama module may forbid reading another process's memory; only then is a refusal the
// system's choice rather than a fault.
bool refused_by_ptrace_rules(const std::string& report) {
  const bool refused = report == "Error: Permission denied (os error 13)\n" ||
                       report == "Error: Operation not permitted (os error 1)\n";
  std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
  int level = 0;
  return refused && (scope >> level) && level >= 1;
}

// A running xochitl stand-in showing generation 0 of the pattern; killed when destroyed.
class StandIn {
 public:
  StandIn() {
    std::filesystem::create_directories(dir_.file("dev"));
    device_ = dir_.write("dev/fb0", std::string(4096, '\x5A'));
  }

  // Starts it and waits until its memory is ready.
  void start() {
    child_ =
        std::make_unique<Child>(Command{.argv = {XOCHITL_STAND_IN, device_}, .in = Stream::pipe()});
    const std::string answer = read_up_to(child_->out, 6, 10s);
    ASSERT_EQ(answer, "ready\n") << "the stand-in did not start: "
                                 << read_up_to(child_->err, 4096, 1s);
  }

  // Makes it show `generation` (the one after the current) and waits until it does.
  void advance(std::uint32_t generation) {
    ASSERT_EQ(::write(child_->in, "n", 1), 1);
    const std::string expected = "generation " + std::to_string(generation) + "\n";
    ASSERT_EQ(read_up_to(child_->out, expected.size(), 10s), expected);
  }

  pid_t pid() const { return child_->pid(); }

 private:
  TempDir dir_;
  std::string device_;
  std::unique_ptr<Child> child_;
};

// Every test here runs processes named xochitl or relies on there being none.
class MemorySource : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string running = pidof_xochitl();
    ASSERT_EQ(running, "") << "a process named xochitl already runs (pid " << running
                           << "); these tests start their own and need it gone";
  }
};

TEST_F(MemorySource, StreamsTheRegionAfterTheDeviceMappingPassAfterPass) {
  StandIn xochitl;
  ASSERT_NO_FATAL_FAILURE(xochitl.start());

  Child relay({.argv = pixrelay_argv(window_args(HEIGHT, WIDTH, BYTES_PER_PIXEL, ":mem:"))});
  Child decoder({.argv = {"lz4", "-d", "-c"}, .in = Stream::descriptor(relay.out)});
  relay.close_out();  // the decoder holds the only reading end now
  const auto next_window = [&] { return read_up_to(decoder.out, WINDOW_LENGTH, 20s); };

  std::string window = next_window();
  if (window.size() < WINDOW_LENGTH) {
    relay.wait_for(10s);
    const std::string report = read_up_to(relay.err, 4096, 2s);
    if (refused_by_ptrace_rules(report)) {
      GTEST_SKIP() << "this system's ptrace rules (Yama) forbid reading the memory of a process "
                      "that is not a descendant: "
                   << report;
    }
    FAIL() << "no window arrived; the program said: " << report
           << "decoder said: " << read_up_to(decoder.err, 4096, 1s);
  }

  // More passes than one 4 MiB block holds, all of generation 0, each starting 8 bytes into the
  // region.
  std::string current = expected_window(0);
  for (int pass = 0; pass < 200; ++pass) {
    if (pass > 0) window = next_window();
    ASSERT_EQ(window.size(), WINDOW_LENGTH) << "pass " << pass;
    ASSERT_TRUE(window == current) << "pass " << pass << ": " << describe_window(window);
  }

  // After each change the old contents may still be in flight, and a pass read while the change
  // was being made mixes both; but a byte, once new, stays new, and the new contents arrive.
  for (std::uint32_t generation = 1; generation <= 2; ++generation) {
    ASSERT_NO_FATAL_FAILURE(xochitl.advance(generation));
    const std::string previous = current;
    current = expected_window(generation);
    std::vector<bool> changed(WINDOW_LENGTH, false);
    int passes_before_change = 0;
    for (;; ++passes_before_change) {
      ASSERT_LT(passes_before_change, 10000) << "generation " << generation << " never arrived";
      window = next_window();
      ASSERT_EQ(window.size(), WINDOW_LENGTH);
      if (window == current) break;
      for (std::uint32_t i = 0; i < WINDOW_LENGTH; ++i) {
        if (previous[i] == current[i]) continue;
        if (window[i] == current[i]) {
          changed[i] = true;
        } else {
          ASSERT_EQ(window[i], previous[i]) << "byte " << i << " is of neither generation "
                                            << generation - 1 << " nor " << generation;
          ASSERT_FALSE(changed[i]) << "byte " << i << " went back to generation " << generation - 1;
        }
      }
    }
    for (int pass = 0; pass < 150; ++pass) {
      window = next_window();
      ASSERT_TRUE(window == current) << "generation " << generation << ", pass " << pass
                                     << " after it arrived: " << describe_window(window);
    }
  }
  EXPECT_FALSE(relay.wait_for(0ms).has_value()) << "the program stopped streaming";
}

TEST_F(MemorySource, NoXochitlRunningIsReportedBeforeAnyOutput) {
  const Outcome outcome = run({.argv = pixrelay_argv(window_args(1, 1, 1, ":mem:"))});
  EXPECT_EQ(outcome.err, "Error: Could not find pid of xochitl, is xochitl running?\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST_F(MemorySource, TwoXochitlsLeaveThePidAmbiguous) {
  StandIn first;
  StandIn second;
  ASSERT_NO_FATAL_FAILURE(first.start());
  ASSERT_NO_FATAL_FAILURE(second.start());
  std::string pids = pidof_xochitl();
  ASSERT_NE(pids.find(std::to_string(first.pid())), std::string::npos) << pids;
  ASSERT_NE(pids.find(std::to_string(second.pid())), std::string::npos) << pids;
  if (!pids.empty() && pids.back() == '\n') pids.pop_back();

  const Outcome outcome = run({.argv = pixrelay_argv(window_args(1, 1, 1, ":mem:"))});
  EXPECT_EQ(outcome.err, "Error: Failed to parse xochitl's pid: " + pids +
                             "\n\nCaused by:\n    invalid digit found in string\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

}  // namespace
}  // namespace pixrelay::testing
