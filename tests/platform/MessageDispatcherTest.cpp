#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"

namespace {

using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::makeMessage;
using std::string;
using std::vector;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

typedef boost::shared_ptr<LocalMessage> MessagePtr;

// What sinks saw, in delivery order, as "<sink>:<message type>".
class DeliveryLog {
public:
    void add(const string& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
    }
    vector<string> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        vector<string> taken;
        taken.swap(entries_);
        return taken;
    }

private:
    std::mutex mutex_;
    vector<string> entries_;
};

// A sink on a local hub. It logs each delivery, then runs its action (if
// any) inside the delivery. It leaves the local hub when destroyed and makes
// no call on the process-wide dispatcher.
class LoggingSink : public IMessageSink {
public:
    LoggingSink(MessageDispatcher& hub, DeliveryLog& log, string name) : hub_(hub), log_(log), name_(std::move(name)) {
        unsubscribeOnDestroy = false;
    }
    ~LoggingSink() override { hub_.unsubscribe(this, ""); }
    LoggingSink(const LoggingSink&) = delete;
    LoggingSink& operator=(const LoggingSink&) = delete;

    void receiveMessage(MessagePtr message) override {
        EXPECT_TRUE(message) << name_ << " received an empty pointer";
        lastMessage = message.get();
        log_.add(name_ + ":" + message->getMessageType());
        if (action) {
            action(message);
        }
    }

    std::function<void(const MessagePtr&)> action;
    const LocalMessage* lastMessage = nullptr;

private:
    MessageDispatcher& hub_;
    DeliveryLog& log_;
    const string name_;
};

// Owns an independent hub and the log its sinks write to. The sinks are
// declared after the hub, so they leave it before it goes.
class MessageDispatcherTest : public ::testing::Test {
protected:
    int publish(const string& topic, const string& type) { return hub_.publish(makeMessage(topic, type)); }

    busport_test::SeamHub hub_;
    DeliveryLog log_;
    LoggingSink s1_{hub_, log_, "S1"};
    LoggingSink s2_{hub_, log_, "S2"};
    LoggingSink s3_{hub_, log_, "S3"};
};

TEST_F(MessageDispatcherTest, RoutesByExactTargetTopic) {
    ASSERT_EQ(hub_.subscribe(&s1_, "event://a"), 0);
    ASSERT_EQ(hub_.subscribe(&s2_, "event://ab"), 0);
    ASSERT_EQ(hub_.subscribe(&s3_, "EVENT://A"), 0);

    const MessagePtr message = makeMessage("event://a", "m");
    EXPECT_EQ(hub_.publish(message), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S1:m"));
    EXPECT_EQ(s1_.lastMessage, message.get());

    EXPECT_EQ(publish("event://", "m"), 0);
    EXPECT_EQ(publish("event://a ", "m"), 0);
    EXPECT_EQ(publish("nobody", "m"), 0);
    EXPECT_THAT(log_.take(), IsEmpty());

    EXPECT_EQ(publish("event://ab", "n"), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S2:n"));
}

// A thread reuses the hash of the topic it last published on: topics that
// are alike in length and differ in one byte (first, middle, last), one of
// them after the other, and topics beyond what the thread keeps, or shorter
// than a word, must each still reach only their own sinks.
TEST_F(MessageDispatcherTest, TopicsPublishedOneAfterAnotherEachReachTheirOwnSinks) {
    const string longTopic(100, 'x');
    const string longSibling = longTopic.substr(0, 99) + "y";
    const vector<std::pair<string, LoggingSink*>> routes = {
        {"reply://0123456789abcdef-0123456789abcdef", &s1_},
        {"reply://0123456789abcdef-0123456789abcdeF", &s2_},
        {"reply://0123456789abcdeF-0123456789abcdef", &s3_},
        {"Reply://0123456789abcdef-0123456789abcdef", &s1_},
        {longTopic, &s2_},
        {longSibling, &s3_},
        {"ab", &s1_},
        {"ac", &s2_},
    };
    for (const auto& route : routes) {
        ASSERT_EQ(hub_.subscribe(route.second, route.first), 0);
    }
    const std::map<const LoggingSink*, string> names = {{&s1_, "S1"}, {&s2_, "S2"}, {&s3_, "S3"}};
    for (int round = 0; round < 2; ++round) {
        for (const auto& route : routes) {
            for (int again = 0; again < 2; ++again) {
                EXPECT_EQ(publish(route.first, "m"), 0);
                EXPECT_THAT(log_.take(), ElementsAre(names.at(route.second) + ":m")) << route.first;
            }
        }
    }
    EXPECT_EQ(publish("reply://0123456789abcdef-0123456789abcdeg", "m"), 0);
    EXPECT_EQ(publish(longTopic.substr(0, 99) + "z", "m"), 0);
    EXPECT_THAT(log_.take(), IsEmpty());
}

// A thread also reuses the hashes of the last few topics it subscribed or
// published on, whatever came between: topics alike in length that differ in
// one byte, taken in turn, more of them than it holds, each subscribed
// between publishes of the others and leaving again, must each still reach
// only their own sinks.
TEST_F(MessageDispatcherTest, TopicsTakenInTurnEachReachTheirOwnSinks) {
    const vector<std::pair<string, LoggingSink*>> routes = {
        {"target://0123456789abcdef-0123456789abcdef", &s1_}, {"target://0123456789abcdef-0123456789abcdeF", &s2_},
        {"target://0123456789abcdeF-0123456789abcdef", &s3_}, {"Target://0123456789abcdef-0123456789abcdef", &s2_},
        {"target://0123456789abcdef-0123456789abcde0", &s3_}, {"target://1123456789abcdef-0123456789abcdef", &s1_},
    };
    const std::map<const LoggingSink*, string> names = {{&s1_, "S1"}, {&s2_, "S2"}, {&s3_, "S3"}};
    const auto expectRoutes = [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
            EXPECT_EQ(publish(routes[i].first, "m"), 0);
            EXPECT_THAT(log_.take(), ElementsAre(names.at(routes[i].second) + ":m")) << routes[i].first;
        }
    };
    for (std::size_t i = 0; i < routes.size(); ++i) {
        ASSERT_EQ(hub_.subscribe(routes[i].second, routes[i].first), 0);
        expectRoutes(0, i + 1);
    }
    for (std::size_t i = 0; i < routes.size(); ++i) {
        hub_.unsubscribe(routes[i].second, routes[i].first);
        EXPECT_EQ(publish(routes[i].first, "m"), 0);
        EXPECT_THAT(log_.take(), IsEmpty()) << routes[i].first;
        expectRoutes(i + 1, routes.size());
    }
}

// Topics that come and go, as the agent event topic does between the
// requests of one thread, may stay known to their shards with no subscriber:
// each must then reach nobody, and in every round only that round's sink,
// whether it left one topic at a time or all at once.
TEST_F(MessageDispatcherTest, TopicsThatComeAndGoReachOnlyEachRoundsSink) {
    const vector<string> topics = {"event://Client/Service/Agent", "event://comes-and-goes/1",
                                   "event://comes-and-goes/2"};
    const vector<std::pair<LoggingSink*, string>> sinks = {{&s1_, "S1"}, {&s2_, "S2"}, {&s3_, "S3"}};
    for (int round = 0; round < 6; ++round) {
        const auto& sink = sinks[static_cast<std::size_t>(round) % sinks.size()];
        for (const string& topic : topics) {
            ASSERT_EQ(hub_.subscribe(sink.first, topic), 0);
        }
        for (const string& topic : topics) {
            EXPECT_EQ(publish(topic, "m"), 0);
            EXPECT_THAT(log_.take(), ElementsAre(sink.second + ":m")) << topic << " in round " << round;
        }
        if (round % 2 == 0) {
            hub_.unsubscribe(sink.first, "");
        } else {
            for (const string& topic : topics) {
                hub_.unsubscribe(sink.first, topic);
            }
        }
        for (const string& topic : topics) {
            EXPECT_EQ(publish(topic, "m"), 0);
        }
        EXPECT_THAT(log_.take(), IsEmpty()) << "after round " << round;
    }
}

// Topics that left give their nodes to the next new topics of their shards.
// A node must take its new topic's text, even one of the old text's length,
// and a topic that comes back must reach only its new subscriber.
TEST_F(MessageDispatcherTest, ANodeGivenUpServesOnlyTheTopicItServesNext) {
    constexpr int kTopics = 2000;  // several for every shard
    const auto topicsOf = [](char kind) {
        vector<string> topics;
        for (int i = 0; i < kTopics; ++i) {
            const string number = std::to_string(100000 + i);
            topics.push_back("target://" + string(1, kind) + "-" + number);
        }
        return topics;
    };
    const vector<string> first = topicsOf('a');
    const vector<string> second = topicsOf('b');
    const auto publishAll = [this](const vector<string>& topics) {
        for (const string& topic : topics) {
            EXPECT_EQ(publish(topic, "m"), 0);
        }
        return log_.take();
    };
    for (const string& topic : first) {
        ASSERT_EQ(hub_.subscribe(&s1_, topic), 0);
    }
    hub_.unsubscribe(&s1_, "");
    for (const string& topic : second) {
        ASSERT_EQ(hub_.subscribe(&s2_, topic), 0);
    }
    EXPECT_THAT(publishAll(first), IsEmpty());
    EXPECT_EQ(publishAll(second), vector<string>(kTopics, "S2:m"));

    hub_.unsubscribe(&s2_, "");
    for (const string& topic : first) {
        ASSERT_EQ(hub_.subscribe(&s3_, topic), 0);
    }
    EXPECT_EQ(publishAll(first), vector<string>(kTopics, "S3:m"));
    EXPECT_THAT(publishAll(second), IsEmpty());
}

// A thread that has kept no topic yet matches none: not even one just past
// the longest it keeps, whose bytes are those of the empty buffer.
TEST_F(MessageDispatcherTest, AThreadsFirstTopicJustPastTheKeptLengthIsHashedItself) {
    const string topic(65, '\0');
    ASSERT_EQ(hub_.subscribe(&s1_, topic), 0);
    std::thread fresh([&] { EXPECT_EQ(publish(topic, "m"), 0); });
    fresh.join();
    EXPECT_THAT(log_.take(), ElementsAre("S1:m"));
}

// A shard remembers the entry its last lookup found. The entry of a topic
// published on must not be used once the topic has lost its last subscriber
// (its node goes to the shard's spares, or is freed), nor once its shard's
// table has grown and been rebuilt.
TEST_F(MessageDispatcherTest, ATopicAlreadyFoundRoutesAfterItsEntryIsRemadeOrItsShardGrows) {
    const string topic = "event://found";
    ASSERT_EQ(hub_.subscribe(&s1_, topic), 0);
    EXPECT_EQ(publish(topic, "a"), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S1:a"));

    // The topic's entry goes, and another one is made for it.
    hub_.unsubscribe(&s1_, topic);
    EXPECT_EQ(publish(topic, "b"), 0);
    EXPECT_THAT(log_.take(), IsEmpty());
    ASSERT_EQ(hub_.subscribe(&s2_, topic), 0);
    EXPECT_EQ(publish(topic, "c"), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S2:c"));

    // Enough other topics that every shard gains some and rebuilds its table.
    vector<string> others;
    for (int i = 0; i < 4000; ++i) {
        others.push_back("event://other/" + std::to_string(i));
        ASSERT_EQ(hub_.subscribe(&s3_, others.back()), 0);
    }
    EXPECT_EQ(publish(topic, "d"), 0);
    EXPECT_EQ(publish(others[1234], "e"), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S2:d", "S3:e"));
    // And most of them leave again, which shrinks the tables.
    for (const string& other : others) {
        hub_.unsubscribe(&s3_, other);
    }
    EXPECT_EQ(publish(topic, "f"), 0);
    EXPECT_EQ(publish(others[1234], "g"), 0);
    EXPECT_THAT(log_.take(), ElementsAre("S2:f"));
}

TEST_F(MessageDispatcherTest, DeliversInSubscriptionOrderPerTopic) {
    hub_.subscribe(&s2_, "t");
    hub_.subscribe(&s3_, "t");
    hub_.subscribe(&s1_, "t");
    hub_.subscribe(&s1_, "u");
    hub_.subscribe(&s3_, "u");

    publish("t", "m");
    publish("u", "n");
    EXPECT_THAT(log_.take(), ElementsAre("S2:m", "S3:m", "S1:m", "S1:n", "S3:n"));

    // Leaving and joining again puts a sink at the end.
    hub_.unsubscribe(&s3_, "t");
    hub_.subscribe(&s3_, "t");
    publish("t", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S2:m", "S1:m", "S3:m"));
}

// A topic with many subscribers becomes hot: later subscribers join
// per-thread stripes. Delivery still follows the order of subscription,
// across the subscribers from before, the stripes of several threads, and a
// sink that left and joined again.
TEST_F(MessageDispatcherTest, AHotTopicDeliversInSubscriptionOrderAcrossThreads) {
    constexpr int kSinks = 100;  // more than make a topic hot
    std::vector<std::unique_ptr<LoggingSink>> sinks;
    std::vector<string> expected;
    for (int i = 0; i < kSinks; ++i) {
        sinks.push_back(std::make_unique<LoggingSink>(hub_, log_, "N" + std::to_string(i)));
        expected.push_back("N" + std::to_string(i) + ":m");
    }
    // The first 70 from this thread, then one thread for each of the others,
    // one after the other.
    const auto subscribeOnNewThread = [this](IMessageSink* sink) {
        std::thread([this, sink] { EXPECT_EQ(hub_.subscribe(sink, "hot"), 0); }).join();
    };
    for (int i = 0; i < kSinks; ++i) {
        if (i < 70) {
            ASSERT_EQ(hub_.subscribe(sinks[static_cast<std::size_t>(i)].get(), "hot"), 0);
        } else {
            subscribeOnNewThread(sinks[static_cast<std::size_t>(i)].get());
        }
    }
    publish("hot", "m");
    EXPECT_EQ(log_.take(), expected);

    // Leaving from before the topic was hot, from this thread's stripe and
    // from another's; one joins again, at the end.
    for (const int leaving : {10, 65, 80}) {
        hub_.unsubscribe(sinks[static_cast<std::size_t>(leaving)].get(), "hot");
        expected.erase(std::find(expected.begin(), expected.end(), "N" + std::to_string(leaving) + ":m"));
    }
    subscribeOnNewThread(sinks[10].get());
    expected.push_back("N10:m");
    EXPECT_EQ(hub_.subscribe(sinks[99].get(), "hot"), 0);  // has it: changes nothing
    publish("hot", "m");
    EXPECT_EQ(log_.take(), expected);

    sinks.clear();  // each leaves every topic
    publish("hot", "m");
    EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(MessageDispatcherTest, SubscribingAgainChangesNothing) {
    EXPECT_EQ(hub_.subscribe(&s1_, "t"), 0);
    EXPECT_EQ(hub_.subscribe(&s2_, "t"), 0);
    EXPECT_EQ(hub_.subscribe(&s1_, "t"), 0);

    publish("t", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S1:m", "S2:m"));

    // One unsubscribe ends the one subscription.
    hub_.unsubscribe(&s1_, "t");
    publish("t", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S2:m"));
}

TEST_F(MessageDispatcherTest, UnsubscribeEndsOneTopicOrWithTheEmptyTopicAll) {
    for (const char* topic : {"a", "b", "c"}) {
        hub_.subscribe(&s1_, topic);
    }
    hub_.subscribe(&s2_, "b");

    hub_.unsubscribe(&s1_, "b");
    publish("a", "1");
    publish("b", "2");
    publish("c", "3");
    EXPECT_THAT(log_.take(), ElementsAre("S1:1", "S2:2", "S1:3"));

    // Topics the sink does not have, and sinks the hub does not know.
    hub_.unsubscribe(&s1_, "zzz");
    hub_.unsubscribe(&s3_, "a");
    hub_.unsubscribe(&s3_, "");
    publish("a", "1");
    EXPECT_THAT(log_.take(), ElementsAre("S1:1"));

    hub_.unsubscribe(&s1_, "");
    publish("a", "1");
    publish("b", "2");
    publish("c", "3");
    EXPECT_THAT(log_.take(), ElementsAre("S2:2"));

    // A sink that left may subscribe again.
    hub_.subscribe(&s1_, "c");
    publish("c", "3");
    EXPECT_THAT(log_.take(), ElementsAre("S1:3"));
}

TEST_F(MessageDispatcherTest, RefusesBadInputAndChangesNothing) {
    hub_.subscribe(&s1_, "t");

    EXPECT_NE(hub_.publish(MessagePtr()), 0);
    EXPECT_NE(hub_.subscribe(nullptr, "t"), 0);
    EXPECT_NE(hub_.unsubscribe(nullptr, "t"), 0);
    EXPECT_NE(hub_.unsubscribe(nullptr, ""), 0);
    EXPECT_THAT(log_.take(), IsEmpty());

    publish("t", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S1:m"));
}

TEST_F(MessageDispatcherTest, CallsFromInsideADeliveryWork) {
    hub_.subscribe(&s1_, "t");
    hub_.subscribe(&s2_, "u");
    bool nestedDone = false;
    s1_.action = [&](const MessagePtr& message) {
        if (message->getMessageType() != "first") {
            return;
        }
        EXPECT_EQ(publish("u", "nested"), 0);
        EXPECT_EQ(hub_.subscribe(&s3_, "t"), 0);
        EXPECT_EQ(hub_.subscribe(&s3_, "u"), 0);
        EXPECT_EQ(hub_.unsubscribe(&s2_, "u"), 0);
        EXPECT_EQ(publish("u", "afterUnsubscribe"), 0);
        nestedDone = true;
    };

    EXPECT_EQ(publish("t", "first"), 0);
    ASSERT_TRUE(nestedDone);
    // The nested publish is delivered inside S1's delivery. Whether S3 also
    // receives the message whose delivery was under way when it subscribed is
    // left to the hub; it must receive the next one.
    vector<string> seen = log_.take();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_THAT(vector<string>(seen.begin(), seen.begin() + 3),
                ElementsAre("S1:first", "S2:nested", "S3:afterUnsubscribe"));

    publish("t", "second");
    publish("u", "third");
    EXPECT_THAT(log_.take(), ElementsAre("S1:second", "S3:second", "S3:third"));
}

TEST_F(MessageDispatcherTest, SinkMayUnsubscribeItselfFromInsideItsOwnDelivery) {
    hub_.subscribe(&s1_, "t");
    hub_.subscribe(&s1_, "u");
    hub_.subscribe(&s2_, "t");
    int results = -1;
    s1_.action = [&](const MessagePtr&) { results = hub_.unsubscribe(&s1_, ""); };

    publish("t", "m");
    EXPECT_EQ(results, 0);
    // The sink after it on the topic still gets the message under way.
    EXPECT_THAT(log_.take(), ElementsAre("S1:m", "S2:m"));

    publish("t", "m");
    publish("u", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S2:m"));
}

TEST_F(MessageDispatcherTest, SinkMayUnsubscribeAnotherFromInsideADelivery) {
    hub_.subscribe(&s1_, "t");
    hub_.subscribe(&s2_, "t");
    hub_.subscribe(&s3_, "t");
    s1_.action = [&](const MessagePtr&) {
        hub_.unsubscribe(&s3_, "");
        hub_.unsubscribe(&s1_, "");
    };

    publish("t", "m");
    // S3 left before its turn came.
    EXPECT_THAT(log_.take(), ElementsAre("S1:m", "S2:m"));
    publish("t", "m");
    EXPECT_THAT(log_.take(), ElementsAre("S2:m"));
}

TEST(MessageDispatcherInstanceTest, SetInstanceReturnsThePreviousAndNullRestoresTheBuiltInHub) {
    MessageDispatcher* const builtIn = MessageDispatcher::getInstance();
    ASSERT_NE(builtIn, nullptr);
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn) << "the built-in hub is one object";

    MessageDispatcher first;
    MessageDispatcher second;
    EXPECT_EQ(MessageDispatcher::setInstance(&first), builtIn);
    EXPECT_EQ(MessageDispatcher::getInstance(), &first);
    EXPECT_EQ(MessageDispatcher::setInstance(&second), &first);
    EXPECT_EQ(MessageDispatcher::getInstance(), &second);
    EXPECT_EQ(MessageDispatcher::setInstance(nullptr), &second);
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
    EXPECT_EQ(MessageDispatcher::setInstance(nullptr), builtIn);
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
}

TEST_F(MessageDispatcherTest, UnsubscribeWaitsForADeliveryInFlightOnAnotherThread) {
    hub_.subscribe(&s1_, "t");
    Gate entered;
    Gate release;
    std::atomic<bool> unsubscribeReturned{false};
    std::atomic<bool> returnedBeforeDeliveryFinished{true};
    std::atomic<bool> deliveryFinished{false};
    std::atomic<bool> deliveryFinishedWhenUnsubscribeReturned{false};
    s1_.action = [&](const MessagePtr&) {
        entered.open();
        release.wait();
        returnedBeforeDeliveryFinished = unsubscribeReturned.load();
        deliveryFinished = true;
    };

    std::thread deliverer([&] { publish("t", "m"); });
    entered.wait();
    HubPause pause;
    pause.watch("unsubscriber", HubPoint::UnsubscribeWaits, &s1_);
    std::thread unsubscriber([&] {
        HubPause::nameThisThread("unsubscriber");
        hub_.unsubscribe(&s1_, "");
        deliveryFinishedWhenUnsubscribeReturned = deliveryFinished.load();
        unsubscribeReturned = true;
    });
    pause.waitUntilReached("unsubscriber", HubPoint::UnsubscribeWaits);
    EXPECT_FALSE(unsubscribeReturned.load()) << "unsubscribe returned while a delivery to the sink was running";
    release.open();
    deliverer.join();
    unsubscriber.join();

    EXPECT_FALSE(returnedBeforeDeliveryFinished.load());
    EXPECT_TRUE(deliveryFinishedWhenUnsubscribeReturned.load());
    s1_.action = nullptr;
    log_.take();
    publish("t", "m");
    EXPECT_THAT(log_.take(), IsEmpty());
}

TEST_F(MessageDispatcherTest, NoDeliveryStartsAfterUnsubscribeReturns) {
    // S1 and S2 on one topic: a delivery holds at S1 on another thread while
    // S2 is unsubscribed; when it goes on it must skip S2.
    hub_.subscribe(&s1_, "t");
    hub_.subscribe(&s2_, "t");
    Gate entered;
    Gate release;
    s1_.action = [&](const MessagePtr&) {
        entered.open();
        release.wait();
    };

    std::thread deliverer([&] { publish("t", "m"); });
    entered.wait();
    // No delivery to S2 is running, so this returns without waiting for S1.
    std::thread unsubscriber([&] { hub_.unsubscribe(&s2_, ""); });
    unsubscriber.join();
    release.open();
    deliverer.join();

    EXPECT_THAT(log_.take(), ElementsAre("S1:m"));
}

}  // namespace
