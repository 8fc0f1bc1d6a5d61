#include "busport/request/DispatcherHelper.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/UUId.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/BlockingCall.h"
#include "tests/support/Gate.h"
#include "tests/support/HandlerWaiting.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/Responder.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/UUIdText.h"

namespace {

using busport_test::BlockingCall;
using busport_test::DispatcherCall;
using busport_test::Gate;
using busport_test::kClockSlack;
using busport_test::kPromptly;
using busport_test::kStillWaiting;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::Responder;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;
using Message = boost::shared_ptr<LocalMessage>;

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;
constexpr char kTargetTopic[] = "service://Target";
constexpr char kRequestType[] = "DoThing";
constexpr const auto& kReplyPrefix = RequestTopics::REPLY_TOPIC_PREFIX;
constexpr std::int32_t kNoTimeout = MessageHandler::NO_TIMEOUT;
// In seconds. Tests that pass it expect the call to end for some other reason than its deadline.
constexpr std::int32_t kLongTimeout = 30;

// Tests compare payloads by pointer, so this one carries no data.
class TestPayload : public ISerializable {
public:
    std::string getSerializableType() const override { return "Test"; }
};

bool isFreshReplyTopic(const std::string& topic) {
    const std::string prefix = kReplyPrefix;
    return topic.compare(0, prefix.size(), prefix) == 0 && busport_test::isRandomUUIdText(topic.substr(prefix.size()));
}

class DispatcherHelperTest : public ::testing::Test {
protected:
    DispatcherHelperTest() {
        dispatcher.onPublish([this] { published.open(); });
    }

    // The sinks of the handlers made so far: each handler's first call is
    // its subscription to the agent event topic.
    std::vector<IMessageSink*> handlerSinks() const {
        // Filtering on the agent topic counts a handler once, although it subscribes to its reply
        // topic as well. The sinks keep the order of the records, so for calls made one after
        // another the i-th sink belongs to the i-th publication.
        std::vector<IMessageSink*> sinks;
        for (const auto& call : dispatcher.callsOf(DispatcherCall::Subscribe)) {
            if (call.topic == kAgentTopic) {
                sinks.push_back(call.sink);
            }
        }
        return sinks;
    }
    // The one handler made so far; fails the test when there is not exactly one.
    IMessageSink* onlyHandler() const {
        const std::vector<IMessageSink*> sinks = handlerSinks();
        // EXPECT, because the ASSERT macros return without a value and do not compile here. After
        // a failure the test goes on with null or with the first of several sinks.
        EXPECT_EQ(sinks.size(), 1u);
        return sinks.empty() ? nullptr : sinks.front();
    }
    // Expects exactly one unsubscribe for `sink`, with the empty topic.
    void expectUnsubscribedOnce(IMessageSink* sink) const {
        const std::vector<DispatcherCall> calls = dispatcher.callsFor(DispatcherCall::Unsubscribe, sink);
        // Guards calls[0]. A fatal failure only leaves this helper; the calling test runs on.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].topic, "");
    }
    // Waits until the request has been published and its caller blocks in
    // the wait that follows.
    void waitUntilCallerBlocks() {
        // The gate opens while the publish call is still running, so the second check is needed to
        // know that the caller has reached its wait. Tests wrap this call in
        // ASSERT_NO_FATAL_FAILURE, since a failed ASSERT would otherwise end only this function.
        ASSERT_TRUE(published.opensWithin(kPromptly));
        ASSERT_TRUE(busport_test::requestWaitsWithin(dispatcher, request->getReplyTopic()));
    }

    RecordingDispatcher dispatcher;
    ScopedDispatcher installed{&dispatcher};
    Gate published;
    const Message request =
        makeMessage(kTargetTopic, kRequestType, std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "my-reply");
};

TEST_F(DispatcherHelperTest, BuiltRequestCarriesTheCallersValues) {
    const UUId suppliedId;
    const boost::shared_ptr<ISerializable> payload = boost::make_shared<TestPayload>();

    const boost::shared_ptr<MessageHandler> handler =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, payload, suppliedId);

    const std::vector<DispatcherCall> publishes = dispatcher.callsOf(DispatcherCall::Publish);
    ASSERT_EQ(publishes.size(), 1u);
    const Message built = publishes[0].message;
    ASSERT_TRUE(built);
    EXPECT_EQ(built->getTargetTopic(), kTargetTopic);
    EXPECT_EQ(built->getMessageType(), kRequestType);
    EXPECT_TRUE(isFreshReplyTopic(built->getReplyTopic())) << built->getReplyTopic();
    // Pointer equality: the message carries the caller's object, not a copy of it.
    EXPECT_EQ(built->getPayload(), payload);
    const CommonMessageProperties& properties = built->getProperties();
    EXPECT_EQ(properties.intProperty, 0);
    EXPECT_EQ(properties.suppliedId.getValue(), suppliedId.getValue());
    // The supplied id is not reused as the message's own id.
    EXPECT_NE(properties.messageId.getValue(), suppliedId.getValue());
    EXPECT_EQ(properties.senderName, "");
    EXPECT_EQ(properties.priority, 0);
    EXPECT_FALSE(properties.attachment);
}

TEST_F(DispatcherHelperTest, EveryBuiltRequestHasAReplyTopicOfItsOwnWhereItsHandlerListens) {
    const UUId suppliedId;
    // Both handlers stay alive until the test ends, so the three sinks have different addresses.
    // If one were released early, a later handler could get its address, and callsFor would mix
    // the records of the two.
    const boost::shared_ptr<MessageHandler> first =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, suppliedId);
    const boost::shared_ptr<MessageHandler> second =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, suppliedId);
    // Nobody answers, and a timeout of 0 ends the wait at once; the request has still been
    // published and counts as the third.
    EXPECT_FALSE(DispatcherHelper::sendAndWait(kTargetTopic, kRequestType, {}, 0, suppliedId));

    const std::vector<DispatcherCall> publishes = dispatcher.callsOf(DispatcherCall::Publish);
    const std::vector<IMessageSink*> handlers = handlerSinks();
    ASSERT_EQ(publishes.size(), 3u);
    ASSERT_EQ(handlers.size(), 3u);
    std::set<std::string> replyTopics;
    for (std::size_t i = 0; i < publishes.size(); ++i) {
        const Message& built = publishes[i].message;
        EXPECT_TRUE(isFreshReplyTopic(built->getReplyTopic())) << built->getReplyTopic();
        // An empty payload is passed on as it is.
        EXPECT_FALSE(built->getPayload());
        replyTopics.insert(built->getReplyTopic());
        // Two subscriptions for one sink: [0] is the agent topic, [1] the reply topic, which must
        // be the one the request carries.
        const std::vector<DispatcherCall> subscribes = dispatcher.callsFor(DispatcherCall::Subscribe, handlers[i]);
        ASSERT_EQ(subscribes.size(), 2u);
        EXPECT_EQ(subscribes[1].topic, built->getReplyTopic());
    }
    EXPECT_EQ(replyTopics.size(), 3u);
}

TEST_F(DispatcherHelperTest, MessageOverloadSubscribesPublishesWaitsAndUnsubscribesInThatOrder) {
    EXPECT_FALSE(DispatcherHelper::sendAndWait(request, 0));

    const std::vector<DispatcherCall> calls = dispatcher.calls();
    ASSERT_EQ(calls.size(), 4u);
    IMessageSink* const handler = calls[0].sink;
    EXPECT_EQ(calls[0].kind, DispatcherCall::Subscribe);
    EXPECT_EQ(calls[0].topic, kAgentTopic);
    EXPECT_EQ(calls[1].kind, DispatcherCall::Subscribe);
    EXPECT_EQ(calls[1].sink, handler);
    EXPECT_EQ(calls[1].topic, std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "my-reply");
    EXPECT_EQ(calls[2].kind, DispatcherCall::Publish);
    EXPECT_EQ(calls[2].message, request);
    EXPECT_EQ(calls[3].kind, DispatcherCall::Unsubscribe);
    EXPECT_EQ(calls[3].sink, handler);
    EXPECT_EQ(calls[3].topic, "");

    // Apart from the records, nothing kept a reference to the caller's message.
    const long recorded = 2;  // the dispatcher's record and the copy above
    EXPECT_EQ(request.use_count(), 1 + recorded);
}

TEST_F(DispatcherHelperTest, RefusedSubscriptionEndsTheRequestUnpublished) {
    dispatcher.refuseSubscribe(true);

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(DispatcherHelper::sendAndWait(request, kLongTimeout));
    EXPECT_LT(Clock::now() - start, kPromptly);

    EXPECT_TRUE(dispatcher.callsOf(DispatcherCall::Publish).empty());
    // A refused subscription is recorded too, which is how the handler is found here. It
    // unsubscribes once even so.
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, RefusedPublicationEndsTheRequestAtOnce) {
    dispatcher.refusePublish(true);

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(DispatcherHelper::sendMsgAndWait(request, kLongTimeout));
    EXPECT_LT(Clock::now() - start, kPromptly);

    // The refused attempt is recorded and not repeated.
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 1u);
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AResponderOnAnotherThreadIsAnswered) {
    const Responder responder(kTargetTopic, Responder::OwnThread);

    const Message result = DispatcherHelper::sendAndWait(request, kLongTimeout);

    ASSERT_EQ(responder.requests().size(), 1u);
    // Compared by pointer: the responder gets the caller's message itself, and the caller gets the
    // very reply the responder made.
    EXPECT_EQ(responder.requests()[0], request);
    EXPECT_EQ(result, responder.replies()[0]);
    // By the time the call returned its handler had ended its subscriptions.
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AReplyPublishedInsideThePublishCallIsNotMissed) {
    const Responder responder(kTargetTopic, Responder::InsideDelivery);

    // The reply arrives before the wait begins. If it were lost, the caller would block without a
    // deadline, so the call runs on its own thread and the test bounds it with kPromptly.
    BlockingCall caller([this] { return DispatcherHelper::sendAndWait(request, kNoTimeout); });

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    ASSERT_EQ(responder.replies().size(), 1u);
    EXPECT_EQ(caller.result(), responder.replies()[0]);
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, ManyCallersAtOnceEachGetTheirOwnReply) {
    const Responder responder(kTargetTopic, Responder::OwnThread);
    const int callers = 4;
    std::vector<Message> requests;
    for (int i = 0; i < callers; ++i) {
        requests.push_back(makeMessage(kTargetTopic, kRequestType,
                                       std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "caller-" + std::to_string(i)));
    }
    std::vector<std::unique_ptr<BlockingCall>> threads;
    for (const Message& each : requests) {
        threads.push_back(std::unique_ptr<BlockingCall>(
            new BlockingCall([each] { return DispatcherHelper::sendAndWait(each, kLongTimeout); })));
    }
    for (std::size_t i = 0; i < threads.size(); ++i) {
        ASSERT_TRUE(threads[i]->finishesWithin(kPromptly));
        ASSERT_TRUE(threads[i]->result());
        EXPECT_EQ(threads[i]->result()->getTargetTopic(), requests[i]->getReplyTopic());
    }
    EXPECT_EQ(handlerSinks().size(), static_cast<std::size_t>(callers));
}

TEST_F(DispatcherHelperTest, AnUnansweredRequestEndsEmptyAtItsDeadline) {
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(DispatcherHelper::sendAndWait(request, 1));
    const Clock::duration elapsed = Clock::now() - start;

    // The slack allows for a wait that ends slightly early by the steady clock used here. The
    // loose upper bound below still catches a timeout that is ignored.
    EXPECT_GE(elapsed, std::chrono::seconds(1) - kClockSlack);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    expectUnsubscribedOnce(onlyHandler());
}

// A publish that is slow to return (a connection that cannot write to its
// server) uses up the timeout: the request ends by its deadline, counted
// from the call, or as soon as the publish returns when that is later.
TEST_F(DispatcherHelperTest, ASlowPublishCountsAgainstTheTimeout) {
    struct Case {
        std::chrono::milliseconds publishTakes;
        std::chrono::milliseconds endsAfter;  // at the least
        std::chrono::milliseconds endsBefore;
    };
    for (const Case& each :
         {Case{std::chrono::milliseconds(700), std::chrono::milliseconds(1000), std::chrono::milliseconds(1500)},
          Case{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500), std::chrono::milliseconds(2200)}}) {
        SCOPED_TRACE(each.publishTakes.count());
        dispatcher.onPublish([&each] { std::this_thread::sleep_for(each.publishTakes); });
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(DispatcherHelper::sendAndWait(request, 1));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_GE(elapsed.count(), (each.endsAfter - kClockSlack).count());
        EXPECT_LT(elapsed.count(), each.endsBefore.count());
    }
}

TEST_F(DispatcherHelperTest, ADeadlineAlreadyPassedIsNotWaitedFor) {
    for (const std::int32_t timeout : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(timeout);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(DispatcherHelper::sendAndWait(request, timeout));
        EXPECT_LT(Clock::now() - start, kPromptly);
    }
    // A passed deadline skips only the wait: the request goes out once for each of the three
    // timeouts.
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 3u);
}

TEST_F(DispatcherHelperTest, AgentStartedLeavesTheWaitAloneAndAgentShutdownEndsItEmpty) {
    BlockingCall caller([this] { return DispatcherHelper::sendAndWait(request, kLongTimeout); });
    ASSERT_NO_FATAL_FAILURE(waitUntilCallerBlocks());

    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
    EXPECT_FALSE(caller.finishesWithin(kStillWaiting));
    dispatcher.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_FALSE(caller.result());
    EXPECT_FALSE(caller.interrupted());
    EXPECT_FALSE(caller.threwOther());
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AnInterruptedWaitEndsEmptyWithoutAnException) {
    BlockingCall caller([this] { return DispatcherHelper::sendAndWait(request, kNoTimeout); });
    ASSERT_NO_FATAL_FAILURE(waitUntilCallerBlocks());

    // Sent only once the caller blocks, so the interruption hits the wait and not the steps before
    // it.
    caller.interrupt();

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_FALSE(caller.result());
    // Both flags are false: the interruption stays inside the helper, and the caller sees only an
    // empty result.
    EXPECT_FALSE(caller.interrupted());
    EXPECT_FALSE(caller.threwOther());
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AnEmptyMessageEndsEmptyWithoutTouchingTheDispatcher) {
    EXPECT_FALSE(DispatcherHelper::sendAndWait(Message(), kNoTimeout));
    EXPECT_FALSE(DispatcherHelper::sendMsgAndWait(Message(), kNoTimeout));
    // Not even a subscription: the empty message is turned away before a handler subscribes. With
    // kNoTimeout, a call that went on to wait would not return.
    EXPECT_TRUE(dispatcher.calls().empty());
}

TEST_F(DispatcherHelperTest, AnExceptionFromTheDispatcherPassesOutAndTheHandlerIsReleased) {
    dispatcher.onPublish([] { throw std::runtime_error("publish failed"); });

    EXPECT_THROW(DispatcherHelper::sendAndWait(request, kLongTimeout), std::runtime_error);

    // The exception leaves before any wait, yet unwinding still ends the handler's subscriptions.
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, SendMessagePublishesDespiteRefusals) {
    dispatcher.refuseSubscribe(true);
    dispatcher.refusePublish(true);

    boost::shared_ptr<MessageHandler> handler = DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, UUId());

    // Unlike the waiting calls, sendMessage does not stop at a refusal: it still publishes and
    // still returns a handler, whose wait then ends empty.
    ASSERT_TRUE(handler);
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 1u);
    EXPECT_FALSE(handler->waitForResponse(0));
    IMessageSink* const sink = onlyHandler();
    // Drops the caller's reference. Over the handler's life there is one unsubscribe, even after a
    // wait that timed out; the sink now serves only to look up its records.
    handler.reset();
    expectUnsubscribedOnce(sink);
}

TEST_F(DispatcherHelperTest, SendMessageHoldsAReplyThatComesBeforeTheCallerWaits) {
    const boost::shared_ptr<MessageHandler> handler =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, UUId());
    const std::vector<DispatcherCall> publishes = dispatcher.callsOf(DispatcherCall::Publish);
    ASSERT_EQ(publishes.size(), 1u);
    // The reply topic is generated inside sendMessage, so the test has to read it from the
    // recorded request.
    const Message reply = makeMessage(publishes[0].message->getReplyTopic(), "Reply");
    dispatcher.publish(reply);

    // The reply was delivered before this wait starts, so the handler must have kept it. The
    // lambda's copy of the pointer keeps the handler alive for the thread.
    BlockingCall caller([handler] { return handler->waitForResponse(kNoTimeout); });

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_EQ(caller.result(), reply);
}

TEST_F(DispatcherHelperTest, ByteStringRequestIsBuiltSentAndAnswered) {
    const Responder responder(kTargetTopic, Responder::OwnThread);
    const UUId suppliedId;
    const boost::shared_ptr<ISerializable> payload = boost::make_shared<TestPayload>();

    const Message result = DispatcherHelper::sendAndWait(kTargetTopic, kRequestType, payload, kLongTimeout, suppliedId);

    ASSERT_EQ(responder.requests().size(), 1u);
    // The message is built inside the call and not handed back, so its contents are checked on
    // what the responder received.
    const Message seen = responder.requests()[0];
    EXPECT_EQ(seen->getTargetTopic(), kTargetTopic);
    EXPECT_EQ(seen->getMessageType(), kRequestType);
    EXPECT_EQ(seen->getPayload(), payload);
    EXPECT_EQ(seen->getProperties().suppliedId.getValue(), suppliedId.getValue());
    EXPECT_TRUE(isFreshReplyTopic(seen->getReplyTopic())) << seen->getReplyTopic();
    EXPECT_EQ(result, responder.replies()[0]);
    expectUnsubscribedOnce(onlyHandler());
}

// A request given up at once gets its reply late, while the next request on
// the same thread waits through a handler made where the first one was.
TEST_F(DispatcherHelperTest, ALateReplyToAGivenUpRequestIsNotTakenByTheNextRequest) {
    const Responder responder(kTargetTopic, Responder::OwnThread);
    for (int round = 0; round < 300; ++round) {
        DispatcherHelper::sendAndWait(kTargetTopic, kRequestType, boost::make_shared<TestPayload>(), 0, UUId());
        const Message next =
            makeMessage(kTargetTopic, kRequestType,
                        std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "next-" + std::to_string(round));
        const Message reply = DispatcherHelper::sendAndWait(next, kLongTimeout);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->getTargetTopic(), next->getReplyTopic()) << "round " << round;
    }
}

TEST(DispatcherHelperAssignmentTest, CopyAssignmentReturnsTheAssignedObject) {
    DispatcherHelper assigned;
    // The braces matter for a const object: without a user-provided default constructor, the
    // language requires an initializer.
    const DispatcherHelper other{};
    EXPECT_EQ(&(assigned = other), &assigned);
}

}  // namespace
