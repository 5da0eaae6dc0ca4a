// The stream on standard output: the bytes held back until the end, and how a reader that goes
// away or a descriptor that refuses writes ends the run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/frame_bytes.h"
#include "support/process.h"
#include "support/reports.h"
#include "support/screens.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

using namespace std::chrono_literals;

// A 64 x 64 x 3 framebuffer of random bytes.
struct Framebuffer {
  TempDir dir;
  std::string window = random_bytes(64 * 64 * 3);
  std::string path = dir.write("fb", window);
  std::vector<std::string> args(std::string height = "64") const {
    return pixrelay_argv(window_args(height, "64", "3", path));
  }
};

TEST(StandardOutputSink, AReaderThatExitsMidStreamEndsTheRunWithABrokenPipe) {
  const Framebuffer framebuffer;
  Child child({.argv = framebuffer.args()});
  EXPECT_EQ(read_up_to(child.out, FRAME_HEADER.size(), 20s), FRAME_HEADER);
  child.close_out();
  const auto exit = child.wait_for(20s);
  ASSERT_TRUE(exit) << "still running after its reader left";
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 1})) << describe(*exit);
  // Nothing but the report on standard error: the sink itself prints nothing.
  EXPECT_EQ(read_until_closed(child.err, 5s), write_error_report("Broken pipe (os error 32)"));
}

TEST(StandardOutputSink, BytesHeldInTheBufferLeaveAtTheEnd) {
  // No piece of this frame holds a newline byte, so all of it waits in the line buffer until
  // the process ends.
  const Framebuffer framebuffer;
  const Outcome outcome = run({.argv = framebuffer.args("0")});
  EXPECT_EQ(outcome.out, EMPTY_FRAME);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 0}));
}

TEST(StandardOutputSink, ReadOnlyStandardOutputIsAWriteErrorNotAnEndlessStreamIntoNothing) {
  const Framebuffer framebuffer;
  const Outcome outcome =
      run({.argv = framebuffer.args(), .out = Stream::file(framebuffer.path, O_RDONLY)}, 20s);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(outcome.err, write_error_report("Bad file descriptor (os error 9)"));
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST(StandardOutputSink, AFinishedFrameWhoseEndCannotBeWrittenIsNotASuccess) {
  // An empty window: the whole 15-byte frame waits in the line buffer until the process ends.
  const Framebuffer framebuffer;
  const Outcome read_only =
      run({.argv = framebuffer.args("0"), .out = Stream::file(framebuffer.path, O_RDONLY)});
  EXPECT_EQ(read_only.err, write_error_report("Bad file descriptor (os error 9)"));
  EXPECT_EQ(read_only.exit, (Exit{.exited = true, .status = 1}));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);  // the reader has gone before the frame's end is written
  const Outcome reader_gone =
      run({.argv = framebuffer.args("0"), .out = Stream::descriptor(ends[1])});
  ::close(ends[1]);
  EXPECT_EQ(reader_gone.err, write_error_report("Broken pipe (os error 32)"));
  EXPECT_EQ(reader_gone.exit, (Exit{.exited = true, .status = 1}));
}

// The pipe belongs to its reader. A wider one would only queue more of the stream in front of
// the newest picture whenever the reader is slower than the tablet.
TEST(StandardOutputSink, APipeOnStandardOutputKeepsTheSizeItsReaderGaveIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  constexpr int PIPE_SIZE = 65536;
  ASSERT_EQ(::fcntl(ends[1], F_SETPIPE_SZ, PIPE_SIZE), PIPE_SIZE);
  const Framebuffer framebuffer;
  Child child({.argv = framebuffer.args("0"), .out = Stream::descriptor(ends[1])});
  ::close(ends[1]);
  EXPECT_EQ(read_until_closed(ends[0], 20s), EMPTY_FRAME);
  const auto exit = child.wait_for(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (Exit{.exited = true, .status = 0})) << describe(*exit);
  EXPECT_EQ(::fcntl(ends[0], F_GETPIPE_SZ), PIPE_SIZE);
  ::close(ends[0]);
}

}  // namespace
}  // namespace pixrelay::testing
