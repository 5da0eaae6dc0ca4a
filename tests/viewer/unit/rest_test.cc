// When the tablet rests and wakes: the plan over a timeline of pen reports, keys and passes.
#include "tablet/rest.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

struct Moment {
  std::chrono::milliseconds at;  // since the start
  bool active = false;           // a pen or touch report or a key just before `at`
  std::uint64_t passes = 0;      // passes decoded by `at`
  RestStep expected = RestStep::none;
  bool resting = false;       // the title says so after the step
  bool drained = true;        // pixrelay stopped and the stream has been silent a moment
  std::uint64_t changes = 0;  // changes of the resting picture's sample said by `at`
};

struct RestCase {
  const char* name;
  RestSettings settings;
  std::vector<Moment> timeline;
  // The case's name in test names and failures, not its bytes.
  friend void PrintTo(const RestCase& c, std::ostream* out) { *out << c.name; }
};

class Resting : public ::testing::TestWithParam<RestCase> {};

const char* text(RestStep step) {
  switch (step) {
    case RestStep::none:
      return "none";
    case RestStep::rest:
      return "rest";
    case RestStep::look:
      return "look";
    case RestStep::wake:
      return "wake";
  }
  return "?";
}

// pixrelay goes on with a block of up to 4 MiB read before the pause and its pipe's 64 KiB:
// the passes those bytes end are old, and so is the one they tear; the next is fresh. Each
// case is the worst place to stop: the old bytes end just past a pass's start.
TEST(Resting, AFreshPassComesAfterTheBlockReadBeforeThePause) {
  constexpr std::uint64_t HELD = (4u << 20) + (64u << 10);
  for (const std::uint64_t pass :
       {std::uint64_t{2'628'288}, std::uint64_t{5'256'576}, std::uint64_t{13'142'784},
        std::uint64_t{4u << 20}, std::uint64_t{(4u << 20) + 1}, std::uint64_t{1u << 20}, HELD,
        HELD - 1}) {
    SCOPED_TRACE(pass);
    // Stopped `into` bytes into a pass, the stream goes on with HELD old bytes: a pass is
    // fresh when it starts at or after their end. Counting the passes completed from there.
    std::uint64_t worst = 0;
    for (const std::uint64_t into : {std::uint64_t{0}, std::uint64_t{1}, pass / 2, pass - 1}) {
      const std::uint64_t old_end = into + HELD;  // from the start of the pass in progress
      const std::uint64_t first_fresh = (old_end + pass - 1) / pass;  // its index
      worst = std::max(worst, first_fresh + 1);
    }
    EXPECT_EQ(passes_for_a_fresh_one(pass), worst);
  }
  EXPECT_EQ(passes_for_a_fresh_one(13'142'784), 3u);  // 4-byte pixels: 3 passes, not 5
  EXPECT_EQ(passes_for_a_fresh_one(5'256'576), 3u);
  EXPECT_EQ(passes_for_a_fresh_one(2'628'288), 4u);
}

TEST_P(Resting, FollowsThePenThePassesAndTheClock) {
  const RestCase& c = GetParam();
  const auto start = Clock::time_point() + 1000h;
  RestPlan plan(c.settings, start);
  auto active = start;
  for (const Moment& moment : c.timeline) {
    const auto now = start + moment.at;
    if (moment.active) active = now - 1ms;
    const RestStep step = plan.step(now, active, moment.passes, moment.drained, moment.changes);
    EXPECT_STREQ(text(step), text(moment.expected)) << "at " << moment.at.count() << " ms";
    EXPECT_EQ(plan.resting(), moment.resting) << "at " << moment.at.count() << " ms";
  }
}

constexpr RestSettings DEFAULTS{};
constexpr RestSettings CHECK_5S{.check = 5'000ms};

INSTANTIATE_TEST_SUITE_P(
    Rest, Resting,
    ::testing::Values(
        RestCase{"rests_after_30_s_renews_and_wakes_on_the_pen",
                 DEFAULTS,
                 {{29'999ms, false, 10, RestStep::none, false},
                  {30'000ms, false, 10, RestStep::rest, true},
                  {30'500ms, false, 10, RestStep::none, true},
                  {31'000ms, false, 10, RestStep::rest, true},  // the lease renewed
                  {31'200ms, true, 10, RestStep::wake, false},
                  {31'300ms, false, 11, RestStep::none, false},
                  {61'198ms, false, 11, RestStep::none, false},
                  {61'199ms, false, 11, RestStep::rest, true}}},
        RestCase{"a_fresh_pass_every_check_then_rest_again",
                 CHECK_5S,
                 {{30'000ms, false, 4, RestStep::rest, true},
                  {34'999ms, false, 4, RestStep::rest, true},
                  {35'000ms, false, 4, RestStep::look, true},
                  {35'100ms, false, 5, RestStep::none, true},  // perhaps torn across the pause
                  {35'200ms, false, 6, RestStep::rest, true},  // read whole after it
                  {40'199ms, false, 6, RestStep::rest, true},
                  {40'200ms, false, 6, RestStep::look, true}}},
        // Passes still arriving from before the pause are not fresh: the look waits for them.
        RestCase{"a_look_waits_for_the_link_to_drain",
                 CHECK_5S,
                 {{30'000ms, false, 4, RestStep::rest, true},
                  {35'000ms, false, 9, RestStep::rest, true, false},
                  {35'100ms, false, 12, RestStep::none, true, false},
                  {35'300ms, false, 12, RestStep::look, true},
                  {35'400ms, false, 13, RestStep::none, true},
                  {35'500ms, false, 14, RestStep::rest, true}}},
        RestCase{"the_pen_during_a_look_wakes",
                 CHECK_5S,
                 {{30'000ms, false, 0, RestStep::rest, true},
                  {35'000ms, false, 0, RestStep::look, true},
                  {35'050ms, true, 0, RestStep::wake, false},
                  {35'100ms, false, 2, RestStep::none, false}}},
        RestCase{"a_look_without_passes_gives_up_after_its_limit",
                 CHECK_5S,
                 {{30'000ms, false, 0, RestStep::rest, true},
                  {35'000ms, false, 0, RestStep::look, true},
                  {44'999ms, false, 1, RestStep::none, true},
                  {45'000ms, false, 1, RestStep::rest, true}}},
        // Once a minute by default.
        RestCase{"a_full_look_once_a_minute",
                 DEFAULTS,
                 {{30'000ms, false, 4, RestStep::rest, true},
                  {89'999ms, false, 4, RestStep::rest, true},
                  {90'000ms, false, 4, RestStep::look, true}}},
        // The sample changed: a look at once (once drained), not at the minute; a change said
        // while awake or looking makes none.
        RestCase{"a_changed_sample_looks_at_once",
                 DEFAULTS,
                 {{20'000ms, false, 4, RestStep::none, false, true, 1},
                  {30'000ms, false, 4, RestStep::rest, true, true, 1},
                  {30'500ms, false, 4, RestStep::none, true, false, 2},  // not yet drained
                  {30'600ms, false, 4, RestStep::look, true, true, 2},
                  {30'700ms, false, 5, RestStep::none, true, true, 3},
                  {30'800ms, false, 6, RestStep::rest, true, true, 3},
                  {31'800ms, false, 6, RestStep::rest, true, true, 3},  // the lease renewed
                  {32'000ms, false, 6, RestStep::look, true, true, 4}}},
        RestCase{"activity_keeps_it_awake",
                 {.enabled = true, .after = 2'000ms, .check = 1'000ms},
                 {{1'900ms, true, 0, RestStep::none, false},
                  {3'800ms, true, 0, RestStep::none, false},
                  {5'798ms, false, 0, RestStep::none, false},
                  {5'799ms, false, 0, RestStep::rest, true}}},
        RestCase{"off",
                 {.enabled = false, .after = 30'000ms, .check = 5'000ms},
                 {{30'000ms, false, 0, RestStep::none, false},
                  {3'600'000ms, false, 0, RestStep::none, false}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pixrelay::view
