// The exchange between the decoding thread and the outputs: each subscriber gets pictures as it
// chose (the newest only, or every change queued with drops counted), pen reports beside them,
// and a wake for every change of state.
#include "exchange.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pixrelay::view {
namespace {

using namespace std::chrono_literals;

// A 1 x 1 picture whose one pixel is `level`, so that pictures can be told apart.
Picture pixel(std::uint8_t level) { return {.width = 1, .height = 1, .pixels = {level}}; }

Clock::time_point at(int ms) { return Clock::time_point{} + std::chrono::milliseconds(ms); }

// Publishes pictures 1..count, the n-th arriving at n ms, with its level n.
void publish_numbered(PictureExchange& exchange, int count) {
  for (int n = 1; n <= count; ++n) {
    Picture picture = pixel(static_cast<std::uint8_t>(n));
    exchange.publish(picture, at(n));
  }
}

std::vector<int> levels_taken(Subscription& subscription) {
  std::vector<int> levels;
  TakenPicture taken;
  while (subscription.take(taken)) {
    levels.push_back(taken.picture->pixels.at(0));
    EXPECT_EQ(taken.arrived, at(levels.back())) << "a picture lost its arrival time";
    EXPECT_EQ(taken.number, static_cast<std::uint64_t>(levels.back()));
  }
  return levels;
}

TEST(Exchange, EachSubscriberKeepsWhatItChose) {
  struct Case {
    const char* name;
    Keep keep;
    std::size_t queue_limit;
    int published;
    std::vector<int> taken;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"NewestOnly", Keep::newest, 1, 4, {4}, 0},
      {"EveryChangeWithRoom", Keep::every_change, 8, 4, {1, 2, 3, 4}, 0},
      // Full: the newest queued gives way to the one arriving; the oldest waits to be taken
      // and the newest is never lost.
      {"EveryChangeFull", Keep::every_change, 2, 5, {1, 5}, 3},
      {"EveryChangeOneSlot", Keep::every_change, 1, 3, {3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureExchange exchange;
    const auto subscription = exchange.subscribe({.keep = c.keep, .queue_limit = c.queue_limit});
    publish_numbered(exchange, c.published);
    EXPECT_EQ(levels_taken(*subscription), c.taken);
    EXPECT_EQ(subscription->dropped(), c.dropped);
  }
}

TEST(Exchange, SubscribersAreServedIndependently) {
  PictureExchange exchange;
  const auto window = exchange.subscribe({.keep = Keep::newest});
  const auto recorder = exchange.subscribe({.keep = Keep::every_change, .queue_limit = 8});
  publish_numbered(exchange, 2);
  EXPECT_EQ(levels_taken(*window), std::vector<int>{2});
  // A subscriber that comes late starts from the newest picture.
  const auto late = exchange.subscribe({.keep = Keep::every_change, .queue_limit = 8});
  Picture third = pixel(3);
  exchange.publish(third, at(3));
  EXPECT_EQ(levels_taken(*recorder), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(levels_taken(*late), (std::vector<int>{2, 3}));
  EXPECT_EQ(levels_taken(*window), std::vector<int>{3});
}

TEST(Exchange, APictureTakenStaysAsItWasWhileTheProducerReusesBuffers) {
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  Picture buffer = pixel(1);
  exchange.publish(buffer, at(1));
  TakenPicture held;
  ASSERT_TRUE(subscription->take(held));
  // The producer writes its next pictures into whatever buffer it got back.
  for (int n = 2; n <= 4; ++n) {
    buffer.width = buffer.height = 1;
    buffer.pixels.assign(1, static_cast<std::uint8_t>(n));
    exchange.publish(buffer, at(n));
  }
  EXPECT_EQ(held.picture->pixels, std::vector<std::uint8_t>{1}) << "a held picture was overwritten";
  // Once nobody holds a replaced picture its buffer goes back to the producer.
  held = {};
  TakenPicture newest;
  ASSERT_TRUE(subscription->take(newest));
  Picture fifth = pixel(5);
  exchange.publish(fifth, at(5));
  Picture sixth = pixel(6);
  exchange.publish(sixth, at(6));
  EXPECT_EQ(sixth.pixels, std::vector<std::uint8_t>{5}) << "the unheld buffer was not handed back";
}

// A picture held by an output as the next is published comes back to the producer once the
// output lets it go, before the producer makes a new buffer; never while it is held.
TEST(Exchange, APictureHeldDuringAPublishComesBackOnceLetGo) {
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  Picture buffer = pixel(1);
  exchange.publish(buffer, at(1));
  TakenPicture held;
  ASSERT_TRUE(subscription->take(held));
  const std::uint8_t* held_pixels = held.picture->pixels.data();
  buffer = pixel(2);
  exchange.publish(buffer, at(2));
  ASSERT_TRUE(buffer.pixels.empty()) << "a held picture was handed back";
  exchange.take_back(buffer);
  EXPECT_TRUE(buffer.pixels.empty()) << "a picture still held was taken back";
  held = {};
  exchange.take_back(buffer);
  EXPECT_EQ(buffer.pixels.data(), held_pixels) << "the let-go picture's buffer did not come back";
  EXPECT_EQ(buffer.pixels, std::vector<std::uint8_t>{1});
  // Once taken back it is the producer's alone: a second call has nothing to give.
  Picture other;
  exchange.take_back(other);
  EXPECT_TRUE(other.pixels.empty());
  // The newest stays published throughout.
  ASSERT_TRUE(subscription->take(held));
  EXPECT_EQ(held.picture->pixels, std::vector<std::uint8_t>{2});
}

// The newest comes back to the producer only when every subscriber has taken it and none holds
// it; a subscriber that comes meanwhile gets the picture published next, and nothing before.
TEST(Exchange, TheNewestComesBackOnlyOnceEverySubscriberTookItAndLetItGo) {
  PictureExchange exchange;
  const auto video = exchange.subscribe();
  const auto window = exchange.subscribe();
  Picture buffer = pixel(1);
  exchange.publish(buffer, at(1));
  TakenPicture taken;
  ASSERT_TRUE(video->take(taken));
  taken = {};
  exchange.take_back(buffer);
  EXPECT_TRUE(buffer.pixels.empty()) << "taken back before the window took it";
  ASSERT_TRUE(window->take(taken));
  exchange.take_back(buffer);
  EXPECT_TRUE(buffer.pixels.empty()) << "taken back while the window holds it";
  taken = {};
  exchange.take_back(buffer);
  EXPECT_EQ(buffer.pixels, std::vector<std::uint8_t>{1}) << "the let-go newest did not come back";
  const auto late = exchange.subscribe({.keep = Keep::every_change});
  EXPECT_FALSE(late->take(taken)) << "a picture being overwritten was handed out";
  buffer.pixels.assign(1, 2);
  exchange.publish(buffer, at(2));
  for (Subscription* subscription : {video.get(), window.get(), late.get()}) {
    EXPECT_EQ(levels_taken(*subscription), std::vector<int>{2});
  }
}

// Every change of state wakes a subscriber both ways: its wait returns and its wake callback
// runs (the window's event loop).
TEST(Exchange, EveryChangeWakesEverySubscriber) {
  struct Case {
    const char* name;
    std::function<void(PictureExchange&)> change;
    StreamCondition condition;
  };
  const Case cases[] = {
      {"Picture", [](PictureExchange& e) { publish_numbered(e, 1); }, StreamCondition::live},
      {"Stale", [](PictureExchange& e) { e.set_stale("connection lost", false); },
       StreamCondition::stale},
      {"Resting", [](PictureExchange& e) { e.set_resting(true); }, StreamCondition::resting},
      {"Ended", [](PictureExchange& e) { e.set_stale("the stream ended", true); },
       StreamCondition::ended},
      {"Failed", [](PictureExchange& e) { e.fail("not a pixrelay stream"); },
       StreamCondition::failed},
      {"Pen", [](PictureExchange& e) { e.publish_pen({.x = 1, .y = 2}); }, StreamCondition::live},
      {"Stop", [](PictureExchange& e) { e.request_stop(); }, StreamCondition::live},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PictureExchange exchange;
    std::atomic<int> woken[2] = {0, 0};
    const auto first = exchange.subscribe({.wake = [&] { ++woken[0]; }});
    const auto second = exchange.subscribe(
        {.keep = Keep::every_change, .queue_limit = 4, .wake = [&] { ++woken[1]; }});
    std::atomic<int> waits_returned = 0;
    std::thread waiters[2] = {std::thread([&] {
                                if (first->wait_until(Clock::now() + 10s)) ++waits_returned;
                              }),
                              std::thread([&] {
                                if (second->wait_until(Clock::now() + 10s)) ++waits_returned;
                              })};
    std::this_thread::sleep_for(20ms);  // both are waiting (or will see the change at once)
    c.change(exchange);
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(waits_returned, 2);
    EXPECT_EQ(woken[0], 1);
    EXPECT_EQ(woken[1], 1);
    EXPECT_EQ(exchange.state().condition(), c.condition);
  }
}

TEST(Exchange, ResumingAfterRestOrStaleIsLive) {
  PictureExchange exchange;
  exchange.set_resting(true);
  exchange.set_stale("connection lost", false);
  EXPECT_EQ(exchange.state().condition(), StreamCondition::stale);
  exchange.set_live();
  EXPECT_EQ(exchange.state().condition(), StreamCondition::live);
  EXPECT_FALSE(exchange.state().resting) << "a reconnected stream is not resting";
}

TEST(Exchange, PenReportsTravelWithoutAPicture) {
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  std::vector<PenReport> got;
  EXPECT_FALSE(subscription->take_pen(got));
  exchange.publish_pen({.x = 10,
                        .y = 20,
                        .pressure = 0,
                        .in_range = true,
                        .touching = false,
                        .eraser = false,
                        .arrived = at(1)});
  exchange.publish_pen({.x = 11,
                        .y = 21,
                        .pressure = 0.5,
                        .in_range = true,
                        .touching = true,
                        .eraser = true,
                        .arrived = at(2)});
  ASSERT_TRUE(subscription->wait_until(Clock::now() + 1s));
  ASSERT_TRUE(subscription->take_pen(got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 10);
  EXPECT_EQ(got[1].y, 21);
  EXPECT_EQ(got[1].pressure, 0.5);
  EXPECT_TRUE(got[1].touching && got[1].eraser);
  EXPECT_EQ(got[1].arrived, at(2));
  TakenPicture none;
  EXPECT_FALSE(subscription->take(none)) << "a pen report is not a picture";
  EXPECT_FALSE(subscription->take_pen(got)) << "reports are taken once";
}

TEST(Exchange, ASubscriptionGoneIsNeverWokenAgain) {
  PictureExchange exchange;
  std::atomic<int> woken = 0;
  auto subscription = exchange.subscribe({.wake = [&] { ++woken; }});
  publish_numbered(exchange, 1);
  subscription.reset();
  publish_numbered(exchange, 2);
  exchange.fail("gone");
  EXPECT_EQ(woken, 1);
}

TEST(Exchange, WaitingUntilADeadlineWithNothingNewTimesOut) {
  PictureExchange exchange;
  const auto subscription = exchange.subscribe();
  EXPECT_FALSE(subscription->wait_until(Clock::now() + 30ms));
  publish_numbered(exchange, 1);
  EXPECT_TRUE(subscription->wait_until(Clock::now() + 1s));
  // The news was seen: the next wait waits again.
  EXPECT_FALSE(subscription->wait_until(Clock::now() + 30ms));
}

}  // namespace
}  // namespace pixrelay::view
