// The standard-output line buffer, over a stand-in for writev(2) that records what reached the
// descriptor, counts the calls, and can be told to fail, stop short or be interrupted.
#include "sink/line_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sink/sink.h"
#include "stream/stream.h"

namespace pixrelay::sink {
namespace {

// One scripted answer of the fake descriptor: take up to `take` bytes, or fail with `error`.
struct Answer {
  std::size_t take = SIZE_MAX;
  int error = 0;
};
Answer take(std::size_t count) { return {.take = count}; }
Answer fail(int error) { return {.take = 0, .error = error}; }
const Answer ZERO = take(0);

// State of the fake descriptor; one test at a time uses it.
std::deque<Answer> script;
std::string delivered;
int calls = 0;

ssize_t fake_write(int, const iovec* parts, int count) {
  ++calls;
  Answer answer;
  if (!script.empty()) {
    answer = script.front();
    script.pop_front();
  }
  if (answer.error != 0) {
    errno = answer.error;
    return -1;
  }
  std::size_t taken = 0;
  for (int i = 0; i < count && taken < answer.take; ++i) {
    const std::size_t piece = std::min(parts[i].iov_len, answer.take - taken);
    delivered.append(static_cast<const char*>(parts[i].iov_base), piece);
    taken += piece;
  }
  return static_cast<ssize_t>(taken);
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string run_of(std::size_t count, char c = 'x') { return std::string(count, c); }

void reset_fake() {
  script.clear();
  delivered.clear();
  calls = 0;
}

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_fake(); }
  LineWriter writer{7, &fake_write};
};

struct RuleCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<std::string> delivered_after;  // what the descriptor holds after each write
};

const std::vector<RuleCase> RULE_CASES = {
    {"ShortNewlineFreeDataWaits", {"abc"}, {""}},
    {"NewlineSendsBufferThenLinesAndTheTailWaits", {"abc", "de\nfg"}, {"", "abcde\n"}},
    {"TheLastNewlineDecides", {"a\nb\nc"}, {"a\nb\n"}},
    {"DataThatFillsTheBufferExactlyWaits", {run_of(1000), run_of(24, 'y')}, {"", ""}},
    {"OverflowWritesTheBufferOutFirst", {run_of(1000), run_of(25, 'y')}, {"", run_of(1000)}},
    {"ACapacityOfDataBypassesTheBuffer", {"abc", run_of(1024)}, {"", "abc" + run_of(1024)}},
    {"OneByteLessThanCapacityIsBuffered", {run_of(1023)}, {""}},
    {"LongLinesGoOutAndTheirTailWaits",
     {"abc", run_of(1500) + "\n" + run_of(10, 'y')},
     {"", "abc" + run_of(1500) + "\n"}},
    {"ALongTailAfterTheNewlineGoesStraightOut", {"\n" + run_of(1024)}, {"\n" + run_of(1024)}},
    {"SmallLinesJoinABufferedPrefix", {"ab", "c\n", "d"}, {"", "abc\n", "abc\n"}},
};

TEST_F(LineWriterTest, FollowsTheBufferingRulesAndFlushDeliversEverythingOnceInOrder) {
  for (const RuleCase& rule : RULE_CASES) {
    SCOPED_TRACE(rule.name);
    reset_fake();
    LineWriter fresh(7, &fake_write);
    std::string all;
    for (std::size_t i = 0; i < rule.writes.size(); ++i) {
      ASSERT_TRUE(fresh.write_all(bytes(rule.writes[i])));
      all += rule.writes[i];
      EXPECT_EQ(delivered, rule.delivered_after[i]) << "after write " << i;
      EXPECT_EQ(fresh.buffered(), all.size() - delivered.size()) << "after write " << i;
    }
    ASSERT_TRUE(fresh.flush());
    EXPECT_EQ(delivered, all);
    EXPECT_EQ(fresh.buffered(), 0u);
  }
}

struct CallCase {
  const char* name;
  std::vector<Answer> answers;
  std::string data;
  std::string error;  // empty: success
  std::string delivered;
};

const std::vector<CallCase> CALL_CASES = {
    {"PartialWritesContinueWhereTheyStopped", {take(3), take(2)}, "hello\n", "", "hello\n"},
    {"InterruptedWritesAreRepeated", {fail(EINTR), fail(EINTR)}, run_of(1024), "", run_of(1024)},
    {"AWriteOfZeroBytesFails", {take(2), ZERO}, "line\n", "failed to write whole buffer", "li"},
    {"BadDescriptorIsAnError", {fail(EBADF)}, "line\n", "Bad file descriptor (os error 9)", ""},
    {"BrokenPipeIsReturned", {fail(EPIPE)}, run_of(2000), "Broken pipe (os error 32)", ""},
    {"TimedOutWriteIsReturned",
     {take(1), fail(EAGAIN)},
     "ab\n",
     "Resource temporarily unavailable (os error 11)",
     "a"},
};

TEST_F(LineWriterTest, EveryDescriptorWriteLoopsUntilDoneOrFails) {
  for (const CallCase& call : CALL_CASES) {
    SCOPED_TRACE(call.name);
    reset_fake();
    LineWriter fresh(7, &fake_write);
    script.assign(call.answers.begin(), call.answers.end());
    const Result<void> outcome = fresh.write_all(bytes(call.data));
    if (call.error.empty()) {
      EXPECT_TRUE(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().links(), std::vector<std::string>{call.error});
    }
    EXPECT_EQ(delivered, call.delivered);
    EXPECT_TRUE(script.empty()) << "not every scripted answer was used";
  }
}

TEST_F(LineWriterTest, AFailedFlushKeepsTheUnsentBytesForTheNextWrite) {
  ASSERT_TRUE(writer.write_all(bytes("a")));
  script = {take(1), fail(EIO)};
  const Result<void> failed = writer.write_all(bytes("b\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().top(), "Input/output error (os error 5)");
  EXPECT_EQ(delivered, "a");
  EXPECT_EQ(writer.buffered(), 2u);

  // The kept "b\n" is a completed line: it leaves before newline-free data joins the buffer.
  ASSERT_TRUE(writer.write_all(bytes("c")));
  EXPECT_EQ(delivered, "ab\n");
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(delivered, "ab\nc");
}

// The stream's pattern: a size word, then a block's data. The data leaves together with the
// bytes held before it, in one write, without being copied into the buffer.
TEST_F(LineWriterTest, AStreamBlockLeavesWithTheBytesHeldBeforeItInOneWrite) {
  const std::string header(stream::DEFAULT_FRAME_HEADER.begin(),
                           stream::DEFAULT_FRAME_HEADER.end());
  const std::string word = "\x10\x00\x01\x00";
  const std::string lines = run_of(3000) + "\n" + run_of(100, 'y') + "\n";
  const std::string newline_free = run_of(5000, 'z');

  ASSERT_TRUE(writer.write_all(bytes(header)));
  ASSERT_TRUE(writer.write_all(bytes(word)));
  EXPECT_EQ(calls, 0);
  ASSERT_TRUE(writer.write_all(bytes(lines + "tail")));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(delivered, header + word + lines);

  ASSERT_TRUE(writer.write_all(bytes(word)));
  ASSERT_TRUE(writer.write_all(bytes(newline_free)));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(delivered, header + word + lines + "tail" + word + newline_free);
  EXPECT_EQ(writer.buffered(), 0u);
}

struct GatheredFailureCase {
  const char* name;
  std::vector<Answer> answers;
  std::string delivered;
  std::size_t buffered;  // what of the held "abc" stays for a later flush
};

// A gathered write that fails part way: the held bytes that did not go out stay, in order; the
// data's unsent rest is dropped, so what went out plus what is held is a prefix of the input.
TEST_F(LineWriterTest, AGatheredWriteThatFailsKeepsOnlyTheUnsentHeldBytes) {
  const std::string data = run_of(1500) + "\n";
  const std::vector<GatheredFailureCase> cases = {
      {"FailsInsideTheHeldBytes", {take(2), fail(EIO)}, "ab", 1},
      {"FailsInsideTheData", {take(5), fail(EIO)}, "abcxx", 0},
      {"FailsAtOnce", {fail(EIO)}, "", 3},
  };
  for (const GatheredFailureCase& failure : cases) {
    SCOPED_TRACE(failure.name);
    reset_fake();
    LineWriter fresh(7, &fake_write);
    ASSERT_TRUE(fresh.write_all(bytes("abc")));
    script.assign(failure.answers.begin(), failure.answers.end());
    const Result<void> outcome = fresh.write_all(bytes(data));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().top(), "Input/output error (os error 5)");
    EXPECT_EQ(delivered, failure.delivered);
    ASSERT_EQ(fresh.buffered(), failure.buffered);
    ASSERT_TRUE(fresh.flush());
    EXPECT_EQ(delivered, failure.delivered + std::string("abc").substr(3 - failure.buffered));
  }
}

TEST(LineWriterOnARealDescriptor, ReadOnlyDescriptorFailsInsteadOfDroppingTheBytes) {
  const int read_only = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  LineWriter writer(read_only);
  const Result<void> outcome = writer.write_all(bytes("frame\n"));
  ::close(read_only);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().top(), "Bad file descriptor (os error 9)");
}

// The process-wide standard output: bytes the sink leaves in the buffer come out at exit, but
// only once the sink has released the lock; before that the flush says it wrote nothing.
TEST(StandardOutputSink, BufferedBytesLeaveAtExitOnlyAfterRelease) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);

  auto read_pipe = [&] {
    char buffer[64];
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  };
  std::string while_locked, after_release;
  {
    auto sink = open_output_sink(std::nullopt);
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write_all(bytes("\x04\x22\x4d\x18")));
    const Result<void> locked = flush_stdout_at_exit();
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().links(),
              std::vector<std::string>{"standard output is still locked by its sink"});
    while_locked = read_pipe();
  }
  ASSERT_TRUE(flush_stdout_at_exit());
  after_release = read_pipe();

  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  EXPECT_EQ(while_locked, "");
  EXPECT_EQ(after_release, "\x04\x22\x4d\x18");
}

}  // namespace
}  // namespace pixrelay::sink
