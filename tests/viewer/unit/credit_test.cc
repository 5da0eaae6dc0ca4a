// The viewer's grants to the relay: when they go out and how large a window they give.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tablet/credit.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

class Credit : public ::testing::Test {
 protected:
  Credit() {
    EXPECT_EQ(::pipe(ends_), 0);
    ::fcntl(ends_[0], F_SETFL, O_NONBLOCK);
  }
  ~Credit() override {
    ::close(ends_[0]);
    ::close(ends_[1]);
  }
  // The lines written since the last call.
  std::string written() {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(ends_[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    return text;
  }
  int ends_[2];
};

TEST_F(Credit, GrantsWhatWasReceivedPlusAWindowOfTheLinksRate) {
  StreamCredit credit(ends_[1]);
  const auto start = StreamCredit::Clock::now();
  EXPECT_EQ(written(), "65536\n") << "the first grant, before anything is read";
  // Less than 16 KiB within 20 ms: no grant; at 16 KiB, one.
  credit.received(10'000, start + 1ms);
  EXPECT_EQ(written(), "");
  credit.received(6'384, start + 2ms);
  EXPECT_EQ(written(), "81920\n");
  // A little after 20 ms, whatever the count.
  credit.received(1, start + 23ms);
  EXPECT_EQ(written(), "81921\n");
  // A link that carries 1.5 MB/s for a second, read 15,000 bytes every 10 ms: the window
  // becomes about 50 ms of it, 75,000 bytes, once the second is full.
  std::uint64_t received = 16'385;
  auto at = start + 23ms;
  for (int i = 0; i < 200; ++i) {
    at += 10ms;
    credit.received(15'000, at);
    received += 15'000;
  }
  (void)written();
  at += 20ms;
  credit.received(30'000, at);
  received += 30'000;
  const std::string last = written();
  ASSERT_FALSE(last.empty());
  const std::uint64_t window = std::stoull(last) - received;
  EXPECT_GE(window, 74'000u);
  EXPECT_LE(window, 76'000u);
  // A fast link (100 MB/s) gets a window of 5 MB, far above the least.
  for (int i = 0; i < 200; ++i) {
    at += 10ms;
    credit.received(1'000'000, at);
    received += 1'000'000;
    (void)written();
  }
  at += 10ms;
  credit.received(1'000'000, at);
  received += 1'000'000;
  EXPECT_NEAR(static_cast<double>(std::stoull(written()) - received), 5e6, 1e5);
}

TEST_F(Credit, AFullPipeDropsAGrantAndTheNextCarriesTheNewerTotal) {
  ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  StreamCredit credit(ends_[1]);
  const std::string filler(4096 - 6, 'x');  // the first grant's 6 bytes and this fill the pipe
  ASSERT_EQ(::write(ends_[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  const auto start = StreamCredit::Clock::now();
  credit.received(20'000, start + 1ms);
  EXPECT_EQ(credit.granted(), 65'536u) << "a grant that could not be written counts as one";
  EXPECT_EQ(written(), "65536\n" + filler);
  credit.received(20'000, start + 2ms);
  EXPECT_EQ(written(), std::to_string(40'000 + 65'536) + "\n");
}

}  // namespace
}  // namespace pixrelay::view
