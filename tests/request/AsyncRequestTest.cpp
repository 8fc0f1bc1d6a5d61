// asyncSendAndWait on the built-in hub (through a forwarding recording
// dispatcher, which shows what was subscribed, unsubscribed and published):
// replies, timeouts, refusals, "AgentShutdown", thousands outstanding on one
// thread, use_future, and destroying the io_context with requests outstanding.
#include "busport/request/AsyncRequest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/UUId.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/NoWaitPublish.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/AsyncOutcome.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/Responder.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::DispatcherCall;
using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::Responder;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;
using Message = boost::shared_ptr<LocalMessage>;
using std::chrono::milliseconds;

const char kService[] = "service://async";

using Outcome = busport_test::AsyncOutcome;
using busport_test::recordInto;

Message makeRequest(const std::string& topic) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = "Ask";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    return boost::make_shared<LocalMessage>(properties);
}

// The sinks subscribed to a reply topic or the agent event topic that no
// later unsubscribe(sink, "") let go: once the requests are done, there must
// be none.
std::vector<IMessageSink*> stillSubscribed(const RecordingDispatcher& dispatcher) {
    std::map<IMessageSink*, bool> subscribed;
    for (const DispatcherCall& call : dispatcher.calls()) {
        const bool requestTopic = call.topic.rfind(RequestTopics::REPLY_TOPIC_PREFIX, 0) == 0 ||
                                  call.topic == RequestTopics::AGENT_EVENT_TOPIC;
        if (call.kind == DispatcherCall::Subscribe && requestTopic) {
            subscribed[call.sink] = true;
        } else if (call.kind == DispatcherCall::Unsubscribe && call.topic.empty()) {
            subscribed[call.sink] = false;
        }
    }
    std::vector<IMessageSink*> left;
    for (const auto& sink : subscribed) {
        if (sink.second) {
            left.push_back(sink.first);
        }
    }
    return left;
}

std::size_t subscriptionsTo(const RecordingDispatcher& dispatcher, const std::string& topic) {
    const std::vector<DispatcherCall> subscribes = dispatcher.callsOf(DispatcherCall::Subscribe);
    return static_cast<std::size_t>(std::count_if(subscribes.begin(), subscribes.end(),
                                                  [&](const DispatcherCall& call) { return call.topic == topic; }));
}

// A service that keeps every request it gets, to answer later.
class HeldRequests : public IMessageSink {
public:
    explicit HeldRequests(const std::string& topic) { MessageDispatcher::getInstance()->subscribe(this, topic); }
    ~HeldRequests() override { endSubscriptions(); }
    HeldRequests(const HeldRequests&) = delete;
    HeldRequests& operator=(const HeldRequests&) = delete;

    void receiveMessage(Message request) override {
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
    }
    std::vector<Message> requests() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Message> requests_;
};

// The reply to `request`, carrying its supplied identifier.
Message answerTo(const Message& request) {
    CommonMessageProperties properties;
    properties.targetTopic = request->getReplyTopic();
    properties.messageType = "Reply";
    properties.suppliedId = request->getProperties().suppliedId;
    return boost::make_shared<LocalMessage>(properties);
}

class AsyncRequestTest : public ::testing::Test {
protected:
    RecordingDispatcher recording;
    ScopedDispatcher installed{&recording};
    boost::asio::io_context io;
};

// The responder answers inside the publish (on this thread, within the
// call) or from its own thread: either way the handler runs once, later,
// from run(), with the reply to its own request, and nothing stays
// subscribed.
TEST_F(AsyncRequestTest, TheReplyCompletesTheRequestThroughTheExecutor) {
    for (const Responder::Mode mode : {Responder::InsideDelivery, Responder::OwnThread}) {
        SCOPED_TRACE(mode == Responder::InsideDelivery ? "inside the publish" : "from another thread");
        recording.clear();
        const Responder responder(kService, mode);
        const Message request = makeRequest(kService);
        Outcome outcome;
        asyncSendAndWait(io.get_executor(), request, std::chrono::seconds(20), recordInto(outcome));
        EXPECT_EQ(outcome.calls, 0) << "the handler ran inside the call";

        io.restart();
        io.run();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, STATUS_OK);
        ASSERT_TRUE(outcome.reply);
        EXPECT_EQ(outcome.reply->getMessageType(), "Reply");
        EXPECT_EQ(outcome.reply->getTargetTopic(), request->getReplyTopic());
        EXPECT_EQ(responder.requests().size(), 1U);
        EXPECT_TRUE(stillSubscribed(recording).empty());
    }
}

TEST_F(AsyncRequestTest, TheBuildingOverloadSendsWhatTheHelperWould) {
    HeldRequests service(kService);
    const UUId identity;
    Outcome outcome;
    asyncSendAndWait(io.get_executor(), kService, "Ask", boost::make_shared<StatusReportPayload>(3, "three"),
                     std::chrono::seconds(20), identity, recordInto(outcome));
    ASSERT_EQ(service.requests().size(), 1U);
    const Message request = service.requests()[0];
    EXPECT_EQ(request->getMessageType(), "Ask");
    EXPECT_EQ(request->getProperties().intProperty, 0);
    EXPECT_EQ(request->getProperties().suppliedId.getValue(), identity.getValue());
    EXPECT_EQ(request->getReplyTopic().rfind(RequestTopics::REPLY_TOPIC_PREFIX, 0), 0U);
    EXPECT_GT(request->getReplyTopic().size(), std::string(RequestTopics::REPLY_TOPIC_PREFIX).size());
    EXPECT_TRUE(request->getPayload());

    ASSERT_EQ(MessageDispatcher::getInstance()->publish(answerTo(request)), 0);
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_OK);
}

// Nobody answers: run() does not return before the timeout (the request is
// work on the context), and returns soon after it.
TEST_F(AsyncRequestTest, ATimeoutEndsTheRequestWithoutAReply) {
    Outcome outcome;
    const Clock::time_point start = Clock::now();
    asyncSendAndWait(io.get_executor(), makeRequest("service://nobody"), milliseconds(100), recordInto(outcome));
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_FAILED);
    EXPECT_FALSE(outcome.reply);
    EXPECT_GE(outcome.when - start, milliseconds(100));
    EXPECT_LT(outcome.when - start, milliseconds(5000));
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

// The ways a request fails before anything waits: each completes once,
// with STATUS_FAILED, through the executor, and leaves nothing subscribed.
struct RefusalCase {
    const char* name;
    // What the request is, and what the dispatcher refuses.
    bool emptyMessage;
    bool emptyReplyTopic;
    milliseconds timeout;
    bool refuseSubscribe;
    bool refusePublish;
    // Whether the request is published all the same.
    bool published;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& refusal) { return out << refusal.name; }

class AsyncRequestRefusalTest : public AsyncRequestTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AsyncRequestRefusalTest, CompletesWithFailedOnce) {
    const RefusalCase& refusal = GetParam();
    const Responder responder(kService, Responder::InsideDelivery);
    recording.refuseSubscribe(refusal.refuseSubscribe);
    recording.refusePublish(refusal.refusePublish);
    Message request;
    if (!refusal.emptyMessage) {
        request = makeRequest(kService);
        if (refusal.emptyReplyTopic) {
            CommonMessageProperties properties = request->getProperties();
            properties.replyTopic.clear();
            request = boost::make_shared<LocalMessage>(properties);
        }
    }
    recording.clear();
    Outcome outcome;
    asyncSendAndWait(io.get_executor(), request, refusal.timeout, recordInto(outcome));
    EXPECT_EQ(outcome.calls, 0) << "the handler ran inside the call";
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_FAILED);
    EXPECT_FALSE(outcome.reply);
    EXPECT_EQ(recording.callsOf(DispatcherCall::Publish).size(), refusal.published ? 1U : 0U);
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, AsyncRequestRefusalTest,
    ::testing::Values(RefusalCase{"EmptyMessage", true, false, milliseconds(1000), false, false, false},
                      RefusalCase{"EmptyReplyTopic", false, true, milliseconds(1000), false, false, false},
                      RefusalCase{"ZeroTimeout", false, false, milliseconds(0), false, false, false},
                      RefusalCase{"NegativeTimeout", false, false, milliseconds(-5), false, false, false},
                      // The most negative timeout: no deadline is computed from it.
                      RefusalCase{"LowestTimeout", false, false, milliseconds::min(), false, false, false},
                      RefusalCase{"SubscribeRefused", false, false, milliseconds(1000), true, false, false},
                      RefusalCase{"PublishRefused", false, false, milliseconds(1000), false, true, true}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A standard exception out of the publish (the hub passes on what a
// responder threw) fails the request like a refusal.
TEST_F(AsyncRequestTest, AnExceptionOutOfThePublishFailsTheRequest) {
    recording.onPublish([] { throw std::runtime_error("responder failed"); });
    Outcome outcome;
    asyncSendAndWait(io.get_executor(), makeRequest(kService), std::chrono::seconds(20), recordInto(outcome));
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_FAILED);
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

// The asynchronous request's publish tells the dispatcher that nobody
// blocks for its reply; the blocking helper's does not.
TEST_F(AsyncRequestTest, OnlyTheAsynchronousPublishIsMarkedAsNotWaitedFor) {
    std::vector<bool> marked;
    recording.onPublish([&marked] { marked.push_back(NoWaitPublish::active()); });
    const Responder responder(kService, Responder::InsideDelivery);
    Outcome outcome;
    asyncSendAndWait(io.get_executor(), makeRequest(kService), std::chrono::seconds(20), recordInto(outcome));
    EXPECT_FALSE(NoWaitPublish::active()) << "the mark outlived the publish";
    EXPECT_TRUE(DispatcherHelper::sendAndWait(makeRequest(kService), 20));
    io.run();
    EXPECT_EQ(outcome.status, STATUS_OK);
    // Each request, then the responder's reply inside it.
    EXPECT_EQ(marked, (std::vector<bool>{true, true, false, false}));
}

// Scopes nest, and each thread has its own mark.
TEST(NoWaitPublishTest, ScopesNestAndStayOnTheirThread) {
    EXPECT_FALSE(NoWaitPublish::active());
    {
        const NoWaitPublish outer;
        {
            const NoWaitPublish inner;
            EXPECT_TRUE(NoWaitPublish::active());
        }
        EXPECT_TRUE(NoWaitPublish::active());
        bool elsewhere = true;
        std::thread([&elsewhere] { elsewhere = NoWaitPublish::active(); }).join();
        EXPECT_FALSE(elsewhere);
    }
    EXPECT_FALSE(NoWaitPublish::active());
}

// Every outstanding request hears the agent through one shared
// subscription: "AgentStarted" changes nothing, "AgentShutdown" releases
// them all, even those that would wait without limit.
TEST_F(AsyncRequestTest, AgentShutdownReleasesEveryOutstandingRequest) {
    constexpr int kRequests = 100;
    std::vector<Outcome> outcomes(kRequests);
    for (Outcome& outcome : outcomes) {
        asyncSendAndWait(io.get_executor(), makeRequest("service://nobody"), milliseconds::max(), recordInto(outcome));
    }
    EXPECT_EQ(subscriptionsTo(recording, RequestTopics::AGENT_EVENT_TOPIC), 1U);

    ASSERT_EQ(MessageDispatcher::getInstance()->publish(
                  makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_STARTED)),
              0);
    io.poll();
    for (const Outcome& outcome : outcomes) {
        ASSERT_EQ(outcome.calls, 0) << "AgentStarted ended a request";
    }

    std::thread announcer([] {
        MessageDispatcher::getInstance()->publish(
            makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN));
    });
    io.run();  // returns only once every request is done
    announcer.join();
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, STATUS_FAILED);
        EXPECT_FALSE(outcome.reply);
    }
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

// 10,000 requests outstanding on one thread's io_context, answered from
// another thread in a shuffled order: each handler gets the reply to its
// own request. The timeout only bounds the test when replies go missing.
TEST_F(AsyncRequestTest, TenThousandOutstandingRequestsEachGetTheirOwnReply) {
    constexpr std::size_t kRequests = 10000;
    HeldRequests service(kService);
    std::vector<std::string> identities(kRequests);
    std::vector<Outcome> outcomes(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        const UUId identity;
        identities[i] = identity.getValue();
        asyncSendAndWait(io.get_executor(), kService, "Ask", nullptr, std::chrono::seconds(60), identity,
                         recordInto(outcomes[i]));
    }
    EXPECT_EQ(subscriptionsTo(recording, RequestTopics::AGENT_EVENT_TOPIC), 1U);
    std::vector<Message> requests = service.requests();
    ASSERT_EQ(requests.size(), kRequests);

    std::thread answering([&requests] {
        std::shuffle(requests.begin(), requests.end(), std::mt19937(20270104));
        for (const Message& request : requests) {
            MessageDispatcher::getInstance()->publish(answerTo(request));
        }
    });
    io.run();
    answering.join();
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(outcomes[i].calls, 1) << "request " << i;
        ASSERT_EQ(outcomes[i].status, STATUS_OK) << "request " << i;
        ASSERT_EQ(outcomes[i].reply->getProperties().suppliedId.getValue(), identities[i]) << "request " << i;
    }
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

TEST_F(AsyncRequestTest, UseFutureGivesTheStatusAndTheReply) {
    const Responder responder(kService, Responder::OwnThread);
    std::future<std::tuple<BusportStatus, Message>> answered =
        asyncSendAndWait(io.get_executor(), makeRequest(kService), std::chrono::seconds(20), boost::asio::use_future);
    std::future<std::tuple<BusportStatus, Message>> unanswered =
        asyncSendAndWait(io.get_executor(), makeRequest("service://nobody"), milliseconds(1), boost::asio::use_future);
    io.run();
    const auto reply = answered.get();
    EXPECT_EQ(std::get<0>(reply), STATUS_OK);
    ASSERT_TRUE(std::get<1>(reply));
    EXPECT_EQ(std::get<1>(reply)->getMessageType(), "Reply");
    const auto none = unanswered.get();
    EXPECT_EQ(std::get<0>(none), STATUS_FAILED);
    EXPECT_FALSE(std::get<1>(none));
}

// Replies, timeouts and a shutdown race one another on an io_context run
// by two threads while a responder answers from its own: every handler
// runs exactly once.
TEST_F(AsyncRequestTest, ReplyTimeoutAndShutdownRacingCompleteEachRequestOnce) {
    constexpr int kRequests = 2000;
    const Responder responder(kService, Responder::OwnThread);
    std::vector<std::atomic<int>> calls(kRequests);
    std::atomic<int> done{0};
    for (int i = 0; i < kRequests; ++i) {
        asyncSendAndWait(io.get_executor(), makeRequest(kService), milliseconds(1 + i % 3),
                         [&calls, &done, i](BusportStatus, const Message&) {
                             ++calls[static_cast<std::size_t>(i)];
                             ++done;
                         });
    }
    std::thread second([this] { io.run(); });
    MessageDispatcher::getInstance()->publish(
        makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN));
    io.run();
    second.join();
    EXPECT_EQ(done.load(), kRequests);
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(calls[static_cast<std::size_t>(i)].load(), 1) << "request " << i;
    }
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

// Destroying the io_context with requests outstanding destroys their
// handlers uncalled, ends every subscription (a late reply reaches nobody)
// and leaks nothing (the sanitizer builds check the last).
TEST_F(AsyncRequestTest, DestroyingTheContextReleasesOutstandingRequests) {
    HeldRequests service(kService);
    auto handlerAlive = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = handlerAlive;
    int calls = 0;
    std::future<std::tuple<BusportStatus, Message>> future;
    {
        boost::asio::io_context context;
        for (int i = 0; i < 50; ++i) {
            asyncSendAndWait(context.get_executor(), makeRequest(kService), milliseconds::max(),
                             [handlerAlive, &calls](BusportStatus, const Message&) { ++calls; });
        }
        future = asyncSendAndWait(context.get_executor(), makeRequest(kService), milliseconds::max(),
                                  boost::asio::use_future);
        handlerAlive.reset();
        context.poll();
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired()) << "a handler outlived its context";
    EXPECT_THROW(future.get(), std::future_error);
    EXPECT_TRUE(stillSubscribed(recording).empty());
    for (const Message& request : service.requests()) {
        EXPECT_EQ(MessageDispatcher::getInstance()->publish(answerTo(request)), 0);
    }
    EXPECT_EQ(service.requests().size(), 51U);
}

// A handler bound to another context's executor runs there, after the
// request's own context has done its part: that context may be gone by
// then, and the request must not reach back into it (the sanitizer builds
// catch a use after free).
TEST_F(AsyncRequestTest, AHandlerOnAnotherContextRunsAfterTheRequestsContextIsGone) {
    const Responder responder(kService, Responder::InsideDelivery);
    boost::asio::io_context handlers;
    Outcome answered;
    Outcome timedOut;
    {
        boost::asio::io_context requests;
        asyncSendAndWait(requests.get_executor(), makeRequest(kService), milliseconds(20000),
                         boost::asio::bind_executor(handlers, recordInto(answered)));
        asyncSendAndWait(requests.get_executor(), makeRequest("service://nobody"), milliseconds(1),
                         boost::asio::bind_executor(handlers, recordInto(timedOut)));
        requests.run();
        EXPECT_EQ(answered.calls + timedOut.calls, 0) << "a handler ran on the request's context";
    }
    handlers.run();
    EXPECT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.status, STATUS_OK);
    EXPECT_TRUE(answered.reply);
    EXPECT_EQ(timedOut.calls, 1);
    EXPECT_EQ(timedOut.status, STATUS_FAILED);
    EXPECT_TRUE(stillSubscribed(recording).empty());
}

}  // namespace
