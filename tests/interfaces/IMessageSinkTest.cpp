/*
 * Checks when a sink unsubscribes from the dispatcher: at destruction, after being copied or
 * assigned, and when its subscriptions are ended early. The fixture puts a recording dispatcher in
 * place of the process-wide one, sinks subscribe through it, and each test reads the recorded
 * calls back. Sinks live in inner scopes so that their destructors have run before the final
 * checks. Their addresses are saved beforehand and afterwards serve only to pick out calls, as the
 * objects are gone.
 */
#include "busport/interfaces/IMessageSink.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::DispatcherCall;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::ScopedDispatcher;

// A sink that counts its deliveries and lets the test reach the base's
// protected parts.
class CountingSink : public IMessageSink {
public:
    CountingSink() = default;
    // A copy counts its own deliveries from zero.
    CountingSink(const CountingSink& other) : IMessageSink(other), deliveries(0) {}
    // Assigns only the base part, so the target keeps its own delivery count.
    CountingSink& operator=(const CountingSink& other) {
        IMessageSink::operator=(other);
        return *this;
    }

    void receiveMessage(boost::shared_ptr<LocalMessage>) override { ++deliveries; }

    // Looks the dispatcher up on each call, so the subscription reaches whichever one is installed
    // at that moment.
    void subscribeTo(const std::string& topic) { MessageDispatcher::getInstance()->subscribe(this, topic); }
    void clearFlag() { unsubscribeOnDestroy = false; }
    void endNow() { endSubscriptions(); }
    // Gives the address as the base pointer, the type in which recorded calls hold their sink.
    IMessageSink* asSink() { return this; }

    int deliveries = 0;
};

// Every test installs a recording dispatcher for its whole length, so that
// the sinks it destroys unsubscribe there.
class MessageSinkTest : public ::testing::Test {
protected:
    explicit MessageSinkTest(bool forward = false) : dispatcher_(forward) {}

    std::vector<DispatcherCall> unsubscribesOf(IMessageSink* sink) const {
        return dispatcher_.callsFor(DispatcherCall::Unsubscribe, sink);
    }

    RecordingDispatcher dispatcher_;
    // Declared after dispatcher_, so it is destroyed first and the recorder outlives its
    // installation.
    ScopedDispatcher install_{&dispatcher_};
};

// Forwards to the recording dispatcher's own hub, so deliveries really happen.
class ForwardingMessageSinkTest : public MessageSinkTest {
protected:
    ForwardingMessageSinkTest() : MessageSinkTest(true) {}
};

TEST_F(MessageSinkTest, SinkThatNeverSubscribedUnsubscribesOnceWithTheEmptyTopic) {
    IMessageSink* sink = nullptr;
    {
        CountingSink counting;
        sink = counting.asSink();
        EXPECT_TRUE(dispatcher_.calls().empty()) << "construction must not call the dispatcher";
    }
    const auto calls = dispatcher_.calls();
    // Stops the test here on a wrong count, since the lines below index the first call.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DispatcherCall::Unsubscribe);
    EXPECT_EQ(calls[0].sink, sink);
    EXPECT_EQ(calls[0].topic, "");
}

TEST_F(MessageSinkTest, SinkWithClearedFlagMakesNoCallAtDestruction) {
    {
        CountingSink sink;
        sink.subscribeTo("t");
        sink.clearFlag();
        // Drops the recorded subscribe, so that whatever is found after the scope comes from the
        // destructor.
        dispatcher_.clear();
    }
    EXPECT_TRUE(dispatcher_.calls().empty());
}

TEST_F(MessageSinkTest, ManyTopicsEndWithExactlyOneUnsubscribeWithTheEmptyTopic) {
    IMessageSink* sink = nullptr;
    {
        CountingSink counting;
        sink = counting.asSink();
        // Four subscribes on three topics: the repeated "a" must not add a second unsubscribe
        // either.
        for (const char* topic : {"a", "b", RequestTopics::AGENT_EVENT_TOPIC, "a"}) {
            counting.subscribeTo(topic);
        }
    }
    const auto unsubscribes = unsubscribesOf(sink);
    ASSERT_EQ(unsubscribes.size(), 1u);
    EXPECT_EQ(unsubscribes[0].topic, "");
    // Counts over all sinks, so a call made under another address would show up too.
    EXPECT_EQ(dispatcher_.callsOf(DispatcherCall::Unsubscribe).size(), 1u);
}

TEST_F(MessageSinkTest, CopyTakesTheSourceFlag) {
    CountingSink cleared;
    cleared.clearFlag();
    {
        CountingSink copyOfCleared(cleared);
        CountingSink assignedCleared;
        // The target starts with its flag set, as a new sink does. Had the assignment not carried
        // the cleared flag over, its destructor would record a call.
        assignedCleared = cleared;
        EXPECT_TRUE(dispatcher_.calls().empty()) << "copying must not call the dispatcher";
    }
    EXPECT_TRUE(dispatcher_.calls().empty());

    CountingSink set;
    IMessageSink* copySink = nullptr;
    {
        CountingSink copyOfSet(set);
        copySink = copyOfSet.asSink();
    }
    // The source is still alive here, so this one call belongs to the copy alone.
    const auto unsubscribes = unsubscribesOf(copySink);
    ASSERT_EQ(unsubscribes.size(), 1u);
    EXPECT_EQ(unsubscribes[0].topic, "");
}

TEST_F(ForwardingMessageSinkTest, CopyOfASubscribedSinkIsNotSubscribedAndLeavesTheSourceSubscribed) {
    CountingSink source;
    source.subscribeTo("t");
    IMessageSink* copySink = nullptr;
    {
        CountingSink copy(source);
        CountingSink assigned;
        assigned = source;
        copySink = copy.asSink();
        EXPECT_EQ(dispatcher_.callsFor(DispatcherCall::Subscribe, copySink).size(), 0u);

        EXPECT_EQ(dispatcher_.publish(makeMessage("t", "m")), 0);
        EXPECT_EQ(source.deliveries, 1);
        EXPECT_EQ(copy.deliveries, 0);
        EXPECT_EQ(assigned.deliveries, 0);
    }
    // The assigned sink has left as well, hence the filter by the copy's address.
    const auto unsubscribes = unsubscribesOf(copySink);
    ASSERT_EQ(unsubscribes.size(), 1u);
    EXPECT_EQ(unsubscribes[0].topic, "");
    EXPECT_TRUE(unsubscribesOf(source.asSink()).empty());

    // The copy's unsubscribe with the empty topic removed only the copy: the source gets this
    // second message, going from 1 delivery to 2.
    dispatcher_.publish(makeMessage("t", "m"));
    EXPECT_EQ(source.deliveries, 2);
}

TEST_F(ForwardingMessageSinkTest, EndSubscriptionsUnsubscribesOnceNowAndNotAgainAtDestruction) {
    IMessageSink* sink = nullptr;
    {
        CountingSink counting;
        sink = counting.asSink();
        counting.subscribeTo("t");
        counting.subscribeTo("u");

        counting.endNow();
        ASSERT_EQ(unsubscribesOf(sink).size(), 1u);
        EXPECT_EQ(unsubscribesOf(sink)[0].topic, "");

        dispatcher_.publish(makeMessage("t", "m"));
        dispatcher_.publish(makeMessage("u", "m"));
        EXPECT_EQ(counting.deliveries, 0);

        // A repeated call finds the subscriptions already ended and adds no unsubscribe, so the
        // count stays at 1.
        counting.endNow();
        EXPECT_EQ(unsubscribesOf(sink).size(), 1u);
    }
    EXPECT_EQ(unsubscribesOf(sink).size(), 1u);
}

}  // namespace
