#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "source/maps_reader.h"
#include "support/temp_dir.h"

namespace pixrelay::source {
namespace {

using pixrelay::testing::TempDir;

// Every element of `contents`, a read error written as "!" and its message.
std::vector<std::string> elements(const std::string& contents) {
  TempDir dir;
  const std::string path = dir.write("lines", contents);
  LineReader reader(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  std::vector<std::string> out;
  while (auto element = reader.next()) {
    out.push_back(*element ? **element : "!" + element->error().error.top());
  }
  return out;
}

TEST(LineReader, SplitsLinesTheWayTheLocatorReadsThem) {
  const std::string bad = "!stream did not contain valid UTF-8";
  EXPECT_EQ(elements(""), std::vector<std::string>{});
  EXPECT_EQ(elements("\n\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(elements("a\r\nb\nlast"), (std::vector<std::string>{"a", "b", "last"}));
  // A carriage return goes only when a line feed follows it.
  EXPECT_EQ(elements("a\r\r\nb\r"), (std::vector<std::string>{"a\r", "b\r"}));
  // A line that is not UTF-8 is consumed whole and reading goes on after it.
  EXPECT_EQ(elements("x\n\xFF\xFE tail\ny\n\xC3"), (std::vector<std::string>{"x", bad, "y", bad}));
}

TEST(LineReader, JoinsLinesAcrossBufferRefills) {
  const std::size_t size = LineReader::BUFFER_SIZE;
  const std::string long_line(2 * size + 17, 'L');
  const std::string edge(size - 1, 'E');  // its line feed is the buffer's last byte
  // A two-byte character split by a buffer refill is still one valid character: its first
  // byte is the last one of a full buffer (a plain file fills every read).
  const std::size_t split_start = edge.size() + 1 + long_line.size() + 1;
  const std::size_t boundary = (split_start / size + 2) * size;
  const std::string split = std::string(boundary - 1 - split_start, 's') + "\xC3\xA9";
  const std::vector<std::string> read =
      elements(edge + "\n" + long_line + "\n" + split + "\r\nend");
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0], edge);
  EXPECT_EQ(read[1], long_line);
  EXPECT_EQ(read[2], split);
  EXPECT_EQ(read[3], "end");
}

TEST(LineReader, AFailedReadIsTheLastElement) {
  TempDir dir;
  // A directory opens for reading but every read of it fails: the reader must not yield that
  // error for ever.
  LineReader reader(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
  auto element = reader.next();
  ASSERT_TRUE(element.has_value());
  ASSERT_FALSE(element->has_value());
  EXPECT_EQ(element->error().kind, LineError::Kind::ReadFailed);
  EXPECT_EQ(element->error().error.top(), "Is a directory (os error 21)");
  EXPECT_FALSE(reader.next().has_value());
}

// A stand-in for read(2) that plays a script: each answer delivers its bytes (at most what is
// asked for; the rest stays for the next call) or fails with its error. An empty script is the
// end of the file. One test at a time uses it.
struct ReadAnswer {
  std::string bytes;
  int error = 0;
};
std::deque<ReadAnswer> read_script;

ssize_t scripted_read(int, void* buffer, std::size_t count) {
  if (read_script.empty()) return 0;
  ReadAnswer& answer = read_script.front();
  if (answer.error != 0) {
    errno = answer.error;
    read_script.pop_front();
    return -1;
  }
  const std::size_t taken = std::min(count, answer.bytes.size());
  std::memcpy(buffer, answer.bytes.data(), taken);
  answer.bytes.erase(0, taken);
  if (answer.bytes.empty()) read_script.pop_front();
  return static_cast<ssize_t>(taken);
}

ReadAnswer failure(int error) { return {.error = error}; }

struct SelectCase {
  const char* name;
  std::vector<ReadAnswer> reads;
  std::vector<std::string> outcome;  // the line, or the failure's chain
  std::size_t reads_left;            // answers never asked for
};

TEST(SelectFramebufferLine, ReadsUpToTheLineAfterTheDeviceLine) {
  const std::string failed = "Error reading file /proc/7/maps";
  const std::string io_error = "Input/output error (os error 5)";
  const SelectCase cases[] = {
      {"InterruptedReadsAreRepeated",
       {{"1000-2000 /dev"}, failure(EINTR), {"/fb0\n"}, failure(EINTR), {"5000-6000\n"}},
       {"5000-6000"},
       0},
      // A failed read before the device line fails the search: what follows it cannot be
      // trusted to be the line after the device's.
      {"AFailedReadBeforeTheDeviceLine",
       {{"1000-2000 r-xp\n"}, failure(EIO), {"3000-4000 /dev/fb0\n5000-6000\n"}},
       {failed, io_error},
       1},
      {"AFailedReadInsideTheDeviceLine",
       {{"1000-2000 /dev"}, failure(EIO), {"/fb0\n5000-6000\n"}},
       {failed, io_error},
       1},
      {"AFailedReadAfterTheDeviceLine",
       {{"1000-2000 /dev/fb0\n"}, failure(EIO), {"5000-6000\n"}},
       {failed, io_error},
       1},
      {"NothingIsReadAfterTheResultLine",
       {{"1000-2000 /dev/fb0\n5000-6000\n"}, {"7000-8000\n"}},
       {"5000-6000"},
       1},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    read_script.assign(c.reads.begin(), c.reads.end());
    const auto selected =
        select_framebuffer_line(LineReader(UniqueFd(), &scripted_read), "/proc/7/maps");
    EXPECT_EQ(selected ? std::vector<std::string>{*selected} : selected.error().links(), c.outcome);
    EXPECT_EQ(read_script.size(), c.reads_left);
  }
}

}  // namespace
}  // namespace pixrelay::source
