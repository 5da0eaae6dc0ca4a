// What the viewer says of a stream from the tablet's once-a-second reports: who sets the pace
// (the link, or the viewer itself), and how late the picture is over ssh and over --tcp.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exchange.h"
#include "tablet/watches.h"

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

struct Watched {
  explicit Watched(bool tcp)
      : watch(
            tcp, exchange, [this](const std::string& text) { said.push_back(text); },
            [this] { ++behind; }) {
    // 50 kB a pass at 20 passes a second: 1 MB a second.
    exchange.update_figures({.passes_per_second = 20, .kilobytes_per_pass = 50});
  }
  /// One report, a second after the one before, `late` behind the tablet's clock, while the
  /// viewer waited `waited` for the stream's bytes.
  void report(std::uint64_t held_ms, Clock::duration waited, std::uint64_t queued = 0,
              Clock::duration late = 0s) {
    watch.waited(waited);
    ++second;
    watch.add({.tablet_seconds = static_cast<double>(second),
               .queued = queued,
               .arrived = Clock::time_point(std::chrono::seconds(1000 + second) + late),
               .held_ms = held_ms});
  }
  PictureExchange exchange;
  std::vector<std::string> said;
  int behind = 0;
  int second = 0;
  QueueWatch watch;
};

// The tablet held for most of each second: the link's doing while the viewer waited for the
// bytes, the viewer's own while it did not (it read them late, and found them there).
TEST(QueueWatch, HeldOnTheTabletIsTheLinksOnlyWhileTheViewerWaits) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, Clock::duration>> seconds;  // held, waited
    std::vector<std::string> said;
  };
  const std::string slow =
      "falling behind: the link is slow, carrying about 1.0 MB/s, less than the tablet makes: "
      "pixrelay waits on the tablet, so the picture shown is the newest the link can carry";
  const std::vector<Case> cases{
      {"a slow link", {{900, 950ms}, {900, 950ms}}, {slow}},
      {"a slow viewer", {{900, 20ms}, {900, 30ms}, {900, 10ms}, {900, 0ms}}, {}},
      {"the link, then the viewer",
       {{900, 950ms}, {900, 950ms}, {900, 20ms}, {900, 20ms}},
       {slow, "keeping up again"}},
      {"waiting for a tablet that was not held", {{10, 900ms}, {0, 900ms}, {20, 990ms}}, {}},
      {"once is not enough", {{900, 950ms}, {900, 10ms}, {900, 950ms}}, {}},
      // Reports that came bunched after a stall: the wait before them is theirs.
      {"a stall on a slow link",
       {{900, 950ms}, {900, 950ms}, {900, 2900ms}, {900, 0ms}, {900, 0ms}, {900, 950ms}},
       {slow}},
      // A viewer that waited long for a slow tablet, then became the slower itself.
      {"a slow tablet, then a slow viewer",
       {{0, 900ms}, {0, 900ms}, {0, 900ms}, {900, 0ms}, {900, 0ms}, {900, 10ms}},
       {}}};
  for (const Case& c : cases) {
    for (const bool tcp : {false, true}) {
      Watched watched(tcp);
      for (const auto& [held, waited] : c.seconds) watched.report(held, waited);
      EXPECT_EQ(watched.said, c.said) << c.what << (tcp ? ", over --tcp" : ", over ssh");
    }
  }
}

// Over ssh the reports travel behind the stream in the same connection, so their growing delay
// is the picture's lateness; the ssh connection's own queue is small then (the stream waits on
// the tablet). Over --tcp the reports come by ssh, beside the stream, in time, and pixrelay's
// own socket holds the queue.
TEST(QueueWatch, LatenessIsByTheClockOverSshAndByTheQueueOverTcp) {
  struct Case {
    const char* what;
    bool tcp;
    std::vector<std::pair<std::uint64_t, Clock::duration>> reports;  // queued, late
    std::string said;  // how the first note starts; empty for none
  };
  const std::vector<Case> cases{
      {"ssh, reports later and later",
       false,
       {{1000, 0ms}, {1000, 700ms}, {1000, 1400ms}},
       "falling behind: the picture shows the tablet about 1.4 s late, with 1,000 bytes of the "
       "stream waiting"},
      {"tcp, a queue of two seconds",
       true,
       {{2'000'000, 0ms}, {2'000'000, 0ms}, {2'000'000, 0ms}},
       "falling behind: the picture shows the tablet about 2.0 s late, with 2,000,000 bytes"},
      // Neither is taken for the other: queued bytes the ssh reports do not wait behind, and
      // reports late by the clock over --tcp (the ssh connection is not the stream's).
      {"ssh, queued bytes the reports do not wait behind",
       false,
       {{2'000'000, 0ms}, {2'000'000, 0ms}, {2'000'000, 0ms}},
       ""},
      {"tcp, reports late by the clock", true, {{0, 0ms}, {0, 700ms}, {0, 1400ms}}, ""}};
  for (const Case& c : cases) {
    Watched watched(c.tcp);
    for (const auto& [queued, late] : c.reports) watched.report(0, 0s, queued, late);
    if (c.said.empty()) {
      EXPECT_EQ(watched.said, std::vector<std::string>{}) << c.what;
      EXPECT_EQ(watched.behind, 0) << c.what;
      continue;
    }
    if (watched.said.size() != 1) {
      ADD_FAILURE() << c.what << ": " << ::testing::PrintToString(watched.said);
      continue;
    }
    EXPECT_TRUE(watched.said[0].starts_with(c.said)) << c.what << ": " << watched.said[0];
    EXPECT_EQ(watched.behind, 1) << c.what;
    // And once the queue or the delay is gone, it keeps up again.
    watched.report(0, 0s, 0, 0ms);
    EXPECT_EQ(watched.said.back(), "keeping up again") << c.what;
  }
}

}  // namespace
}  // namespace pixrelay::view
