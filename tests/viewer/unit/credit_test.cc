// The viewer's grants to the relay: when they go out and how large a window they give.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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

// Any time will do: the credit is told the time of each read.
const StreamCredit::Clock::time_point START(std::chrono::hours(1));

TEST_F(Credit, GrantsWhatWasReceivedPlusAWindowOfTheLinksRate) {
  const auto start = START;
  StreamCredit credit(ends_[1], start);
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
  // Two seconds of `bytes` every 10 ms, the grants read as they go.
  const auto carry = [&](std::size_t bytes) {
    for (int i = 0; i < 200; ++i) {
      at += 10ms;
      credit.received(bytes, at);
      received += bytes;
      (void)written();
    }
  };
  carry(15'000);
  at += 20ms;
  credit.received(30'000, at);
  received += 30'000;
  const std::string last = written();
  ASSERT_FALSE(last.empty());
  const std::uint64_t window = std::stoull(last) - received;
  EXPECT_GE(window, 74'000u);
  EXPECT_LE(window, 76'000u);
  // A fast link (100 MB/s) gets a window of 5 MB, far above the least.
  carry(1'000'000);
  at += 10ms;
  credit.received(1'000'000, at);
  received += 1'000'000;
  EXPECT_NEAR(static_cast<double>(std::stoull(written()) - received), 5e6, 1e5);
}

TEST_F(Credit, AFullPipeDropsAGrantAndTheNextCarriesTheNewerTotal) {
  ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);
  const auto start = START;
  StreamCredit credit(ends_[1], start);
  const std::string filler(4096 - 6, 'x');  // the first grant's 6 bytes and this fill the pipe
  ASSERT_EQ(::write(ends_[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
  credit.received(20'000, start + 1ms);
  EXPECT_EQ(credit.granted(), 65'536u) << "a grant that could not be written counts as one";
  EXPECT_EQ(written(), "65536\n" + filler);
  credit.received(20'000, start + 2ms);
  EXPECT_EQ(written(), std::to_string(40'000 + 65'536) + "\n");
}

// What is taken for the link's round trip: the stream stood at exactly a grant's total and its
// next bytes came `trip` after the grant that let them go, having been waited for `waited`.
TEST_F(Credit, ARoundTripIsTheLeastOfTwoMeasuresOrMore) {
  struct Trip {
    std::chrono::milliseconds after;  // since the trip before
    std::chrono::milliseconds trip, waited;
  };
  struct Case {
    const char* what;
    std::vector<Trip> trips;
    std::chrono::milliseconds taken;
  };
  const std::vector<Case> cases{
      {"one alone may be a stall", {{1s, 100ms, 100ms}}, 0ms},
      {"the least of two", {{1s, 120ms, 120ms}, {1s, 100ms, 90ms}}, 100ms},
      {"the least of the latest eight",
       {{1s, 50ms, 50ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 200ms, 200ms},
        {1s, 210ms, 210ms}},
       200ms},
      {"a short wait is a queue, not a trip", {{1s, 100ms, 100ms}, {1s, 100ms, 40ms}}, 0ms},
      {"longer than a second is no trip", {{1s, 1500ms, 1500ms}, {1s, 1500ms, 1500ms}}, 0ms},
      {"kept however long ago", {{1s, 100ms, 100ms}, {30s, 100ms, 100ms}}, 100ms}};
  for (const Case& c : cases) {
    StreamCredit credit(ends_[1], START);
    std::uint64_t received = 0;
    auto at = START;
    for (const Trip& trip : c.trips) {
      // Everything granted arrives (a grant goes out with it) ...
      at += trip.after;
      const std::uint64_t up_to_grant = credit.granted() - received;
      credit.received(up_to_grant, at);
      received += up_to_grant;
      // ... and the next bytes come after the round trip.
      at += trip.trip;
      credit.received(1'000, at, trip.waited);
      received += 1'000;
      (void)written();
    }
    EXPECT_EQ(credit.round_trip(), c.taken) << c.what;
  }
}

// A link in steps of a millisecond: the relay on the tablet sends whatever it may at once
// (pixrelay is never the slower), the link carries `per_ms` bytes a millisecond from its queue
// and takes `one_way` each way, and the viewer reads whatever has arrived each millisecond, but
// for a pause of `pause_ms` after every `pass` bytes (a pass's end).
struct Link {
  std::uint64_t per_ms;
  int one_way;  // ms
  std::uint64_t pass = 0;
  int pause_ms = 0;
};
struct Carried {
  double bytes_per_second = 0;  // over the last half of the run
  double most_queued_ms = 0;    // the longest the link's queue held a byte, then
  std::chrono::milliseconds round_trip{};
};

Carried carry(const Link& link, int seconds, const int (&grants)[2]) {
  const auto start = START;
  StreamCredit credit(grants[1], start);
  const int steps = seconds * 1000;
  std::vector<std::uint64_t> arriving(static_cast<std::size_t>(steps + link.one_way + 1), 0);
  std::vector<std::uint64_t> granted_at(static_cast<std::size_t>(steps + link.one_way + 1), 0);
  std::uint64_t granted = 0, sent = 0, queued = 0, received = 0, received_half = 0;
  std::uint64_t waiting = 0, in_pass = 0;  // arrived and not read; of the pass
  int last_read = 0, busy_until = 0;
  std::string words;
  Carried carried;
  for (int ms = 0; ms < steps; ++ms) {
    const auto step = static_cast<std::size_t>(ms);
    granted = std::max(granted, granted_at[step]);
    queued += granted - sent;
    sent = granted;
    const std::uint64_t out = std::min(queued, link.per_ms);
    queued -= out;
    arriving[step + static_cast<std::size_t>(link.one_way)] += out;
    if (ms >= steps / 2) {
      carried.most_queued_ms = std::max(
          carried.most_queued_ms, static_cast<double>(queued) / static_cast<double>(link.per_ms));
    }
    waiting += arriving[step];
    if (waiting > 0 && ms >= busy_until) {
      // It waited from when it was last free until now, when the bytes were there.
      const int free_since = std::max(last_read, busy_until);
      credit.received(waiting, start + std::chrono::milliseconds(ms),
                      std::chrono::milliseconds(ms - free_since));
      received += waiting;
      in_pass += waiting;
      waiting = 0;
      last_read = ms;
      if (link.pass > 0 && in_pass >= link.pass) {
        in_pass %= link.pass;
        busy_until = ms + link.pause_ms;
      }
    }
    if (ms == steps / 2) received_half = received;
    char buffer[4096];
    for (ssize_t got; (got = ::read(grants[0], buffer, sizeof buffer)) > 0;) {
      words.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t end; (end = words.find('\n')) != std::string::npos; words.erase(0, end + 1)) {
      auto& at = granted_at[step + static_cast<std::size_t>(link.one_way)];
      at = std::max<std::uint64_t>(at, std::stoull(words.substr(0, end)));
    }
  }
  carried.bytes_per_second =
      static_cast<double>(received - received_half) / (static_cast<double>(seconds) / 2);
  carried.round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(credit.round_trip());
  return carried;
}

// The window follows the link: a far tablet's round trip is learned from the stream stopping at
// a grant, so a long link carries what it can, even with the viewer pausing at each pass's end;
// a slow link, near or far, is not taken for a longer one, so its queue, ahead of the pen's
// reports, stays near the window's time.
TEST_F(Credit, AWindowForTheLinksRoundTripAndNoMoreQueueOnASlowLink) {
  ::fcntl(ends_[1], F_SETPIPE_SZ, 1 << 20);
  (void)written();
  struct Case {
    const char* what;
    Link link;
    double at_least;  // bytes a second carried
    std::chrono::milliseconds trip_from, trip_to;
    double most_queued_ms;
  };
  // 64 KiB a round trip of 100 ms would be 0.66 MB/s.
  const std::vector<Case> cases{
      {"far", {.per_ms = 10'000, .one_way = 50}, 9e6, 100ms, 103ms, 1e9},
      {"far, the viewer pausing 40 ms at each pass's end",
       {.per_ms = 10'000, .one_way = 50, .pass = 300'000, .pause_ms = 40},
       8e6,
       100ms,
       103ms,
       1e9},
      {"slow and near", {.per_ms = 1'500, .one_way = 1}, 1.49e6, 0ms, 5ms, 60},
      {"slow and far", {.per_ms = 1'500, .one_way = 50}, 1.49e6, 100ms, 103ms, 60},
      {"fast and near", {.per_ms = 100'000, .one_way = 1}, 99e6, 0ms, 5ms, 1e9}};
  for (const Case& c : cases) {
    const Carried carried = carry(c.link, 20, ends_);
    EXPECT_GE(carried.bytes_per_second, c.at_least) << c.what;
    EXPECT_GE(carried.round_trip, c.trip_from) << c.what;
    EXPECT_LE(carried.round_trip, c.trip_to) << c.what;
    EXPECT_LE(carried.most_queued_ms, c.most_queued_ms) << c.what;
  }
}

}  // namespace
}  // namespace pixrelay::view
