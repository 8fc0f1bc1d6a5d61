#include "busport/request/MessageHandler.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/request/RequestTopics.h"
#include "busport/request/detail/MessageHandlerAccess.h"
#include "tests/support/BlockingCall.h"
#include "tests/support/HandlerWaiting.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::BlockingCall;
using busport_test::DispatcherCall;
using busport_test::kClockSlack;
using busport_test::kPromptly;
using busport_test::kStillWaiting;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;
using Message = boost::shared_ptr<LocalMessage>;

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;
const std::string kReplyTopic = std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply";

// The constant is a compile-time value.
static_assert(MessageHandler::NO_TIMEOUT == -1, "NO_TIMEOUT is -1");
constexpr std::int32_t kNoTimeout = MessageHandler::NO_TIMEOUT;

// Counts the waiters that have finished; shared by several waiters.
class FinishCounter {
public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    bool reachesWithin(int count, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }
    int value() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

// One waitForResponse(timeout) on `handler`, for a BlockingCall; the handler
// must outlive the call.
std::function<Message()> waitOn(MessageHandler& handler, std::int32_t timeout) {
    return [&handler, timeout] { return handler.waitForResponse(timeout); };
}

class MessageHandlerTest : public ::testing::Test {
protected:
    // The handler as the dispatcher knows it.
    IMessageSink* sink() const { return handler.get(); }
    // Whether `count` threads block in the handler's waitForResponse, that
    // no delivery has released, within a generous bound.
    bool threadsWait(std::size_t count) { return busport_test::threadsWaitWithin(*handler, count); }

    RecordingDispatcher dispatcher;
    ScopedDispatcher installed{&dispatcher};
    boost::shared_ptr<MessageHandler> handler = boost::make_shared<MessageHandler>();
};

TEST_F(MessageHandlerTest, ConstructionSubscribesToTheAgentEventTopicOnly) {
    const std::vector<DispatcherCall> calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DispatcherCall::Subscribe);
    EXPECT_EQ(calls[0].sink, sink());
    EXPECT_EQ(calls[0].topic, kAgentTopic);
}

TEST_F(MessageHandlerTest, DestructionMakesExactlyOneUnsubscribeWithTheEmptyTopic) {
    dispatcher.subscribe(sink(), kReplyTopic);
    handler->receiveMessage(makeMessage(kReplyTopic, "Reply"));
    IMessageSink* const destroyed = sink();
    dispatcher.clear();

    handler.reset();

    const std::vector<DispatcherCall> calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DispatcherCall::Unsubscribe);
    EXPECT_EQ(calls[0].sink, destroyed);
    EXPECT_EQ(calls[0].topic, "");
    // Both subscriptions are gone: nothing reaches the destroyed handler.
    EXPECT_EQ(dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN)), 0);
    EXPECT_EQ(dispatcher.publish(makeMessage(kReplyTopic, "Reply")), 0);
}

TEST_F(MessageHandlerTest, NoTimeoutIsAnExportedConstant) {
    // Taking the address needs the out-of-class definition, from the library.
    const std::int32_t* const address = &MessageHandler::NO_TIMEOUT;
    EXPECT_EQ(*address, -1);
    EXPECT_EQ(kNoTimeout, -1);
}

// The texts are shared with every other process and version on the bus: a
// changed constant would compile everywhere and talk to nobody.
TEST(RequestTopicsTest, TheFixedTextsAreTheAgentsOwn) {
    EXPECT_STREQ(RequestTopics::AGENT_EVENT_TOPIC, "event://Client/Service/Agent");
    EXPECT_STREQ(RequestTopics::AGENT_STARTED, "AgentStarted");
    EXPECT_STREQ(RequestTopics::AGENT_SHUTDOWN, "AgentShutdown");
    EXPECT_STREQ(RequestTopics::REPLY_TOPIC_PREFIX, "target://");
}

TEST_F(MessageHandlerTest, ASecondReplyReplacesTheFirstAndTheFirstIsReleased) {
    Message first = makeMessage(kReplyTopic, "Reply");
    const boost::weak_ptr<LocalMessage> firstWatch = first;
    const Message second = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(first);
    first.reset();
    ASSERT_FALSE(firstWatch.expired());

    handler->receiveMessage(second);

    EXPECT_TRUE(firstWatch.expired());
    EXPECT_EQ(handler->waitForResponse(0), second);
    EXPECT_EQ(second.use_count(), 1);
}

TEST_F(MessageHandlerTest, AgentStartedIsNeitherStoredNorAWakeUp) {
    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
    EXPECT_FALSE(handler->waitForResponse(0));

    const Message reply = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(reply);
    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
    EXPECT_EQ(handler->waitForResponse(0), reply);

    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));
    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
    EXPECT_FALSE(waiter.finishesWithin(kStillWaiting));
    // Had AgentStarted ended the wait, the waiter would not return this reply.
    const Message later = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(later);
    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_EQ(waiter.result(), later);
}

TEST_F(MessageHandlerTest, AgentShutdownDuringAWaitEndsItAtOnceWithNothing) {
    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));

    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));

    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_FALSE(waiter.result());
    EXPECT_FALSE(waiter.interrupted());
}

TEST_F(MessageHandlerTest, AgentShutdownOnTheReplyTopicEndsTheWaitToo) {
    dispatcher.subscribe(sink(), kReplyTopic);
    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));

    dispatcher.publish(makeMessage(kReplyTopic, RequestTopics::AGENT_SHUTDOWN));

    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_FALSE(waiter.result());
}

TEST_F(MessageHandlerTest, AgentShutdownKeepsAStoredResponseForTheNextWait) {
    const Message reply = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(reply);

    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));

    EXPECT_EQ(handler->waitForResponse(0), reply);
    EXPECT_FALSE(handler->waitForResponse(0));
}

TEST_F(MessageHandlerTest, AgentShutdownWithNobodyWaitingLeavesNoTrace) {
    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(handler->waitForResponse(1));
    const Clock::duration elapsed = Clock::now() - start;

    EXPECT_GE(elapsed, std::chrono::seconds(1) - kClockSlack);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(MessageHandlerTest, AShutdownReleasesTheThreadThatWaitedNotOneThatCameLater) {
    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));

    // The second wait starts right after the shutdown, usually before the
    // thread that the shutdown woke has run again; it must wait as though the
    // shutdown had never come.
    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
    const Clock::time_point start = Clock::now();
    const Message late = handler->waitForResponse(1);
    const Clock::duration elapsed = Clock::now() - start;

    EXPECT_FALSE(late);
    EXPECT_GE(elapsed, std::chrono::seconds(1) - kClockSlack);
    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_FALSE(waiter.result());
    EXPECT_FALSE(waiter.interrupted());
}

TEST_F(MessageHandlerTest, AnyOtherTypeOnTheAgentTopicIsTheResponse) {
    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));
    const Message status = makeMessage(kAgentTopic, "AgentStatus");

    dispatcher.publish(status);

    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_EQ(waiter.result(), status);
}

TEST_F(MessageHandlerTest, OneDeliveryReleasesExactlyOneOfTwoWaiters) {
    FinishCounter finished;
    BlockingCall first(waitOn(*handler, kNoTimeout), [&finished] { finished.add(); });
    BlockingCall second(waitOn(*handler, kNoTimeout), [&finished] { finished.add(); });
    ASSERT_TRUE(threadsWait(2));
    const Message reply = makeMessage(kReplyTopic, "Reply");

    handler->receiveMessage(reply);

    ASSERT_TRUE(finished.reachesWithin(1, kPromptly));
    EXPECT_FALSE(finished.reachesWithin(2, kStillWaiting));
    EXPECT_EQ(finished.value(), 1);

    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
    ASSERT_TRUE(finished.reachesWithin(2, kPromptly));
    const bool firstGotIt = first.result() == reply;
    const bool secondGotIt = second.result() == reply;
    EXPECT_NE(firstGotIt, secondGotIt);
    EXPECT_FALSE(firstGotIt ? second.result() : first.result());
}

TEST_F(MessageHandlerTest, AnEmptyPointerIsNotStoredAndWakesNobody) {
    BlockingCall waiter(waitOn(*handler, kNoTimeout));
    ASSERT_TRUE(threadsWait(1));

    handler->receiveMessage(Message());

    EXPECT_FALSE(waiter.finishesWithin(kStillWaiting));
    // Had the empty pointer woken the waiter, it would not return this reply.
    const Message reply = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(reply);
    ASSERT_TRUE(waiter.finishesWithin(kPromptly));
    EXPECT_EQ(waiter.result(), reply);
}

TEST_F(MessageHandlerTest, InterruptionPassesOutOfTheWaitAndLeavesTheHandlerUsable) {
    {
        BlockingCall waiter(waitOn(*handler, kNoTimeout));
        ASSERT_TRUE(threadsWait(1));
        waiter.interrupt();
        ASSERT_TRUE(waiter.finishesWithin(kPromptly));
        EXPECT_TRUE(waiter.interrupted());
        EXPECT_FALSE(waiter.result());
    }
    // The interrupted thread no longer counts as waiting: a shutdown now
    // finds nobody, and a reply is stored for the next call.
    EXPECT_EQ(busport::detail::MessageHandlerAccess::waitingThreads(*handler), 0u);
    handler->receiveMessage(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
    const Message reply = makeMessage(kReplyTopic, "Reply");
    handler->receiveMessage(reply);
    EXPECT_EQ(handler->waitForResponse(0), reply);
}

TEST_F(MessageHandlerTest, AReplyRacingAnInterruptionIsNeitherLostNorReturnedTwice) {
    // The reply is stored while the waiter is still blocked, and the interruption
    // usually reaches it before it returns: then the reply stays for the next
    // call. Either way the reply comes out exactly once.
    for (int round = 0; round < 3; ++round) {
        const Message reply = makeMessage(kReplyTopic, "Reply");
        BlockingCall waiter(waitOn(*handler, kNoTimeout));
        ASSERT_TRUE(threadsWait(1));

        handler->receiveMessage(reply);
        waiter.interrupt();

        ASSERT_TRUE(waiter.finishesWithin(kPromptly));
        const Message left = handler->waitForResponse(0);
        if (waiter.interrupted()) {
            EXPECT_FALSE(waiter.result());
            EXPECT_EQ(left, reply) << "round " << round;
        } else {
            EXPECT_EQ(waiter.result(), reply) << "round " << round;
            EXPECT_FALSE(left);
        }
    }
}

// One timed case: a wait with `timeout`, and a reply that arrives before the
// wait starts, while it blocks, or not at all.
enum class Reply { Before, During, Never };

struct TimeoutCase {
    std::int32_t timeout;  // handed to waitForResponse
    Reply reply;           // when the reply is delivered
    bool blocks;           // whether the call waits at all
    bool returnsReply;     // whether the call returns the reply
    int minSeconds;        // the call lasts at least this long
};

std::ostream& operator<<(std::ostream& out, const TimeoutCase& c) {
    const char* const when = c.reply == Reply::Before ? "before" : c.reply == Reply::During ? "during" : "never";
    return out << "timeout " << c.timeout << ", reply " << when;
}

class MessageHandlerTimeoutTest : public MessageHandlerTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(MessageHandlerTimeoutTest, ReturnsWhatArrivedByTheDeadline) {
    const TimeoutCase& c = GetParam();
    const Message reply = makeMessage(kReplyTopic, "Reply");
    if (c.reply == Reply::Before) {
        handler->receiveMessage(reply);
    }
    BlockingCall waiter(waitOn(*handler, c.timeout));
    if (c.reply == Reply::During) {
        ASSERT_TRUE(threadsWait(1));
        handler->receiveMessage(reply);
    }

    const std::chrono::milliseconds limit = kPromptly + std::chrono::seconds(c.minSeconds);
    ASSERT_TRUE(waiter.finishesWithin(limit)) << "still waiting after " << limit.count() << " ms";
    EXPECT_FALSE(waiter.threwOther());
    EXPECT_FALSE(waiter.interrupted());
    EXPECT_EQ(waiter.result(), c.returnsReply ? reply : Message());
    EXPECT_GE(waiter.elapsed(), std::chrono::seconds(c.minSeconds) - kClockSlack);
    if (!c.blocks) {
        EXPECT_LT(waiter.elapsed(), kPromptly);
    }
    // What the call returned was taken out: a second call finds nothing.
    EXPECT_FALSE(handler->waitForResponse(0));
}

constexpr std::int32_t kLongest = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMostNegative = std::numeric_limits<std::int32_t>::min();

INSTANTIATE_TEST_SUITE_P(
    Timeouts, MessageHandlerTimeoutTest,
    ::testing::Values(
        // A deadline already passed is not waited for.
        TimeoutCase{0, Reply::Never, false, false, 0}, TimeoutCase{-5, Reply::Never, false, false, 0},
        TimeoutCase{kMostNegative, Reply::Never, false, false, 0},
        // A finite timeout runs out.
        TimeoutCase{1, Reply::Never, true, false, 1},
        // A stored reply is returned at once, whatever the timeout.
        TimeoutCase{0, Reply::Before, false, true, 0}, TimeoutCase{kMostNegative, Reply::Before, false, true, 0},
        TimeoutCase{1, Reply::Before, false, true, 0}, TimeoutCase{kNoTimeout, Reply::Before, false, true, 0},
        TimeoutCase{kLongest, Reply::Before, false, true, 0},
        // A reply during the wait ends it. The finite timeout is long enough
        // that the wait cannot run out before the test, however late, delivers.
        TimeoutCase{10, Reply::During, true, true, 0}, TimeoutCase{kNoTimeout, Reply::During, true, true, 0},
        TimeoutCase{kLongest, Reply::During, true, true, 0}));

}  // namespace
