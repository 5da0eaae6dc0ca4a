// The program as a whole: start-up, the driver's order of steps, and its exit reports.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/temp_dir.h"

namespace pixrelay::testing {
namespace {

TEST(Driver, MissingFileIsAOneLineReport) {
  TempDir dir;
  const Outcome outcome =
      run({.argv = pixrelay_argv(window_args("2", "2", "1", dir.file("absent")))});
  EXPECT_EQ(outcome.err, "Error: No such file or directory (os error 2)\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

TEST(Driver, PipeAsTheFileCannotBePositioned) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Keep a writer open so the program's open of the reading end does not block.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const Outcome outcome = run({.argv = pixrelay_argv(window_args("2", "2", "1", fifo))});
  ::close(writer);
  EXPECT_EQ(outcome.err, "Error: Illegal seek (os error 29)\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.exit.status, 1);
}

TEST(Driver, RefusesAWindowThatDoesNotFitIn32Bits) {
  TempDir dir;
  // The file is never opened: the geometry is refused first.
  const Outcome outcome =
      run({.argv = pixrelay_argv(window_args("65536", "65536", "1", dir.file("absent")))});
  EXPECT_EQ(outcome.err, "Error: Framebuffer size 65536 x 65536 x 1 does not fit in 32 bits\n");
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));

  // 65536 x 65535 x 1 fits; the same factors times 2 do not, even though the first product fits.
  const Outcome doubled =
      run({.argv = pixrelay_argv(window_args("65535", "65536", "2", dir.file("absent")))});
  EXPECT_EQ(doubled.err, "Error: Framebuffer size 65535 x 65536 x 2 does not fit in 32 bits\n");
  const Outcome fits =
      run({.argv = pixrelay_argv(window_args("65535", "65536", "1", dir.file("absent")))});
  EXPECT_EQ(fits.err, "Error: No such file or directory (os error 2)\n");
}

TEST(Driver, AZeroFactorIsAnEmptyWindowNotAnOverflow) {
  TempDir dir;
  const Outcome outcome = run(
      {.argv = pixrelay_argv(window_args("4294967295", "4294967295", "0", dir.file("absent")))});
  EXPECT_EQ(outcome.err, "Error: No such file or directory (os error 2)\n");
}

TEST(Driver, ClosedStandardOutputIsReopenedOnDevNull) {
  TempDir dir;
  const std::string file = dir.write("fb", std::string(3000, 'x'));
  // A window longer than the file: the stream ends by itself, written into /dev/null.
  const Outcome finite =
      run({.argv = pixrelay_argv(window_args("1", "4000", "1", file)), .out = Stream::closed()});
  EXPECT_EQ(finite.err, "");
  EXPECT_EQ(finite.exit, (Exit{.exited = true, .status = 0}));

  // A window the file holds: the program keeps streaming into /dev/null.
  Child endless(
      Command{.argv = pixrelay_argv(window_args("1", "3000", "1", file)), .out = Stream::closed()});
  EXPECT_EQ(endless.wait_for(std::chrono::milliseconds(500)), std::nullopt)
      << "ended although its output never refuses bytes";
}

TEST(Driver, AllStandardStreamsClosedAtStartDoNotCrash) {
  TempDir dir;
  // With all three standard descriptors closed the report has nowhere to go, but the program
  // must still run its course and end with its status, not a signal.
  const Outcome outcome =
      run({.argv = pixrelay_argv(window_args("2", "2", "1", dir.file("absent"))),
           .in = Stream::closed(),
           .out = Stream::closed(),
           .err = Stream::closed()});
  EXPECT_EQ(outcome.exit, (Exit{.exited = true, .status = 1}));
}

}  // namespace
}  // namespace pixrelay::testing
