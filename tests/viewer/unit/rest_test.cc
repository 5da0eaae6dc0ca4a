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
  bool resting = false;  // the title says so after the step
  bool drained = true;   // the stream has been silent a moment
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

// pixrelay goes on with a block of up to 4 MiB read before the pause: the passes it ends and
// the one it tears are old; two more make the margin.
TEST(Resting, AFreshPassComesAfterTheBlockReadBeforeThePause) {
  EXPECT_EQ(passes_for_a_fresh_one(2'628'288), 4u + 2);   // a 1-byte picture: the block spans two
  EXPECT_EQ(passes_for_a_fresh_one(5'256'576), 3u + 2);   // 2-byte
  EXPECT_EQ(passes_for_a_fresh_one(13'142'784), 3u + 2);  // 4-byte
  EXPECT_EQ(passes_for_a_fresh_one(4u << 20), 3u + 2);
  EXPECT_EQ(passes_for_a_fresh_one((4u << 20) + 1), 3u + 2);
  EXPECT_EQ(passes_for_a_fresh_one(1u << 20), 6u + 2);
}

TEST_P(Resting, FollowsThePenThePassesAndTheClock) {
  const RestCase& c = GetParam();
  const auto start = Clock::time_point() + 1000h;
  RestPlan plan(c.settings, start);
  auto active = start;
  for (const Moment& moment : c.timeline) {
    const auto now = start + moment.at;
    if (moment.active) active = now - 1ms;
    const RestStep step = plan.step(now, active, moment.passes, moment.drained);
    EXPECT_STREQ(text(step), text(moment.expected)) << "at " << moment.at.count() << " ms";
    EXPECT_EQ(plan.resting(), moment.resting) << "at " << moment.at.count() << " ms";
  }
}

constexpr RestSettings DEFAULTS{};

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
                 DEFAULTS,
                 {{30'000ms, false, 4, RestStep::rest, true},
                  {34'999ms, false, 4, RestStep::rest, true},
                  {35'000ms, false, 4, RestStep::look, true},
                  {35'100ms, false, 5, RestStep::none, true},  // perhaps torn across the pause
                  {35'200ms, false, 6, RestStep::rest, true},  // read whole after it
                  {40'199ms, false, 6, RestStep::rest, true},
                  {40'200ms, false, 6, RestStep::look, true}}},
        // Passes still arriving from before the pause are not fresh: the look waits for them.
        RestCase{"a_look_waits_for_the_link_to_drain",
                 DEFAULTS,
                 {{30'000ms, false, 4, RestStep::rest, true},
                  {35'000ms, false, 9, RestStep::rest, true, false},
                  {35'100ms, false, 12, RestStep::none, true, false},
                  {35'300ms, false, 12, RestStep::look, true},
                  {35'400ms, false, 13, RestStep::none, true},
                  {35'500ms, false, 14, RestStep::rest, true}}},
        RestCase{"the_pen_during_a_look_wakes",
                 DEFAULTS,
                 {{30'000ms, false, 0, RestStep::rest, true},
                  {35'000ms, false, 0, RestStep::look, true},
                  {35'050ms, true, 0, RestStep::wake, false},
                  {35'100ms, false, 2, RestStep::none, false}}},
        RestCase{"a_look_without_passes_gives_up_after_its_limit",
                 DEFAULTS,
                 {{30'000ms, false, 0, RestStep::rest, true},
                  {35'000ms, false, 0, RestStep::look, true},
                  {44'999ms, false, 1, RestStep::none, true},
                  {45'000ms, false, 1, RestStep::rest, true}}},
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

// The controller for real, under the tablet's shell (BusyBox's) and Debian's (dash, which the
// stand-in tablet's /bin/sh is), over a process that plays pixrelay: stopped by "rest", going
// on by itself once the lease runs out, at once on "wake", and when the viewer's side closes.
class Controller : public ::testing::TestWithParam<const char*> {
 protected:
  Controller()
      : pixrelay_({.argv = {"sleep", "600"}, .out = testing::Stream::inherit()}),
        controller_({.argv = shell_argv(), .in = testing::Stream::pipe()}) {}
  ~Controller() override {
    ::kill(pixrelay_.pid(), SIGCONT);
    pixrelay_.kill(SIGKILL);
    controller_.kill(SIGKILL);
  }
  std::vector<std::string> shell_argv() {
    std::vector<std::string> argv;
    if (std::string(GetParam()) == "busybox")
      argv = {"busybox", "sh"};
    else
      argv = {"/bin/sh"};
    argv.insert(argv.end(),
                {"-c", rest_controller_script(), "rest", std::to_string(pixrelay_.pid())});
    return argv;
  }
  void say(const std::string& line) {
    ASSERT_EQ(::write(controller_.in, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  bool stopped_within(std::chrono::milliseconds timeout) {
    return testing::eventually([&] { return testing::process_state(pixrelay_.pid()) == 'T'; },
                               timeout);
  }
  bool going_within(std::chrono::milliseconds timeout) {
    return testing::eventually([&] { return testing::process_state(pixrelay_.pid()) == 'S'; },
                               timeout);
  }
  testing::Child pixrelay_;
  testing::Child controller_;
};

TEST_P(Controller, StopsOnRestAndLetsGoOnWakeOnTheLeasesEndAndWhenTheViewerGoes) {
  say("rest\n");
  ASSERT_TRUE(stopped_within(2s));
  say("wake\n");
  EXPECT_TRUE(going_within(2s));

  // Renewed within the lease: stays stopped past it.
  say("rest\n");
  ASSERT_TRUE(stopped_within(2s));
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    say("rest\n");
  }
  EXPECT_EQ(testing::process_state(pixrelay_.pid()), 'T');
  // Not renewed: goes on by itself within the lease and a little.
  const auto since = std::chrono::steady_clock::now();
  EXPECT_TRUE(going_within(std::chrono::seconds(REST_LEASE_SECONDS + 2)));
  EXPECT_GE(std::chrono::steady_clock::now() - since, std::chrono::seconds(REST_LEASE_SECONDS - 1));

  // The viewer's side closed while resting: going on at once, and the controller ends.
  say("rest\n");
  ASSERT_TRUE(stopped_within(2s));
  controller_.close_in();
  EXPECT_TRUE(going_within(2s));
  const auto exit = controller_.wait_for(2s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(testing::describe(*exit), "exit status 0");
}

TEST_P(Controller, EndedByTermLetsGoFirst) {
  say("rest\n");
  ASSERT_TRUE(stopped_within(2s));
  controller_.kill(SIGTERM);
  EXPECT_TRUE(going_within(2s));
  EXPECT_TRUE(controller_.wait_for(2s));
}

INSTANTIATE_TEST_SUITE_P(Rest, Controller, ::testing::Values("busybox", "dash"));

}  // namespace
}  // namespace pixrelay::view
