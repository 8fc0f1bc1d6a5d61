// The demo's scenario on the built-in hub: a service and a client, each
// with its own adapter, one-way messages and three requests.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/busport.h"
#include "tests/support/HandlerWaiting.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::makeMessage;
using Clock = std::chrono::steady_clock;
using MessagePtr = boost::shared_ptr<LocalMessage>;
using ::testing::ElementsAre;

const char kInventory[] = "service://inventory";
const char kPlanning[] = "service://planning";

MessagePtr makeRequest(const std::string& topic, const std::string& type) {
    return makeMessage(topic, type, RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue());
}

TEST(EndToEndTest, DemoScenarioOnTheBuiltInHub) {
    // The built-in hub, watched: the recorder hands every call on to a hub of
    // its own and lets the test see who subscribed.
    busport_test::RecordingDispatcher hub;
    const busport_test::ScopedDispatcher installed(&hub);

    // What each service callback saw: its own name and the message's type.
    std::vector<std::string> seen;
    std::vector<std::string> answeredReplyTopics;

    DispatcherBusport service;
    auto record = [&seen](const std::string& name) {
        return [&seen, name](MessagePtr message) { seen.push_back(name + ":" + message->getMessageType()); };
    };
    service.registerCallback(record("restock-1"), MessageAddress(kInventory, "Restock"));
    service.registerCallback(record("restock-2"), MessageAddress(kInventory, "Restock"));
    service.registerCallback(record("audit"), MessageAddress(kInventory, "Audit"));
    service.registerCallback(
        [&](MessagePtr request) {
            answeredReplyTopics.push_back(request->getReplyTopic());
            MessagePtr reply = makeMessage(request->getReplyTopic(), "QueryResult");
            reply->setPayload(boost::make_shared<StatusReportPayload>(0, "12 crates in stock"));
            service.send(reply);
        },
        MessageAddress(kInventory, "Query"));

    DispatcherBusport client;
    client.send(makeMessage(kInventory, "Restock"));
    client.send(makeMessage(kInventory, "Audit"));
    client.send(makeMessage(kInventory, "Discontinue"));
    EXPECT_THAT(seen, ElementsAre("restock-1:Restock", "restock-2:Restock", "audit:Audit"));

    // Answered.
    BusportStatus status = STATUS_FAILED;
    const MessagePtr query = makeRequest(kInventory, "Query");
    MessagePtr reply = client.sendAndWait(query, 5, status);
    EXPECT_EQ(status, STATUS_OK);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "QueryResult");
    EXPECT_EQ(reply->getTargetTopic(), query->getReplyTopic());
    EXPECT_THAT(answeredReplyTopics, ElementsAre(query->getReplyTopic()));
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getSerializableType(), "StatusReport");
    EXPECT_EQ(report->getCode(), 0);
    EXPECT_EQ(report->getMessage(), "12 crates in stock");

    // Unanswered, timeout 1 s.
    status = STATUS_OK;
    auto start = Clock::now();
    reply = client.sendAndWait(makeRequest(kPlanning, "Forecast"), 1, status);
    auto elapsed = Clock::now() - start;
    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_FALSE(reply);
    EXPECT_GE(elapsed, std::chrono::milliseconds(999));
    EXPECT_LT(elapsed, std::chrono::seconds(30));

    // Without time limit, released by "AgentShutdown" from another thread.
    // An announcement releases only a request that already waits, so the
    // agent announces once the request waits. Should the request never be
    // seen waiting (the test has failed then), the agent announces again
    // every 10 ms until the request has returned, for at most 30 s, so that
    // the test ends.
    const MessagePtr unanswered = makeRequest(kPlanning, "Forecast");
    std::atomic<bool> returned{false};
    std::atomic<bool> sawItWait{false};
    std::atomic<int> announcements{0};
    std::thread agent([&] {
        sawItWait = busport_test::requestWaitsWithin(hub, unanswered->getReplyTopic());
        DispatcherBusport agentBusport;
        const auto announce = [&] {
            agentBusport.send(makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN));
            ++announcements;
        };
        announce();
        for (int again = 0;
             !sawItWait && again < 3000 &&
             !busport_test::becomesTrueWithin(std::chrono::milliseconds(10), [&] { return returned.load(); });
             ++again) {
            announce();
        }
    });
    status = STATUS_OK;
    reply = client.sendAndWait(unanswered, MessageHandler::NO_TIMEOUT, status);
    returned.store(true);
    agent.join();
    EXPECT_TRUE(sawItWait.load());
    EXPECT_EQ(status, STATUS_FAILED);
    EXPECT_FALSE(reply);
    EXPECT_EQ(announcements.load(), 1);

    // The requests and the agent's announcements ran no service callback.
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(answeredReplyTopics.size(), 1u);
}

}  // namespace
