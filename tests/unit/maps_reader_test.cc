#include <fcntl.h>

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

TEST(LineReader, AFailedReadIsAnElementAndReadingGoesOn) {
  TempDir dir;
  // A directory opens for reading but every read of it fails.
  LineReader reader(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
  for (int i = 0; i < 2; ++i) {
    auto element = reader.next();
    ASSERT_TRUE(element.has_value());
    ASSERT_FALSE(element->has_value());
    EXPECT_EQ(element->error().kind, LineError::Kind::ReadFailed);
    EXPECT_EQ(element->error().error.top(), "Is a directory (os error 21)");
  }
}

}  // namespace
}  // namespace pixrelay::source
