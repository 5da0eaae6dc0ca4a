/*
 * Checks a reader that loops over a window of a file, against real files in a temporary directory.
 * Most tests write a file, open a window of some start and length through open_window, and then
 * compare what successive read_once calls deliver. The relayer keeps its position between calls,
 * so the order of the reads in a test is part of what it checks. The last tests cover failures: a
 * read that fails, and opens that fail.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source/source.h"
#include "support/temp_dir.h"

namespace pixrelay::source {
namespace {

using testing::TempDir;

PixRelayer open_window(const std::string& path, std::uint32_t start, std::uint32_t length) {
  // The start offset travels in the source, the window length separately. A failed open is
  // recorded with its text before value() is called on a result that holds none.
  auto relayer = open_pix_relayer(FramebufferSource{path, start}, length);
  if (!relayer) ADD_FAILURE() << relayer.error().top();
  return std::move(relayer).value();
}

// Reads once with a buffer of `size` and returns the bytes delivered.
std::string read_once(PixRelayer& relayer, std::size_t size) {
  std::vector<std::uint8_t> buffer(size, '#');
  const auto got = relayer.read(buffer);
  if (!got) {
    ADD_FAILURE() << got.error().text();
    return "<error>";
  }
  // Cut to the returned count, so a count of 0 comes back as "" and the '#' filler stays out of
  // the comparison.
  return std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
}

TEST(PixRelayer, AWindowTheFileHoldsExactlyLoopsWithoutEnd) {
  TempDir dir;
  const auto path = dir.write("fb", "0123456789");
  PixRelayer relayer = open_window(path, 0, 10);
  std::string delivered;
  // Three calls make one pass of 10 bytes, so 12 calls give four passes, 40 bytes.
  for (int call = 0; call < 12; ++call) {
    const std::string piece = read_once(relayer, 4);
    ASSERT_FALSE(piece.empty()) << "a 0 count at call " << call;
    delivered += piece;
  }
  // Calls never cross a pass boundary: 4 + 4 + 2 per pass.
  EXPECT_EQ(delivered, "0123456789012345678901234567890123456789");
}

TEST(PixRelayer, AWindowInsideTheFileStartsAtItsOffset) {
  TempDir dir;
  const auto path = dir.write("fb", "abcdefghij");
  PixRelayer relayer = open_window(path, 2, 5);
  EXPECT_EQ(read_once(relayer, 100), "cdefg");
  // The read before this one ended the pass, so this one starts again at file offset 2. Of the 5
  // window bytes 3 go out here, and the next call gets the remaining 2 although it asks for 3.
  EXPECT_EQ(read_once(relayer, 3), "cde");
  EXPECT_EQ(read_once(relayer, 3), "fg");
  EXPECT_EQ(read_once(relayer, 100), "cdefg");
}

TEST(PixRelayer, ABufferLongerThanThePassRestIsFilledOnlyToThePassEnd) {
  TempDir dir;
  const auto path = dir.write("fb", "0123456789");
  PixRelayer relayer = open_window(path, 0, 10);
  EXPECT_EQ(read_once(relayer, 7), "0123456");
  std::vector<std::uint8_t> buffer(7, '#');
  ASSERT_EQ(relayer.read(buffer).value(), 3u);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "789####");  // the rest is left alone
  EXPECT_EQ(relayer.position(), 0u);                                // wrapped eagerly
  EXPECT_EQ(read_once(relayer, 7), "0123456");
}

TEST(PixRelayer, ABufferExactlyAsLongAsThePassRestWrapsInTheSameCall) {
  TempDir dir;
  const auto path = dir.write("fb", "0123456789");
  PixRelayer relayer = open_window(path, 0, 10);
  EXPECT_EQ(read_once(relayer, 5), "01234");
  EXPECT_EQ(read_once(relayer, 5), "56789");
  EXPECT_EQ(relayer.position(), 0u);
}

TEST(PixRelayer, AShortFileDeliversWhatItHasThenZero) {
  TempDir dir;
  const auto path = dir.write("fb", "012345");
  PixRelayer relayer = open_window(path, 0, 10);
  EXPECT_EQ(read_once(relayer, 100), "012345");
  EXPECT_EQ(read_once(relayer, 100), "");
  // The position wraps at the window's end (10), not at the file's end (6). It therefore stays at
  // 6, and further reads keep finding the end of the file.
  EXPECT_EQ(relayer.position(), 6u);
  EXPECT_EQ(read_once(relayer, 100), "");  // and 0 again
}

TEST(PixRelayer, EmptyWindowAndEmptyBufferGiveZero) {
  TempDir dir;
  const auto path = dir.write("fb", "0123456789");
  PixRelayer empty_window = open_window(path, 0, 0);
  EXPECT_EQ(read_once(empty_window, 10), "");
  EXPECT_EQ(read_once(empty_window, 10), "");
  PixRelayer relayer = open_window(path, 0, 10);
  // An empty buffer must not move the position: the next read still starts with "0".
  EXPECT_EQ(read_once(relayer, 0), "");
  EXPECT_EQ(read_once(relayer, 3), "012");
}

TEST(PixRelayer, EveryPassIsReadAfresh) {
  TempDir dir;
  const auto path = dir.write("fb", "aaaa");
  PixRelayer relayer = open_window(path, 0, 4);
  EXPECT_EQ(read_once(relayer, 4), "aaaa");
  // The new content has to appear in the second pass, so bytes of an earlier pass may not be kept
  // and replayed.
  dir.write("fb", "bbbb");
  EXPECT_EQ(read_once(relayer, 4), "bbbb");
}

TEST(PixRelayer, OffsetsInTheUpperHalfOf32BitsStayPositive) {
  TempDir dir;
  const std::string path = dir.file("sparse");
  // 2147483652, just above the largest signed 32-bit value: an offset that went through a signed
  // 32-bit type would turn negative. Writing 8 bytes there leaves a hole before them, which reads
  // as zeros, so a wrong offset would not deliver the text.
  const std::uint32_t start = 0x80000004u;
  {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "PIXRELAY", 8, static_cast<off_t>(start)), 8);
    ::close(fd);
  }
  PixRelayer relayer = open_window(path, start, 8);
  EXPECT_EQ(read_once(relayer, 100), "PIXRELAY");
  EXPECT_EQ(read_once(relayer, 100), "PIXRELAY");
}

TEST(PixRelayer, AFailedReadIsReturnedAndLeavesThePosition) {
  TempDir dir;
  // A directory opens and seeks, but every read fails.
  PixRelayer relayer = open_window(dir.path(), 0, 10);
  std::vector<std::uint8_t> buffer(4);
  const auto got = relayer.read(buffer);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, EISDIR);
  EXPECT_EQ(relayer.position(), 0u);
}

TEST(OpenPixRelayer, FailsWithTheSystemErrorAlone) {
  TempDir dir;
  const auto missing = open_pix_relayer(FramebufferSource{dir.file("absent"), 0}, 10);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().links(),
            std::vector<std::string>{"No such file or directory (os error 2)"});

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // The path reopens the pipe's read end, and a pipe cannot seek. The start is 0 here, so the open
  // has to seek even for a window at the file's beginning. Both ends stay open until afterwards,
  // because opening a pipe for reading can block while it has no writer.
  const auto pipe =
      open_pix_relayer(FramebufferSource{"/proc/self/fd/" + std::to_string(pipe_ends[0]), 0}, 10);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().links(), std::vector<std::string>{"Illegal seek (os error 29)"});
}

}  // namespace
}  // namespace pixrelay::source
