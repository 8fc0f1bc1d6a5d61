// Across real processes: this test process and busport_nats_peer, each a
// host with its own NatsDispatcher installed and the unchanged adapter and
// helper on top, exchange requests, replies, one-way messages and
// "AgentShutdown" through a server the test starts.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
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

class NatsProcessTest : public ::testing::Test {
protected:
    // Starts a peer in `role`; it is ready (connected and subscribed) when
    // this returns.
    std::unique_ptr<ChildProcess> startPeer(const std::string& role, const std::string& topic = "") {
        std::vector<std::string> arguments = {role, server.url()};
        if (!topic.empty()) {
            arguments.push_back(topic);
        }
        std::unique_ptr<ChildProcess> peer(
            new ChildProcess(BUSPORT_NATS_PEER, arguments, server.directory() + "/peer-" + role + ".log", true));
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << "the peer (" << role << ") did not start";
        return peer;
    }

    NatsServer server;
    NatsDispatcher dispatcher{optionsFor(server)};
    ScopedDispatcher installed{&dispatcher};
};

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
    properties.replyTopic = "target://" + UUId().getValue();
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
        dispatcher.publish(makeMessage("event://Client/Service/Agent", "AgentShutdown"));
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
        ASSERT_EQ(dispatcher.publish(makeMessage("event://Client/Service/Agent", "AgentShutdown")), 0);
        released = client->readLine(line, std::chrono::milliseconds(10)) && line == "released";
    }
    EXPECT_TRUE(released);
    EXPECT_EQ(client->waitForExit(kPatience), 0);
}

}  // namespace
