// A topic published on again and again while its subscribers stay the same
// is read by publishers with no lock, from a copy of its list that the hub
// unlinks at the next change (a published list). Every change must take
// effect for the publishes after it as it did before: a sink that joined
// gets them, one that left does not, and all get them in subscription order.
//
// The model test drives one topic through a fixed pseudo-random run of
// subscribes and unsubscribes, from two threads (two stripes of a hot
// topic), with several publishes between changes, so that lists are made,
// used, unlinked and freed many times over; after each publish it compares
// what each sink got, and in which order, with the subscriptions it made. It
// runs on an ordinary topic and on a hot one.
//
// A thread that publishes one topic on two hubs in turn remembers where it
// last found the topic's list: it must not take one hub's list for the
// other's, nor a freed hub's for that of a hub made in its place.
#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SilentSink.h"
#include "tests/support/TaskThread.h"

namespace {

using busport_test::makeMessage;
using busport_test::SilentSink;
using busport_test::TaskThread;

const std::string kTopic = "event://Client/Service/Agent";

// Appends its number to a log that the test reads; only the test's thread
// publishes, so deliveries come one at a time.
class LoggingSink : public IMessageSink {
public:
    LoggingSink(int number, std::vector<int>& log) : number_(number), log_(log) { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override { log_.push_back(number_); }

private:
    const int number_;
    std::vector<int>& log_;
};

struct ModelCase {
    // Whether the topic is made hot first (it had many subscribers once).
    bool hot;
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const ModelCase& c) { return out << c.name; }

class PublishedListModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(PublishedListModelTest, EveryPublishReachesTheSubscribersOfThatMomentInSubscriptionOrder) {
    constexpr int kSinks = 6;
    constexpr int kSteps = 300;
    constexpr int kPublishesPerStep = 3;  // a list is made at the second
    MessageDispatcher hub;
    if (GetParam().hot) {
        // Enough to make it hot; it stays hot after they leave.
        std::vector<std::unique_ptr<SilentSink>> many(64);
        for (std::unique_ptr<SilentSink>& sink : many) {
            sink = std::make_unique<SilentSink>();
            ASSERT_EQ(hub.subscribe(sink.get(), kTopic), 0);
        }
        for (std::unique_ptr<SilentSink>& sink : many) {
            ASSERT_EQ(hub.unsubscribe(sink.get(), ""), 0);
        }
    }
    std::vector<int> log;
    std::vector<std::unique_ptr<LoggingSink>> sinks;
    for (int i = 0; i < kSinks; ++i) {
        sinks.push_back(std::make_unique<LoggingSink>(i, log));
    }
    // Changes come from this thread and from another one, whose stripe of a
    // hot topic is not this thread's.
    TaskThread other;
    std::vector<int> subscribed;  // the model: sink numbers in subscription order
    std::uint32_t random = 12345;
    for (int step = 0; step < kSteps; ++step) {
        random = random * 1103515245U + 12345U;
        const int sink = static_cast<int>((random >> 8U) % kSinks);
        const bool fromOther = ((random >> 20U) & 1U) != 0;
        const bool wholly = ((random >> 21U) & 1U) != 0;  // unsubscribe(sink, "") rather than from the topic
        const auto found = std::find(subscribed.begin(), subscribed.end(), sink);
        const bool joins = found == subscribed.end();
        IMessageSink* const target = sinks[static_cast<std::size_t>(sink)].get();
        const auto change = [&hub, target, joins, wholly] {
            const int result = joins ? hub.subscribe(target, kTopic) : hub.unsubscribe(target, wholly ? "" : kTopic);
            EXPECT_EQ(result, 0);
        };
        if (fromOther) {
            other.run(change);
        } else {
            change();
        }
        if (joins) {
            subscribed.push_back(sink);
        } else {
            subscribed.erase(found);
        }
        for (int p = 0; p < kPublishesPerStep; ++p) {
            log.clear();
            ASSERT_EQ(hub.publish(makeMessage(kTopic, "Event")), 0);
            ASSERT_EQ(log, subscribed) << "step " << step << ", publish " << p;
        }
    }
    for (const std::unique_ptr<LoggingSink>& sink : sinks) {
        hub.unsubscribe(sink.get(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Topics, PublishedListModelTest,
                         ::testing::Values(ModelCase{false, "Ordinary"}, ModelCase{true, "Hot"}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

TEST(PublishedListTest, OneTopicOnTwoHubsInTurnReachesEachHubsOwnSubscribers) {
    std::vector<int> log;
    LoggingSink first(1, log);
    LoggingSink second(2, log);
    LoggingSink third(3, log);
    auto one = std::make_unique<MessageDispatcher>();
    MessageDispatcher two;
    ASSERT_EQ(one->subscribe(&first, kTopic), 0);
    ASSERT_EQ(two.subscribe(&second, kTopic), 0);
    for (int round = 0; round < 5; ++round) {
        log.clear();
        ASSERT_EQ(one->publish(makeMessage(kTopic, "Event")), 0);
        ASSERT_EQ(two.publish(makeMessage(kTopic, "Event")), 0);
        ASSERT_EQ(log, (std::vector<int>{1, 2})) << "round " << round;
    }
    // A hub made where the first one was (the allocator may give it the
    // same memory), with another subscriber.
    ASSERT_EQ(one->unsubscribe(&first, ""), 0);
    one.reset();
    one = std::make_unique<MessageDispatcher>();
    ASSERT_EQ(one->subscribe(&third, kTopic), 0);
    for (int round = 0; round < 5; ++round) {
        log.clear();
        ASSERT_EQ(one->publish(makeMessage(kTopic, "Event")), 0);
        ASSERT_EQ(two.publish(makeMessage(kTopic, "Event")), 0);
        ASSERT_EQ(log, (std::vector<int>{3, 2})) << "round " << round;
    }
    one->unsubscribe(&third, "");
    two.unsubscribe(&second, "");
}

}  // namespace
