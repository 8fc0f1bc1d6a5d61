// A component whose callback throws on "AgentShutdown" silences nobody else:
// the requests waiting meanwhile are released all the same, and the agent
// that announced learns of the exception.
#include <array>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;

TEST(ThrowingCallbackTest, AComponentThatThrowsOnAgentShutdownKeepsNoRequestWaiting) {
    busport_test::RecordingDispatcher hub;
    const busport_test::ScopedDispatcher installed(&hub);

    // Joins the agent topic before any request does, so that it is the first
    // sink of the announcement.
    DispatcherBusport faulty;
    faulty.registerCallback([](MessagePtr) { throw std::runtime_error("component fault"); },
                            MessageAddress(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));

    // Long enough that a request still waiting when the test looks has not
    // been released by its timeout.
    constexpr std::int32_t kTimeoutSeconds = 60;
    constexpr std::size_t kRequests = 8;
    std::vector<MessagePtr> requests;
    for (std::size_t i = 0; i < kRequests; ++i) {
        requests.push_back(
            makeMessage("service://nobody", "Ask", RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue()));
    }
    std::array<std::atomic<int>, kRequests> statuses{};
    std::array<Clock::duration, kRequests> waited{};
    std::vector<std::thread> requesters;
    for (std::size_t i = 0; i < kRequests; ++i) {
        statuses[i] = -1;
        requesters.emplace_back([&, i] {
            DispatcherBusport client;
            BusportStatus status = STATUS_OK;
            const auto start = Clock::now();
            const MessagePtr reply = client.sendAndWait(requests[i], kTimeoutSeconds, status);
            waited[i] = Clock::now() - start;
            statuses[i] = reply ? -2 : status;
        });
    }
    bool allWait = true;
    for (const MessagePtr& request : requests) {
        allWait = busport_test::requestWaitsWithin(hub, request->getReplyTopic()) && allWait;
    }
    EXPECT_TRUE(allWait);

    DispatcherBusport agent;
    EXPECT_THROW(agent.send(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN)), std::runtime_error);

    for (std::thread& requester : requesters) {
        requester.join();
    }
    for (std::size_t i = 0; i < kRequests; ++i) {
        EXPECT_EQ(statuses[i].load(), STATUS_FAILED) << "request " << i;
        EXPECT_LT(waited[i], std::chrono::seconds(kTimeoutSeconds / 2)) << "request " << i << " waited out its timeout";
    }
}

}  // namespace
