// The topics subscribed on NATS: one NATS subscription per subject, shared by
// the sinks of its topics and by topics whose hashed subjects coincide, the
// last kept topics left subscribed, the dispatcher's own topic for good,
// grouped topics on queue subscriptions of their own and never kept, and a
// refused subscription leaving nothing behind. The table runs against the
// real hub; the NATS side records what the table asks of it (a server's part
// in this is the dispatcher tests').
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/QueueGroups.h"
#include "busport/nats/detail/SubscriptionTable.h"
#include "tests/support/MakeMessage.h"

namespace {

using busport::detail::SubscriptionClosure;
using busport::detail::SubscriptionTable;
using busport_test::makeMessage;

constexpr std::size_t kKept = 2;

// Two long topics on one hashed subject (the pair NatsSharedSubjectTest
// checks against a server).
std::string longTopic(const char (&tail)[9]) { return std::string(1103, 'x') + std::string(tail, 8); }
const std::string kFirst = longTopic("\x9C\xCE\x21\x12\x0B\x2D\x53\xDC");
const std::string kSecond = longTopic("\x5C\xEE\x33\xB6\xA3\xFE\x2E\xA2");

class CountingSink : public IMessageSink {
public:
    CountingSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override { ++received; }
    int received = 0;
};

class SubscriptionTableTest : public ::testing::Test, private SubscriptionTable::Client {
protected:
    ~SubscriptionTableTest() override { table.clear(); }

    static busport::detail::QueueGroups groupsOf(const std::map<std::string, std::string>& groups) {
        return busport::detail::QueueGroups(groups);
    }
    // For a table of a test's own.
    SubscriptionTable::Client& client() { return *this; }

    // The closure of the latest NATS subscription of `topic`'s subject.
    SubscriptionClosure& closureOf(const std::string& topic) {
        return *closures.at(busport::detail::subjectForTopic(topic)).back();
    }
    int subscriptionsMade(const std::string& topic) const {
        const auto made = closures.find(busport::detail::subjectForTopic(topic));
        return made == closures.end() ? 0 : static_cast<int>(made->second.size());
    }
    bool subscribedOnNats(const std::string& topic) {
        return subscriptionsMade(topic) > 0 && closureOf(topic).active->load();
    }

    int subscribeLocally(IMessageSink* sink, const std::string& topic) override { return hub.subscribe(sink, topic); }
    int unsubscribeLocally(IMessageSink* sink, const std::string& topic) override {
        return hub.unsubscribe(sink, topic);
    }
    int subscribeSubject(const std::string& subject, const std::string& group,
                         SubscriptionTable::Subscription& made) override {
        if (refuse) {
            ++refused;
            return NatsDispatcher::REFUSED_BY_CONNECTION;
        }
        groups[subject].push_back(group);
        // The client has the closure before the server has the subscription.
        closures[subject].push_back(std::make_unique<SubscriptionClosure>(subject, false, group));
        made.active = closures[subject].back()->active;
        if (whileSubscribing) {
            whileSubscribing();
        }
        return 0;
    }
    void confirmUnsubscribed() override { ++confirmations; }

    MessageDispatcher hub;
    SubscriptionTable table{*this, kKept, groupsOf({{"app://work", "workers"}})};
    bool refuse = false;
    int refused = 0;
    int confirmations = 0;  // round trips asked for after an unsubscribe
    // Runs while a NATS subscription is being made (it may take messages).
    std::function<void()> whileSubscribing;
    // Every NATS subscription asked for, by subject, oldest first, and the
    // queue group of each ("" for none).
    std::map<std::string, std::vector<std::unique_ptr<SubscriptionClosure>>> closures;
    std::map<std::string, std::vector<std::string>> groups;
    CountingSink first;
    CountingSink second;
};

TEST_F(SubscriptionTableTest, SinksOfATopicShareOneSubscriptionThatOutlivesTheirLeaving) {
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);
    ASSERT_EQ(table.subscribe(&second, "app://a"), 0);
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);  // again: no second entry
    EXPECT_EQ(subscriptionsMade("app://a"), 1);
    hub.publish(makeMessage("app://a", "T"));
    EXPECT_EQ(first.received, 1);
    EXPECT_EQ(second.received, 1);

    EXPECT_EQ(table.unsubscribe(&first, ""), 0);
    EXPECT_TRUE(table.claims(closureOf("app://a"), "app://a"));
    EXPECT_EQ(table.unsubscribe(&second, "app://a"), 0);
    // Left by all, kept: still subscribed, and a new sink makes no round trip.
    EXPECT_TRUE(subscribedOnNats("app://a"));
    EXPECT_TRUE(table.claims(closureOf("app://a"), "app://a"));
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);
    EXPECT_EQ(subscriptionsMade("app://a"), 1);
    hub.publish(makeMessage("app://a", "T"));
    EXPECT_EQ(first.received, 2);
    EXPECT_EQ(second.received, 1);
}

TEST_F(SubscriptionTableTest, TheLastKeptTopicsStaySubscribedAndOlderOnesGo) {
    const std::vector<std::string> topics = {"app://a", "app://b", "app://c"};
    for (const std::string& topic : topics) {
        ASSERT_EQ(table.subscribe(&first, topic), 0);
    }
    for (const std::string& topic : topics) {
        ASSERT_EQ(table.unsubscribe(&first, topic), 0);
    }
    // Left a, then b, then c: a is the oldest of three, past the two kept.
    EXPECT_FALSE(subscribedOnNats("app://a"));
    EXPECT_FALSE(table.claims(closureOf("app://a"), "app://a"));
    EXPECT_TRUE(subscribedOnNats("app://b"));
    EXPECT_TRUE(subscribedOnNats("app://c"));

    // Joining a kept topic takes it off the kept list: leaving c and
    // subscribing a again now pushes out b, not c.
    ASSERT_EQ(table.subscribe(&first, "app://c"), 0);
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);
    EXPECT_EQ(subscriptionsMade("app://a"), 2);
    EXPECT_EQ(subscriptionsMade("app://c"), 1);
    ASSERT_EQ(table.unsubscribe(&first, "app://a"), 0);
    ASSERT_EQ(table.unsubscribe(&first, "app://c"), 0);
    EXPECT_FALSE(subscribedOnNats("app://b"));
    EXPECT_TRUE(subscribedOnNats("app://a"));
    EXPECT_TRUE(subscribedOnNats("app://c"));
}

TEST_F(SubscriptionTableTest, TheDispatchersOwnTopicIsNeverPushedOut) {
    ASSERT_EQ(table.subscribe(nullptr, "event://own"), 0);
    for (int i = 0; i < 5; ++i) {
        const std::string topic = "app://churn-" + std::to_string(i);
        ASSERT_EQ(table.subscribe(&first, topic), 0);
        ASSERT_EQ(table.unsubscribe(&first, topic), 0);
    }
    EXPECT_TRUE(subscribedOnNats("event://own"));
    EXPECT_FALSE(subscribedOnNats("app://churn-0"));
    // A sink joining and leaving it does not make it idle either.
    ASSERT_EQ(table.subscribe(&first, "event://own"), 0);
    ASSERT_EQ(table.unsubscribe(&first, ""), 0);
    for (int i = 5; i < 8; ++i) {
        const std::string topic = "app://churn-" + std::to_string(i);
        ASSERT_EQ(table.subscribe(&first, topic), 0);
        ASSERT_EQ(table.unsubscribe(&first, topic), 0);
    }
    EXPECT_TRUE(subscribedOnNats("event://own"));
    EXPECT_EQ(subscriptionsMade("event://own"), 1);
}

TEST_F(SubscriptionTableTest, TopicsOnOneHashedSubjectShareItsSubscriptionUntilBothAreGone) {
    ASSERT_EQ(busport::detail::subjectForTopic(kFirst), busport::detail::subjectForTopic(kSecond));
    ASSERT_EQ(table.subscribe(&first, kFirst), 0);
    ASSERT_EQ(table.subscribe(&second, kSecond), 0);
    EXPECT_EQ(subscriptionsMade(kFirst), 1);
    EXPECT_TRUE(closureOf(kFirst).shared);
    // A message is claimed by its own topic only while that is subscribed.
    EXPECT_TRUE(table.claims(closureOf(kFirst), kSecond));
    ASSERT_EQ(table.unsubscribe(&first, kFirst), 0);
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);
    ASSERT_EQ(table.unsubscribe(&first, "app://a"), 0);
    ASSERT_EQ(table.subscribe(&first, "app://b"), 0);
    ASSERT_EQ(table.unsubscribe(&first, "app://b"), 0);
    // kFirst is pushed out of the kept topics, its subject stays for kSecond.
    EXPECT_FALSE(table.claims(closureOf(kFirst), kFirst));
    EXPECT_TRUE(table.claims(closureOf(kFirst), kSecond));
    EXPECT_TRUE(subscribedOnNats(kFirst));
    ASSERT_EQ(table.unsubscribe(&second, kSecond), 0);
    ASSERT_EQ(table.subscribe(&first, "app://c"), 0);
    ASSERT_EQ(table.unsubscribe(&first, "app://c"), 0);
    ASSERT_EQ(table.subscribe(&first, "app://d"), 0);
    ASSERT_EQ(table.unsubscribe(&first, "app://d"), 0);
    EXPECT_FALSE(subscribedOnNats(kSecond));
}

// A kept queue subscription would go on taking its share of the group's
// messages with nobody here to handle them.
TEST_F(SubscriptionTableTest, AGroupedTopicJoinsItsGroupAndLeavesItWithItsLastSink) {
    ASSERT_EQ(table.subscribe(&first, "app://work"), 0);
    ASSERT_EQ(table.subscribe(&second, "app://work"), 0);
    ASSERT_EQ(table.subscribe(&first, "app://plain"), 0);
    EXPECT_EQ(groups[busport::detail::subjectForTopic("app://work")], std::vector<std::string>{"workers"});
    EXPECT_EQ(groups[busport::detail::subjectForTopic("app://plain")], std::vector<std::string>{""});
    hub.publish(makeMessage("app://work", "T"));
    EXPECT_EQ(first.received + second.received, 2);

    ASSERT_EQ(table.unsubscribe(&first, ""), 0);
    EXPECT_TRUE(subscribedOnNats("app://work"));
    EXPECT_EQ(confirmations, 0);
    ASSERT_EQ(table.unsubscribe(&second, "app://work"), 0);
    EXPECT_FALSE(subscribedOnNats("app://work"));
    EXPECT_EQ(confirmations, 1);  // the group's other members take over at once
    EXPECT_FALSE(table.claims(closureOf("app://work"), "app://work"));
    EXPECT_TRUE(subscribedOnNats("app://plain"));  // kept, as ever

    // Joining again makes a new queue subscription.
    ASSERT_EQ(table.subscribe(&first, "app://work"), 0);
    EXPECT_EQ(subscriptionsMade("app://work"), 2);
    EXPECT_TRUE(subscribedOnNats("app://work"));
    ASSERT_EQ(table.unsubscribe(&first, "app://plain"), 0);
    EXPECT_EQ(confirmations, 1);  // plain topics wait for nobody
}

// The server hands a new queue subscription its share before it confirms it:
// a grouped topic's first sink is in the hub by then. A refusal takes it out.
TEST_F(SubscriptionTableTest, AGroupedTopicsFirstSinkGetsWhatArrivesWhileItsSubscriptionIsMade) {
    whileSubscribing = [this] { hub.publish(makeMessage("app://work", "T")); };
    refuse = true;
    EXPECT_EQ(table.subscribe(&first, "app://work"), NatsDispatcher::REFUSED_BY_CONNECTION);
    hub.publish(makeMessage("app://work", "T"));
    EXPECT_EQ(first.received, 0);

    refuse = false;
    ASSERT_EQ(table.subscribe(&first, "app://work"), 0);
    EXPECT_EQ(first.received, 1);
}

// On a shared hashed subject the grouped topic's messages are claimed only
// from its queue subscription and the plain topic's only from the plain one:
// otherwise a message would be handled by every process on the plain
// subscription, or by a member of the group that does not serve its topic.
TEST_F(SubscriptionTableTest, AGroupedAndAPlainTopicOnOneHashedSubjectEachHaveTheirOwnSubscription) {
    SubscriptionTable table(client(), kKept, groupsOf({{kFirst, "workers"}}));
    ASSERT_EQ(table.subscribe(&first, kFirst), 0);
    ASSERT_EQ(table.subscribe(&second, kSecond), 0);
    const std::string subject = busport::detail::subjectForTopic(kFirst);
    ASSERT_EQ(groups[subject], (std::vector<std::string>{"workers", ""}));
    const SubscriptionClosure& grouped = *closures[subject][0];
    const SubscriptionClosure& plain = *closures[subject][1];
    EXPECT_TRUE(table.claims(grouped, kFirst));
    EXPECT_FALSE(table.claims(grouped, kSecond));
    EXPECT_TRUE(table.claims(plain, kSecond));
    EXPECT_FALSE(table.claims(plain, kFirst));

    ASSERT_EQ(table.unsubscribe(&first, kFirst), 0);
    EXPECT_FALSE(grouped.active->load());
    EXPECT_TRUE(plain.active->load());
    EXPECT_TRUE(table.claims(plain, kSecond));
    ASSERT_EQ(table.unsubscribe(&second, ""), 0);
    table.clear();
}

// On a hashed subject a message is delivered only when the table claims it
// for the subscription it came on: what the queue subscription of a grouped
// topic brings while it is being made is claimed for the topic's first sink
// (the server counts this process as a member already), and what a plain
// subscription of the subject brings for that topic is not (the group's
// pick handles it).
TEST_F(SubscriptionTableTest, AHashedGroupedTopicClaimsWhatItsQueueSubscriptionBringsWhileItIsMade) {
    SubscriptionTable table(client(), kKept, groupsOf({{kFirst, "workers"}}));
    ASSERT_EQ(table.subscribe(&second, kSecond), 0);
    const std::string subject = busport::detail::subjectForTopic(kFirst);
    const SubscriptionClosure& plain = *closures[subject][0];
    std::vector<bool> claimed;
    whileSubscribing = [&] {
        const SubscriptionClosure& grouped = *closures[subject].back();
        claimed = {table.claims(grouped, kFirst), table.claims(grouped, kSecond), table.claims(plain, kFirst),
                   table.claims(plain, kSecond)};
    };
    ASSERT_EQ(table.subscribe(&first, kFirst), 0);
    EXPECT_EQ(claimed, (std::vector<bool>{true, false, false, true}));
    ASSERT_EQ(table.unsubscribe(&first, ""), 0);
    ASSERT_EQ(table.unsubscribe(&second, ""), 0);
    table.clear();
}

TEST_F(SubscriptionTableTest, ARefusedSubscriptionLeavesNothingAndIsAskedForAgain) {
    refuse = true;
    EXPECT_EQ(table.subscribe(&first, "app://a"), NatsDispatcher::REFUSED_BY_CONNECTION);
    hub.publish(makeMessage("app://a", "T"));
    EXPECT_EQ(first.received, 0);
    refuse = false;
    ASSERT_EQ(table.subscribe(&first, "app://a"), 0);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(subscriptionsMade("app://a"), 1);
    hub.publish(makeMessage("app://a", "T"));
    EXPECT_EQ(first.received, 1);
}

}  // namespace
