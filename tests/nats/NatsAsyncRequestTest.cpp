// asyncSendAndWait across processes: this test process, with a
// NatsDispatcher installed and one io_context run by the test's thread,
// sends requests that busport_nats_peer answers (or announces
// "AgentShutdown" to) through a server the test starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/UUId.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/request/AsyncRequest.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsPeerFixture.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/AsyncOutcome.h"
#include "tests/support/ChildProcess.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::ChildProcess;
using busport_test::kPatience;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using busport_test::ScopedLogger;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kService[] = "service://async-peer";

using Outcome = busport_test::AsyncOutcome;
using busport_test::recordInto;

class NatsAsyncRequestTest : public busport_test::NatsPeerFixture {
protected:
    boost::asio::io_context io;
};

// 10,000 requests outstanding at once on this one thread, each answered by
// the other process with its own identity: every handler gets its own
// reply. A plain callable and use_future both work.
TEST_F(NatsAsyncRequestTest, TenThousandOutstandingRequestsAreAnsweredFromAnotherProcess) {
    const auto peer = startPeer("respond", kService);
    constexpr std::size_t kRequests = 10000;
    std::vector<std::string> identities(kRequests);
    std::vector<Outcome> outcomes(kRequests);
    for (std::size_t i = 0; i < kRequests; ++i) {
        const UUId identity;
        identities[i] = identity.getValue();
        asyncSendAndWait(io.get_executor(), kService, "Request", nullptr, std::chrono::seconds(60), identity,
                         recordInto(outcomes[i]));
    }
    const UUId futureIdentity;
    std::future<std::tuple<BusportStatus, MessagePtr>> future =
        asyncSendAndWait(io.get_executor(), kService, "Request", nullptr, std::chrono::seconds(60), futureIdentity,
                         boost::asio::use_future);
    io.run();
    for (std::size_t i = 0; i < kRequests; ++i) {
        ASSERT_EQ(outcomes[i].calls, 1) << "request " << i;
        ASSERT_EQ(outcomes[i].status, STATUS_OK) << "request " << i;
        ASSERT_EQ(outcomes[i].reply->getMessageType(), "Reply");
        ASSERT_EQ(outcomes[i].reply->getProperties().suppliedId.getValue(), identities[i]) << "request " << i;
    }
    const auto answer = future.get();
    EXPECT_EQ(std::get<0>(answer), STATUS_OK);
    ASSERT_TRUE(std::get<1>(answer));
    EXPECT_EQ(std::get<1>(answer)->getProperties().suppliedId.getValue(), futureIdentity.getValue());
}

TEST_F(NatsAsyncRequestTest, ARequestNobodyAnswersTimesOut) {
    Outcome outcome;
    const Clock::time_point start = Clock::now();
    asyncSendAndWait(io.get_executor(), "service://nobody", "Request", nullptr, milliseconds(100), UUId(),
                     recordInto(outcome));
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_FAILED);
    EXPECT_FALSE(outcome.reply);
    EXPECT_GE(outcome.when - start, milliseconds(100));
    EXPECT_LT(outcome.when - start, milliseconds(5000));
}

// The other process announces "AgentShutdown": every outstanding request
// ends, those without a time limit too.
TEST_F(NatsAsyncRequestTest, AgentShutdownFromAnotherProcessReleasesEveryOutstandingRequest) {
    std::vector<Outcome> outcomes(100);
    for (Outcome& outcome : outcomes) {
        asyncSendAndWait(io.get_executor(), "service://nobody", "Request", nullptr, milliseconds::max(), UUId(),
                         recordInto(outcome));
    }
    const auto announcer = startPeer("shutdown");
    io.run();
    for (const Outcome& outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.status, STATUS_FAILED);
    }
}

// A request the connection cannot carry (past the server's maximum
// payload) is refused by the publish: it fails at once, through the
// executor, and its one log line says why.
TEST_F(NatsAsyncRequestTest, ARefusedPublishFailsTheRequest) {
    CommonMessageProperties properties;
    properties.targetTopic = kService;
    properties.messageType = "Request";
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    properties.senderName.assign(1 << 20, 's');
    CapturingLogger logger;
    const ScopedLogger scoped(&logger);
    Outcome outcome;
    const Clock::time_point start = Clock::now();
    asyncSendAndWait(io.get_executor(), boost::make_shared<LocalMessage>(properties), std::chrono::seconds(60),
                     recordInto(outcome));
    EXPECT_EQ(outcome.calls, 0) << "the handler ran inside the call";
    io.run();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.status, STATUS_FAILED);
    EXPECT_LT(outcome.when - start, std::chrono::seconds(30));
    EXPECT_EQ(logger.lines().size(), 1U);
}

}  // namespace
