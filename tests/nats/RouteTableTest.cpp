// The routes of replies: bounded, the least recently used going first, a
// route remembered again replaced in place.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/detail/RouteTable.h"
#include "busport/request/RequestTopics.h"

namespace {

using busport::detail::RouteTable;

std::string topic(int i) { return std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply-" + std::to_string(i); }
std::string inbox(int i) { return "_INBOX.busport." + std::to_string(i); }

// The inbox remembered for `replyTopic`, or "(none)".
std::string routeOf(RouteTable& routes, const std::string& replyTopic) {
    std::string found = "(none)";
    return routes.find(replyTopic, found) ? found : "(none)";
}

TEST(RouteTableTest, HoldsItsBoundAndForgetsTheLeastRecentlyUsedFirst) {
    RouteTable routes(3);
    for (int i = 0; i < 3; ++i) {
        routes.remember(topic(i), inbox(i));
    }
    EXPECT_EQ(routes.size(), 3U);
    // Finding a route uses it: topic 0 is now the most recent, topic 1 the
    // least.
    EXPECT_EQ(routeOf(routes, topic(0)), inbox(0));
    routes.remember(topic(3), inbox(3));
    EXPECT_EQ(routes.size(), 3U);
    EXPECT_EQ(routeOf(routes, topic(1)), "(none)");
    EXPECT_EQ(routeOf(routes, topic(0)), inbox(0));
    EXPECT_EQ(routeOf(routes, topic(2)), inbox(2));
    EXPECT_EQ(routeOf(routes, topic(3)), inbox(3));
    // Order now, most recent first: 3, 2, 0.
    routes.remember(topic(4), inbox(4));
    EXPECT_EQ(routeOf(routes, topic(0)), "(none)");
    EXPECT_EQ(routeOf(routes, topic(2)), inbox(2));
}

TEST(RouteTableTest, RememberingAKnownTopicReplacesItsInboxAndUsesIt) {
    RouteTable routes(2);
    routes.remember(topic(0), inbox(0));
    routes.remember(topic(1), inbox(1));
    routes.remember(topic(0), inbox(9));  // replaced, and now the most recent
    EXPECT_EQ(routes.size(), 2U);
    routes.remember(topic(2), inbox(2));
    EXPECT_EQ(routeOf(routes, topic(1)), "(none)");
    EXPECT_EQ(routeOf(routes, topic(0)), inbox(9));
    EXPECT_EQ(routeOf(routes, topic(2)), inbox(2));
}

TEST(RouteTableTest, AnUnknownTopicLeavesTheOutputAloneAndABoundOfZeroRemembersNothing) {
    RouteTable routes(1);
    std::string found = "untouched";
    EXPECT_FALSE(routes.find(topic(0), found));
    EXPECT_EQ(found, "untouched");

    RouteTable none(0);
    none.remember(topic(0), inbox(0));
    EXPECT_EQ(none.size(), 0U);
    EXPECT_EQ(routeOf(none, topic(0)), "(none)");
}

// A long run past the bound keeps exactly the last `capacity` routes, each
// with its own inbox: the index and the order never drift apart.
TEST(RouteTableTest, ALongRunKeepsExactlyTheLastRoutes) {
    constexpr int kCapacity = 64;
    constexpr int kTotal = 1000;
    RouteTable routes(kCapacity);
    for (int i = 0; i < kTotal; ++i) {
        routes.remember(topic(i), inbox(i));
    }
    EXPECT_EQ(routes.size(), static_cast<std::size_t>(kCapacity));
    for (int i = 0; i < kTotal; ++i) {
        EXPECT_EQ(routeOf(routes, topic(i)), i >= kTotal - kCapacity ? inbox(i) : "(none)") << i;
    }
}

}  // namespace
