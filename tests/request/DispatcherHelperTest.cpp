#include "busport/request/DispatcherHelper.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/UUId.h"
#include "busport/request/MessageHandler.h"
#include "tests/support/HandlerWaiting.h"
#include "tests/support/RecordingDispatcher.h"

namespace {

using busport_test::DispatcherCall;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;
using Message = boost::shared_ptr<LocalMessage>;

constexpr char kAgentTopic[] = "event://Client/Service/Agent";
constexpr char kTargetTopic[] = "service://Target";
constexpr char kRequestType[] = "DoThing";
constexpr char kReplyPrefix[] = "target://";
constexpr std::int32_t kNoTimeout = MessageHandler::NO_TIMEOUT;

// Generous bound for "at once" on a loaded machine, far below the timeouts
// that the tests expect to be cut short.
constexpr std::chrono::seconds kPromptly(3);
constexpr std::int32_t kLongTimeout = 30;
// How long a thread that must go on waiting is watched.
constexpr std::chrono::milliseconds kStillWaiting(200);
// A timed wait may end this much before its deadline by the steady clock:
// the deadline is read from the wall clock at microsecond resolution.
constexpr std::chrono::milliseconds kClockSlack(1);

class TestPayload : public ISerializable {
public:
    std::string getSerializableType() const override { return "Test"; }
};

// The canonical 36-character text of an identifier.
bool isIdentifierText(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

bool isFreshReplyTopic(const std::string& topic) {
    const std::string prefix = kReplyPrefix;
    return topic.compare(0, prefix.size(), prefix) == 0 && isIdentifierText(topic.substr(prefix.size()));
}

// Set once, waited for by others.
class Flag {
public:
    void set() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool isSetWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return set_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

// Runs one request call on a boost::thread of its own, so that it can be
// interrupted, and keeps what came out of it.
class Caller {
public:
    explicit Caller(std::function<Message()> call) : thread_([this, call] { run(call); }) {}
    ~Caller() {
        // A call that a failing test left blocked is interrupted, so that the
        // test ends instead of hanging.
        thread_.interrupt();
        thread_.join();
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

    bool finishesWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return finished_; });
    }
    void interrupt() { thread_.interrupt(); }

    // Valid once finished.
    Message result() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    // Whether anything, boost::thread_interrupted included, left the call.
    bool threw() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threw_;
    }

private:
    void run(const std::function<Message()>& call) {
        Message result;
        bool threw = false;
        try {
            result = call();
        } catch (...) {
            threw = true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = result;
            threw_ = threw;
            finished_ = true;
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool threw_ = false;
    Message result_;
    boost::thread thread_;  // last: it starts running in the constructor
};

// Answers every request published to its topic with a "Reply" on the
// request's reply topic: inside the delivery (so on the publishing thread,
// within its publish call) or from a thread of its own.
class Responder : public IMessageSink {
public:
    enum Mode { InsideDelivery, OwnThread };

    Responder(const std::string& topic, Mode mode) : mode_(mode) {
        if (mode_ == OwnThread) {
            worker_ = std::thread([this] { serve(); });
        }
        MessageDispatcher::getInstance()->subscribe(this, topic);
    }
    ~Responder() override {
        // No delivery runs once this returns; then the worker can stop.
        endSubscriptions();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) {
            worker_.join();
        }
    }

    void receiveMessage(Message request) override {
        const Message reply = makeMessage(request->getReplyTopic(), "Reply");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            replies_.push_back(reply);
            if (mode_ == OwnThread) {
                queue_.push_back(reply);
            }
        }
        if (mode_ == InsideDelivery) {
            MessageDispatcher::getInstance()->publish(reply);
        } else {
            changed_.notify_all();
        }
    }

    std::vector<Message> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<Message> replies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            const Message reply = queue_.front();
            queue_.pop_front();
            lock.unlock();
            MessageDispatcher::getInstance()->publish(reply);
            lock.lock();
        }
    }

    const Mode mode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<Message> queue_;
    std::vector<Message> requests_;
    std::vector<Message> replies_;
    std::thread worker_;
};

class DispatcherHelperTest : public ::testing::Test {
protected:
    DispatcherHelperTest() {
        dispatcher.onPublish([this] { published.set(); });
    }

    // The sinks of the handlers made so far: each handler's first call is
    // its subscription to the agent event topic.
    std::vector<IMessageSink*> handlerSinks() const {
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
        EXPECT_EQ(sinks.size(), 1u);
        return sinks.empty() ? nullptr : sinks.front();
    }
    // Expects exactly one unsubscribe for `sink`, with the empty topic.
    void expectUnsubscribedOnce(IMessageSink* sink) const {
        const std::vector<DispatcherCall> calls = dispatcher.callsFor(DispatcherCall::Unsubscribe, sink);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].topic, "");
    }
    // Waits until the request has been published and its caller blocks in
    // the wait that follows.
    void waitUntilCallerBlocks() {
        ASSERT_TRUE(published.isSetWithin(kPromptly));
        ASSERT_TRUE(busport_test::requestWaitsWithin(dispatcher, request->getReplyTopic()));
    }

    RecordingDispatcher dispatcher;
    ScopedDispatcher installed{&dispatcher};
    Flag published;
    const Message request = makeMessage(kTargetTopic, kRequestType, "target://my-reply");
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
    EXPECT_EQ(built->getPayload(), payload);
    const CommonMessageProperties& properties = built->getProperties();
    EXPECT_EQ(properties.intProperty, 0);
    EXPECT_EQ(properties.suppliedId.getValue(), suppliedId.getValue());
    EXPECT_NE(properties.messageId.getValue(), suppliedId.getValue());
    EXPECT_EQ(properties.senderName, "");
    EXPECT_EQ(properties.priority, 0);
    EXPECT_FALSE(properties.attachment);
}

TEST_F(DispatcherHelperTest, EveryBuiltRequestHasAReplyTopicOfItsOwnWhereItsHandlerListens) {
    const UUId suppliedId;
    const boost::shared_ptr<MessageHandler> first =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, suppliedId);
    const boost::shared_ptr<MessageHandler> second =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, suppliedId);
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
    EXPECT_EQ(calls[1].topic, "target://my-reply");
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
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, RefusedPublicationEndsTheRequestAtOnce) {
    dispatcher.refusePublish(true);

    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(DispatcherHelper::sendMsgAndWait(request, kLongTimeout));
    EXPECT_LT(Clock::now() - start, kPromptly);

    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 1u);
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AResponderOnAnotherThreadIsAnswered) {
    const Responder responder(kTargetTopic, Responder::OwnThread);

    const Message result = DispatcherHelper::sendAndWait(request, kLongTimeout);

    ASSERT_EQ(responder.requests().size(), 1u);
    EXPECT_EQ(responder.requests()[0], request);
    EXPECT_EQ(result, responder.replies()[0]);
    // By the time the call returned its handler had ended its subscriptions.
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AReplyPublishedInsideThePublishCallIsNotMissed) {
    const Responder responder(kTargetTopic, Responder::InsideDelivery);

    Caller caller([this] { return DispatcherHelper::sendAndWait(request, kNoTimeout); });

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
        requests.push_back(makeMessage(kTargetTopic, kRequestType, "target://caller-" + std::to_string(i)));
    }
    std::vector<std::unique_ptr<Caller>> threads;
    for (const Message& each : requests) {
        threads.push_back(
            std::unique_ptr<Caller>(new Caller([each] { return DispatcherHelper::sendAndWait(each, kLongTimeout); })));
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

    EXPECT_GE(elapsed, std::chrono::seconds(1) - kClockSlack);
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, ADeadlineAlreadyPassedIsNotWaitedFor) {
    for (const std::int32_t timeout : {0, -5, std::numeric_limits<std::int32_t>::min()}) {
        SCOPED_TRACE(timeout);
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(DispatcherHelper::sendAndWait(request, timeout));
        EXPECT_LT(Clock::now() - start, kPromptly);
    }
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 3u);
}

TEST_F(DispatcherHelperTest, AgentStartedLeavesTheWaitAloneAndAgentShutdownEndsItEmpty) {
    Caller caller([this] { return DispatcherHelper::sendAndWait(request, kLongTimeout); });
    ASSERT_NO_FATAL_FAILURE(waitUntilCallerBlocks());

    dispatcher.publish(makeMessage(kAgentTopic, "AgentStarted"));
    EXPECT_FALSE(caller.finishesWithin(kStillWaiting));
    dispatcher.publish(makeMessage(kAgentTopic, "AgentShutdown"));

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_FALSE(caller.result());
    EXPECT_FALSE(caller.threw());
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AnInterruptedWaitEndsEmptyWithoutAnException) {
    Caller caller([this] { return DispatcherHelper::sendAndWait(request, kNoTimeout); });
    ASSERT_NO_FATAL_FAILURE(waitUntilCallerBlocks());

    caller.interrupt();

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_FALSE(caller.result());
    EXPECT_FALSE(caller.threw());
    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, AnEmptyMessageEndsEmptyWithoutTouchingTheDispatcher) {
    EXPECT_FALSE(DispatcherHelper::sendAndWait(Message(), kNoTimeout));
    EXPECT_FALSE(DispatcherHelper::sendMsgAndWait(Message(), kNoTimeout));
    EXPECT_TRUE(dispatcher.calls().empty());
}

TEST_F(DispatcherHelperTest, AnExceptionFromTheDispatcherPassesOutAndTheHandlerIsReleased) {
    dispatcher.onPublish([] { throw std::runtime_error("publish failed"); });

    EXPECT_THROW(DispatcherHelper::sendAndWait(request, kLongTimeout), std::runtime_error);

    expectUnsubscribedOnce(onlyHandler());
}

TEST_F(DispatcherHelperTest, SendMessagePublishesDespiteRefusals) {
    dispatcher.refuseSubscribe(true);
    dispatcher.refusePublish(true);

    boost::shared_ptr<MessageHandler> handler = DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, UUId());

    ASSERT_TRUE(handler);
    EXPECT_EQ(dispatcher.callsOf(DispatcherCall::Publish).size(), 1u);
    EXPECT_FALSE(handler->waitForResponse(0));
    IMessageSink* const sink = onlyHandler();
    handler.reset();
    expectUnsubscribedOnce(sink);
}

TEST_F(DispatcherHelperTest, SendMessageHoldsAReplyThatComesBeforeTheCallerWaits) {
    const boost::shared_ptr<MessageHandler> handler =
        DispatcherHelper::sendMessage(kTargetTopic, kRequestType, {}, UUId());
    const std::vector<DispatcherCall> publishes = dispatcher.callsOf(DispatcherCall::Publish);
    ASSERT_EQ(publishes.size(), 1u);
    const Message reply = makeMessage(publishes[0].message->getReplyTopic(), "Reply");
    dispatcher.publish(reply);

    Caller caller([handler] { return handler->waitForResponse(kNoTimeout); });

    ASSERT_TRUE(caller.finishesWithin(kPromptly));
    EXPECT_EQ(caller.result(), reply);
}

TEST_F(DispatcherHelperTest, ByteStringRequestIsBuiltSentAndAnswered) {
    const Responder responder(kTargetTopic, Responder::OwnThread);
    const UUId suppliedId;
    const boost::shared_ptr<ISerializable> payload = boost::make_shared<TestPayload>();

    const Message result = DispatcherHelper::sendAndWait(kTargetTopic, kRequestType, payload, kLongTimeout, suppliedId);

    ASSERT_EQ(responder.requests().size(), 1u);
    const Message seen = responder.requests()[0];
    EXPECT_EQ(seen->getTargetTopic(), kTargetTopic);
    EXPECT_EQ(seen->getMessageType(), kRequestType);
    EXPECT_EQ(seen->getPayload(), payload);
    EXPECT_EQ(seen->getProperties().suppliedId.getValue(), suppliedId.getValue());
    EXPECT_TRUE(isFreshReplyTopic(seen->getReplyTopic())) << seen->getReplyTopic();
    EXPECT_EQ(result, responder.replies()[0]);
    expectUnsubscribedOnce(onlyHandler());
}

TEST(DispatcherHelperAssignmentTest, CopyAssignmentReturnsTheAssignedObject) {
    DispatcherHelper assigned;
    const DispatcherHelper other{};
    EXPECT_EQ(&(assigned = other), &assigned);
}

}  // namespace
