// Judging the tablet's once-a-second reports: its clock against the arrival time (over ssh), or
// the queued bytes at the stream's rate (over --tcp).
#include "tablet/lateness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace pixrelay::view {
namespace {

using std::chrono::milliseconds;

TEST(Lateness, ReportLinesAreReadStrictly) {
  const auto now = std::chrono::steady_clock::now();
  const std::vector<std::pair<std::string, std::optional<std::pair<double, std::uint64_t>>>> cases{
      {"1234.56 0", std::pair{1234.56, 0}},
      {"7.00 1F40", std::pair{7.0, 8000}},
      {"7.00 1F40 250", std::pair{7.0, 8000}},
      {"7.00 1F40 ", std::nullopt},
      {"7.00 1F40 2x", std::nullopt},
      {"7.00  250", std::nullopt},
      {"7.00", std::nullopt},
      {"7.00 ", std::nullopt},
      {" 1F40", std::nullopt},
      {"7,00 1F40", std::nullopt},
      {"7.00 1G", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [line, expected] : cases) {
    const auto report = parse_lateness_line(line, now);
    ASSERT_EQ(report.has_value(), expected.has_value()) << line;
    if (!report) continue;
    EXPECT_DOUBLE_EQ(report->tablet_seconds, expected->first) << line;
    EXPECT_EQ(report->queued, expected->second) << line;
    EXPECT_EQ(report->held_ms, line.ends_with(" 250") ? 250u : 0u) << line;
  }
}

// The milliseconds the companion held pixrelay for the link, one report after another.
TEST(LinkPace, SlowWhenHeldAQuarterTwiceInARowAndKeepingUpWhenHardlyHeldTwice) {
  struct Case {
    std::vector<std::uint64_t> held;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{0, 0, 0}, {}},
      {{300, 0, 300, 0}, {}},  // a burst now and then
      {{251, 251}, {"slow"}},
      {{250, 250}, {}},
      {{600, 900, 900, 40, 60, 40, 49}, {"slow", "keeping up"}},
      {{900, 900, 160, 151, 149, 60, 20}, {"slow", "keeping up"}},  // moments' waits now and then
      {{900, 900, 149, 151, 149, 160}, {"slow"}},
  };
  for (const Case& c : cases) {
    LinkPace pace;
    std::vector<std::string> said;
    for (const std::uint64_t held : c.held) {
      if (const auto change = pace.add(held)) said.push_back(*change ? "slow" : "keeping up");
    }
    EXPECT_EQ(said, c.said) << ::testing::PrintToString(c.held);
  }
}

// Reports sent once a second whose arrival is `late_ms` behind the first's, one after another:
// the changes they make.
std::vector<std::string> changes_by_clock(const std::vector<int>& late_ms) {
  Lateness lateness;
  const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(100));
  std::vector<std::string> said;
  for (std::size_t i = 0; i < late_ms.size(); ++i) {
    const LatenessReport report{
        .tablet_seconds = 50.0 + static_cast<double>(i),  // the tablet's clock: any offset
        .queued = 0,
        .arrived = start + std::chrono::seconds(i) + milliseconds(late_ms[i])};
    if (const auto change = lateness.add(report, {}, true)) {
      said.push_back(change->behind ? "behind " + std::to_string(std::lround(change->seconds * 10))
                                    : "keeping up");
    }
  }
  return said;
}

TEST(Lateness, ByClockAgainstTheSmallestDelaySeen) {
  struct Case {
    std::vector<int> late_ms;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {{0, 10, 5, 20, 0}, {}},                // jitter only
      {{0, 900, 0, 0}, {}},                   // one burst is not a queue
      {{0, 700, 1200, 1500}, {"behind 12"}},  // twice in a row over 0.5 s
      {{0, 700, 1200, 300, 100}, {"behind 12", "keeping up"}},
      {{800, 0, 700, 900}, {"behind 9"}},        // the smallest delay came later
      {{0, 600, 700, 400, 300}, {"behind 7"}}};  // not yet under 0.25 s
  for (const Case& c : cases) {
    EXPECT_EQ(changes_by_clock(c.late_ms), c.said) << ::testing::PrintToString(c.late_ms);
  }
}

TEST(Lateness, OverTcpByTheQueueAtTheStreamsRate) {
  Lateness lateness;
  // 100 kB a pass at 10 passes a second: 1 MB a second.
  const StreamFigures figures{.passes_per_second = 10, .kilobytes_per_pass = 100};
  const auto at = std::chrono::steady_clock::now();
  const auto add = [&](std::uint64_t queued) {
    return lateness.add({.tablet_seconds = 0, .queued = queued, .arrived = at}, figures, false);
  };
  EXPECT_FALSE(add(400'000));  // 0.4 s
  EXPECT_FALSE(add(800'000));  // 0.8 s, once
  const auto behind = add(900'000);
  ASSERT_TRUE(behind);
  EXPECT_TRUE(behind->behind);
  EXPECT_DOUBLE_EQ(behind->seconds, 0.9);
  EXPECT_EQ(behind->queued, 900'000u);
  EXPECT_FALSE(add(300'000));
  const auto caught_up = add(100'000);
  ASSERT_TRUE(caught_up);
  EXPECT_FALSE(caught_up->behind);
  // No rate yet: nothing can be judged.
  Lateness fresh;
  EXPECT_FALSE(fresh.add({.queued = 10'000'000, .arrived = at}, {}, false));
}

}  // namespace
}  // namespace pixrelay::view
