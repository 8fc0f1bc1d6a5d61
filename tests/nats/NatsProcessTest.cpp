// Across real processes: this test process and busport_nats_peer, each a
// host with its own NatsDispatcher installed and the unchanged adapter and
// helper on top, exchange requests, replies, one-way messages and
// "AgentShutdown" through a server the test starts.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsPeerFixture.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/ChildProcess.h"

namespace {

using busport_test::ChildProcess;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;

const char kService[] = "service://peer";

using NatsProcessTest = busport_test::NatsPeerFixture;

void expectAnswerTo(const MessagePtr& reply, const UUId& identity, std::int32_t code) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Reply");
    EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
    EXPECT_EQ(reply->getProperties().intProperty, code);
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), code);
    EXPECT_EQ(report->getMessage(), "answer to " + identity.getValue());
}

TEST_F(NatsProcessTest, TheHelperTheAdapterAndSendMessageGetTheirRepliesFromAnotherProcess) {
    const auto peer = startPeer("respond", kService);

    for (int i = 0; i < 5; ++i) {
        const UUId identity;
        expectAnswerTo(
            DispatcherHelper::sendAndWait(kService, "Request", boost::make_shared<StatusReportPayload>(), 10, identity),
            identity, 0);
    }

    DispatcherBusport adapter;
    CommonMessageProperties properties;
    properties.targetTopic = kService;
    properties.messageType = "Request";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    properties.intProperty = 77;
    BusportStatus status = STATUS_FAILED;
    const MessagePtr reply = adapter.sendAndWait(boost::make_shared<LocalMessage>(properties), 10, status);
    EXPECT_EQ(status, STATUS_OK);
    expectAnswerTo(reply, properties.suppliedId, 77);

    const UUId identity;
    const boost::shared_ptr<MessageHandler> handler =
        DispatcherHelper::sendMessage(kService, "Request", boost::shared_ptr<ISerializable>(), identity);
    expectAnswerTo(handler->waitForResponse(10), identity, 0);
}

// The numbers of the "Event" messages that one callback saw, in order.
// Written on the delivering thread; read there too, or once the adapter that
// held the callback is gone.
struct SeenNumbers {
    std::mutex mutex;
    std::vector<std::int32_t> numbers;

    std::size_t count() {
        const std::lock_guard<std::mutex> lock(mutex);
        return numbers.size();
    }
};

// The latest number delivered to a sink that stays subscribed throughout.
class LatestNumber : public IMessageSink {
public:
    explicit LatestNumber(MessageDispatcher& dispatcher, const std::string& topic) : dispatcher_(dispatcher) {
        EXPECT_EQ(dispatcher_.subscribe(this, topic), 0);
    }
    ~LatestNumber() override {
        dispatcher_.unsubscribe(this, "");
        unsubscribeOnDestroy = false;
    }
    LatestNumber(const LatestNumber&) = delete;
    LatestNumber& operator=(const LatestNumber&) = delete;

    void receiveMessage(MessagePtr message) override { latest.store(message->getProperties().intProperty); }

    std::atomic<std::int32_t> latest{-1};

private:
    MessageDispatcher& dispatcher_;
};

// Another process publishes numbered messages all the while this one makes
// adapters, registers callbacks on the topic and removes them (so under
// ThreadSanitizer every change races the NATS client's delivering thread).
// A callback sees an unbroken run of the numbers: from at most two past the
// latest one delivered when its registration returned (the publish of the
// one after may have begun before), until at least the one before the
// latest when its removal began, and none two past the latest when the
// removal returned.
TEST_F(NatsProcessTest, CallbacksRegisteredAndRemovedWhileAnotherProcessPublishesSeeAnUnbrokenRun) {
    const char kFlood[] = "events://flood";
    // Subscribed first, so that it has each message before any callback.
    LatestNumber keeper(dispatcher, kFlood);
    const auto peer = startPeer("flood", kFlood);
    ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return keeper.latest.load() >= 0; }));

    const MessageAddress address(kFlood, "Event");
    const auto record = [](SeenNumbers& seen) {
        return [&seen](MessagePtr message) {
            const std::lock_guard<std::mutex> lock(seen.mutex);
            seen.numbers.push_back(message->getProperties().intProperty);
        };
    };
    constexpr int kRounds = 150;
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SeenNumbers first;
        SeenNumbers second;
        auto adapter = std::make_unique<DispatcherBusport>();
        adapter->registerCallback(record(first), address);
        const std::int32_t firstRegistered = keeper.latest.load();
        ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return first.count() >= 2; }));
        adapter->registerCallback(record(second), address);
        const std::int32_t secondRegistered = keeper.latest.load();
        ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return second.count() >= 2; }));
        const std::int32_t removing = keeper.latest.load();
        adapter->unregisterCallbacks(address);
        const std::int32_t removed = keeper.latest.load();
        adapter.reset();  // waits for its deliveries

        for (const auto& check : {std::make_pair(&first, firstRegistered), std::make_pair(&second, secondRegistered)}) {
            const std::vector<std::int32_t>& numbers = check.first->numbers;
            SCOPED_TRACE("round " + std::to_string(round) + (check.first == &first ? ", first" : ", second") +
                         " callback");
            ASSERT_FALSE(numbers.empty());
            EXPECT_LE(numbers.front(), check.second + 2);
            for (std::size_t i = 1; i < numbers.size(); ++i) {
                EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << "at " << i;
            }
            EXPECT_GE(numbers.back(), removing - 1);
            EXPECT_LT(numbers.back(), removed + 2);
        }
    }
}

TEST_F(NatsProcessTest, OneWayMessagesCrossBothWaysInOrder) {
    const auto peer = startPeer("respond", kService);
    CollectingSink seen(dispatcher, {"events://from-peer"});
    DispatcherBusport adapter;
    constexpr int kEvents = 50;
    for (int i = 0; i < kEvents; ++i) {
        adapter.send(busport_test::makeNumbered(kService, "Event", i));
    }
    ASSERT_TRUE(seen.waitForCount(kEvents));
    const auto received = seen.received();
    for (int i = 0; i < kEvents; ++i) {
        EXPECT_EQ(received[static_cast<std::size_t>(i)]->getMessageType(), "EventSeen");
        EXPECT_EQ(received[static_cast<std::size_t>(i)]->getProperties().intProperty, i);
    }
}

TEST_F(NatsProcessTest, AnAgentShutdownFromAThirdProcessReleasesAWaitingClient) {
    std::atomic<bool> released{false};
    MessagePtr reply = makeMessage("untouched", "Untouched");
    const auto start = Clock::now();
    std::thread waiter([&] {
        reply = DispatcherHelper::sendAndWait("service://nobody", "Request", boost::shared_ptr<ISerializable>(),
                                              MessageHandler::NO_TIMEOUT, UUId());
        released.store(true);
    });
    // The peer announces the shutdown every 10 ms until it is stopped, so
    // the request is waiting by one of the announcements.
    const auto agent = startPeer("shutdown");
    if (!busport_test::becomesTrueWithin(
            std::chrono::seconds(20), [&] { return released.load(); }, std::chrono::milliseconds(10))) {
        // Without a release the waiter would never return: end the test.
        ADD_FAILURE() << "the waiting request was not released";
        dispatcher.publish(makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN));
    }
    waiter.join();
    EXPECT_FALSE(reply);
    EXPECT_LT(Clock::now() - start, kPatience);
    EXPECT_EQ(agent->stop(), 0);
}

TEST_F(NatsProcessTest, AnAgentShutdownFromHereReleasesAClientWaitingInAnotherProcess) {
    const auto client = startPeer("wait", "service://nobody");
    ASSERT_TRUE(client->waitForLine("waiting", kPatience));
    std::string line;
    bool released = false;
    for (int i = 0; i < 2000 && !released; ++i) {
        ASSERT_EQ(dispatcher.publish(makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN)), 0);
        released = client->readLine(line, std::chrono::milliseconds(10)) && line == "released";
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(client->waitForExit(kPatience), 0);
}

}  // namespace
