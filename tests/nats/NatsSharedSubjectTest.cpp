// NatsDispatcher with two long topics that hash onto one subject: they share
// one NATS subscription, each message arriving is delivered once, to its own
// topic only, and one for a topic nobody here has is dropped and counted
// (unclaimedMessages), without a log line. The same while one of the two is
// only kept, and the shared subscription goes with the last of them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/stress/StressScale.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeNumbered;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;

// 1,103 'x' and eight bytes: 1,111 bytes, long enough to travel hashed.
std::string longTopic(const char (&tail)[9]) { return std::string(1103, 'x') + std::string(tail, 8); }

// Two topics with one 64-bit FNV-1a and one length, and so one subject. The
// tails were found once by a parallel collision search (distinguished
// points, each step hashing the prefix's state on with eight new bytes);
// about a minute on four cores, too slow to repeat here, so the pair is
// fixed and the test checks that it collides.
const std::string kFirst = longTopic("\x9C\xCE\x21\x12\x0B\x2D\x53\xDC");
const std::string kSecond = longTopic("\x5C\xEE\x33\xB6\xA3\xFE\x2E\xA2");

constexpr int kEach = 20;  // messages published to each topic

class NatsSharedSubjectTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string subject = busport::detail::subjectForTopic(kFirst);
        ASSERT_NE(kFirst, kSecond);
        ASSERT_EQ(busport::detail::subjectForTopic(kSecond), subject);
        ASSERT_TRUE(busport::detail::isHashedSubject(subject)) << subject;
        ASSERT_TRUE(busport::detail::travelsOn(kSecond, subject));
    }

    long subscriptions() const { return server.monitorNumber("/subsz", "num_subscriptions"); }
    bool sharedSubjectSubscribed() const {
        const std::string quoted = "\"" + busport::detail::subjectForTopic(kFirst) + "\"";
        return server.monitor("/subsz?subs=1").find(quoted) != std::string::npos;
    }

    // Publishes kEach messages to each topic from `there`, interleaved and
    // numbered 0, 1, ... per topic.
    void publishToBoth() {
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(there.publish(makeNumbered(kFirst, "First", i)), 0);
            ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", i)), 0);
        }
    }

    NatsServer server{{"-m", "-1"}};
    NatsDispatcher there{optionsFor(server)};
};

// Exactly the messages of `topic`, numbered 0 to count - 1, each once.
void expectEachOnceInOrder(const CollectingSink& sink, const std::string& topic, const std::string& type, int count) {
    const std::vector<MessagePtr> received = sink.received();
    ASSERT_EQ(received.size(), static_cast<std::size_t>(count)) << type;
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i]->getTargetTopic(), topic) << type << " message " << i;
        EXPECT_EQ(received[i]->getMessageType(), type) << type << " message " << i;
        EXPECT_EQ(received[i]->getProperties().intProperty, static_cast<std::int32_t>(i)) << type << " message " << i;
    }
}

TEST_F(NatsSharedSubjectTest, CollidingTopicsShareOneSubscriptionAndEachMessageReachesItsOwnTopicOnce) {
    NatsDispatcher here(optionsFor(server));
    const long before = subscriptions();
    CollectingSink first(here, {kFirst});
    CollectingSink second(here, {kSecond});
    EXPECT_EQ(subscriptions(), before + 1);

    publishToBoth();
    // The messages of both topics come in order on the one subscription, so
    // once a last one of each is in, a doubled copy would have come too.
    ASSERT_EQ(there.publish(makeNumbered(kFirst, "First", kEach)), 0);
    ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", kEach)), 0);
    ASSERT_TRUE(first.waitForCount(kEach + 1));
    ASSERT_TRUE(second.waitForCount(kEach + 1));
    expectEachOnceInOrder(first, kFirst, "First", kEach + 1);
    expectEachOnceInOrder(second, kSecond, "Second", kEach + 1);
    EXPECT_EQ(here.unclaimedMessages(), 0U);
    EXPECT_EQ(here.droppedMessages(), 0U);
}

TEST_F(NatsSharedSubjectTest, MessagesForACollidingTopicNobodyHereHasAreDroppedCountedAndNotLogged) {
    NatsDispatcher here(optionsFor(server));
    CollectingSink first(here, {kFirst});
    busport_test::CapturingLogger logger;
    {
        const busport_test::ScopedLogger scoped(&logger);
        publishToBoth();
        // Last on the shared subscription: every message before it has been
        // dealt with once it is in.
        ASSERT_EQ(there.publish(makeNumbered(kFirst, "First", kEach)), 0);
        ASSERT_TRUE(first.waitForCount(kEach + 1));
    }
    expectEachOnceInOrder(first, kFirst, "First", kEach + 1);
    EXPECT_EQ(here.unclaimedMessages(), static_cast<std::uint64_t>(kEach));
    EXPECT_EQ(here.droppedMessages(), 0U);
    EXPECT_TRUE(logger.lines().empty()) << logger.lines().front();
}

// A topic that lost its sink is kept and still claims its messages (nobody
// gets them, nothing is counted); pushed out of the kept ones, its messages
// count as unclaimed while the subject is still subscribed for the other
// topic, and the subscription goes only when the other topic goes too.
TEST_F(NatsSharedSubjectTest, AKeptCollidingTopicSharesTheSubscriptionUntilTheLastTopicGoes) {
    NatsOptions options = optionsFor(server);
    options.keptTopics = 2;
    NatsDispatcher keeper(options);
    const long base = subscriptions();
    { CollectingSink left(keeper, {kFirst}); }
    CollectingSink second(keeper, {kSecond});
    EXPECT_EQ(subscriptions(), base + 1);

    publishToBoth();
    ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", kEach)), 0);
    ASSERT_TRUE(second.waitForCount(kEach + 1));
    expectEachOnceInOrder(second, kSecond, "Second", kEach + 1);
    EXPECT_EQ(keeper.unclaimedMessages(), 0U);

    // Two more idle topics push the first one out; the subject stays.
    { CollectingSink c(keeper, {"app://c"}); }
    { CollectingSink d(keeper, {"app://d"}); }
    ASSERT_TRUE(busport_test::becomesTrueWithin(
        kPatience, [&] { return subscriptions() == base + 3; }, std::chrono::milliseconds(5)));
    ASSERT_EQ(there.publish(makeNumbered(kFirst, "First", 0)), 0);
    ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", kEach + 1)), 0);
    ASSERT_TRUE(second.waitForCount(kEach + 2));
    EXPECT_EQ(second.count(), static_cast<std::size_t>(kEach + 2));
    EXPECT_EQ(keeper.unclaimedMessages(), 1U);

    // The second topic left and kept keeps the subject subscribed; pushed
    // out too, the subscription goes with it.
    ASSERT_TRUE(sharedSubjectSubscribed());
    second.forgetDispatcher();
    keeper.unsubscribe(&second, "");
    { CollectingSink e(keeper, {"app://e"}); }
    EXPECT_TRUE(sharedSubjectSubscribed());
    { CollectingSink f(keeper, {"app://f"}); }
    EXPECT_TRUE(busport_test::becomesTrueWithin(
        kPatience, [&] { return !sharedSubjectSubscribed(); }, std::chrono::milliseconds(5)));
    EXPECT_EQ(subscriptions(), base + 2);  // "app://e" and "app://f", kept
    EXPECT_EQ(keeper.droppedMessages(), 0U);
}

// With nothing kept, the first topic joins and leaves the shared subject
// over and over while the second topic's messages flow: the subscription
// stays for the second, which gets each of its messages once, in order.
TEST_F(NatsSharedSubjectTest, ACollidingTopicComingAndGoingNeitherLosesNorDoublesTheOthersMessages) {
    NatsOptions options = optionsFor(server);
    options.keptTopics = 0;
    NatsDispatcher here(options);
    CollectingSink second(here, {kSecond});
    const int rounds = busport_test::scaledIterations(50);
    constexpr int kPerRound = 10;
    int published = 0;
    for (int round = 0; round < rounds; ++round) {
        CollectingSink first(here, {kFirst});
        for (int i = 0; i < kPerRound; ++i) {
            ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", published++)), 0);
            ASSERT_EQ(there.publish(makeNumbered(kFirst, "First", i)), 0);
        }
        // Leaving at once, while messages for it are still on the way.
    }
    ASSERT_TRUE(second.waitForCount(static_cast<std::size_t>(published)));
    // One more after all the others, on the same subscription: a doubled
    // copy of any would have come before it.
    ASSERT_EQ(there.publish(makeNumbered(kSecond, "Second", published)), 0);
    ASSERT_TRUE(second.waitForCount(static_cast<std::size_t>(published + 1)));
    expectEachOnceInOrder(second, kSecond, "Second", published + 1);
    EXPECT_EQ(here.droppedMessages(), 0U);
}

}  // namespace
