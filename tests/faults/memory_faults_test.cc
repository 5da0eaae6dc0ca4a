// The framebuffer's process going away in the middle of a ":mem:" stream: the xochitl stand-in,
// found through the real /bin/pidof and /proc, exits while the program reads its memory.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "locator/framebuffer_pattern.h"
#include "support/frame_bytes.h"
#include "support/lz4_frame.h"
#include "support/process.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

std::string window_of_generation_0() {
  std::string window(WINDOW_LENGTH, '\0');
  for (std::uint32_t i = 0; i < WINDOW_LENGTH; ++i) {
    window[i] = static_cast<char>(pattern_byte(WINDOW_OFFSET + i, 0));
  }
  return window;
}

TEST(MemoryFaults, XochitlExitingEndsTheStreamWithAFinishedFrame) {
  const Outcome pidof = run({.argv = {"/bin/pidof", "xochitl"}});
  ASSERT_NE(pidof.exit, (Exit{.exited = true, .status = 0}))
      << "a process named xochitl already runs (pid " << pidof.out << ")";

  TempDir dir;
  std::filesystem::create_directories(dir.file("dev"));
  const std::string device = dir.write("dev/fb0", std::string(4096, '\x5A'));
  Child xochitl({.argv = {XOCHITL_STAND_IN, device}, .in = Stream::pipe()});
  ASSERT_EQ(read_up_to(xochitl.out, 6, 10s), "ready\n") << read_up_to(xochitl.err, 4096, 1s);

  Child program({.argv = pixrelay_argv(window_args(HEIGHT, WIDTH, BYTES_PER_PIXEL, ":mem:"))});
  std::string received = read_up_to(program.out, 2 * BLOCK, 20s);
  if (received.size() < 2 * BLOCK) {
    program.wait_for(10s);
    FAIL() << "the stream stopped early: " << read_up_to(program.err, 4096, 2s);
  }
  // The process ends (end of its input) and is reaped; its memory is gone.
  xochitl.close_in();
  ASSERT_EQ(xochitl.wait_for(10s), (Exit{.exited = true, .status = 0}));
  received += read_until_closed(program.out, 30s);

  // A memory file whose process has gone reads as empty: the input has ended, so the frame
  // is finished and the run ends as a stream that ended, with no report.
  const auto exit = program.wait_for(10s);
  ASSERT_TRUE(exit) << "the program hangs after xochitl exited";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
  EXPECT_EQ(read_until_closed(program.err, 5s), "");
  const DecodedFrame frame = decode_lz4_frame(received);
  EXPECT_EQ(frame.error, "");
  EXPECT_TRUE(frame.complete) << "the frame is unfinished";
  EXPECT_TRUE(is_passes_of(content_of(frame), window_of_generation_0()));
  EXPECT_GE(frame.content.size(), 2 * BLOCK);
}

}  // namespace
}  // namespace pixrelay::testing
