// The browser view's connection limits: which peer group's waiting connection gives way to a
// new one, when a group's places are all taken, and counts that stay right as connections come
// and go.
#include "outputs/web_limits.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "outputs/web_access.h"

namespace pixrelay::view::web {
namespace {

void add_waiting(PeerLimits& limits, const std::string& group, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) limits.count_waiting(group, true);
}

TEST(PeerLimits, WhoseWaitingConnectionGivesWay) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> waiting;
    std::string newcomer;
    std::size_t connections;
    std::optional<std::string> group;  // whose gives way
    std::string why;
  };
  const std::string a = "192.0.2.1", b = "192.0.2.2", c = "2001:db8:1:2::/64";
  const Case cases[] = {
      {"below every limit", {{a, WAITING_PER_PEER - 1}, {b, 3}}, a, 10, std::nullopt, ""},
      {"the newcomer's peer at its limit",
       {{a, WAITING_PER_PEER}, {b, WAITING_PER_PEER - 1}},
       a,
       20,
       a,
       std::to_string(WAITING_PER_PEER) + " connections of its peer"},
      {"all peers together at their limit: the peer with the most",
       {{a, 7},
        {b, 7},
        {c, 7},
        {"198.51.100.1", 7},
        {"198.51.100.2", 7},
        {"198.51.100.3", 7},
        {"198.51.100.4", 7},
        {"198.51.100.5", 7},
        {"198.51.100.6", 7},
        {"203.0.113.9", 1}},
       "203.0.113.10",
       WAITING_LIMIT,
       "192.0.2.1",
       std::to_string(WAITING_LIMIT) + " connections"},
      {"every place open: the peer with the most waiting",
       {{a, 1}, {c, 2}},
       b,
       MAX_CONNECTIONS,
       c,
       "3 connections"},
      {"every place open and none waiting", {}, b, MAX_CONNECTIONS, std::nullopt, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PeerLimits limits;
    std::size_t total = 0;
    for (const auto& [group, count] : test.waiting) {
      add_waiting(limits, group, count);
      total += count;
    }
    ASSERT_EQ(limits.waiting_total(), total);
    const auto yield = limits.waiting_to_yield(test.newcomer, test.connections);
    ASSERT_EQ(yield.has_value(), test.group.has_value());
    if (!yield) continue;
    EXPECT_EQ(yield->group, *test.group);
    EXPECT_EQ(yield->why, test.why);
  }
}

// Counted in and out in any order, a group's counts are those still held; counting out more
// than came changes nothing.
TEST(PeerLimits, CountsFollowConnectionsComingAndGoing) {
  PeerLimits limits;
  add_waiting(limits, "192.0.2.1", 3);
  add_waiting(limits, "192.0.2.2", 2);
  limits.count_waiting("192.0.2.1", false);
  for (int i = 0; i < 5; ++i) limits.count_waiting("192.0.2.2", false);
  limits.count_waiting("192.0.2.3", false);
  EXPECT_EQ(limits.waiting("192.0.2.1"), 2u);
  EXPECT_EQ(limits.waiting("192.0.2.2"), 0u);
  EXPECT_EQ(limits.waiting("192.0.2.3"), 0u);
  EXPECT_EQ(limits.waiting_total(), 2u);

  for (std::size_t i = 0; i < OPEN_PER_PEER - 1; ++i) limits.count_open("192.0.2.1", true);
  EXPECT_FALSE(limits.group_full("192.0.2.1"));
  limits.count_open("192.0.2.1", true);
  EXPECT_TRUE(limits.group_full("192.0.2.1"));
  EXPECT_FALSE(limits.group_full("192.0.2.2"));
  limits.count_open("192.0.2.1", false);
  EXPECT_FALSE(limits.group_full("192.0.2.1"));
  EXPECT_EQ(limits.open("192.0.2.1"), OPEN_PER_PEER - 1);
  limits.count_open("192.0.2.2", false);
  EXPECT_EQ(limits.open("192.0.2.2"), 0u);
}

// The computer's own connections to itself are not held to a group's places.
TEST(PeerLimits, TheEmptyGroupIsNeverFull) {
  PeerLimits limits;
  for (std::size_t i = 0; i < 2 * OPEN_PER_PEER; ++i) limits.count_open("", true);
  EXPECT_FALSE(limits.group_full(""));
}

}  // namespace
}  // namespace pixrelay::view::web
