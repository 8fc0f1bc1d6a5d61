// The agent event topic across processes: only "AgentStarted" and
// "AgentShutdown" travel on it. A message of another type published there
// reaches the publishing process's own sinks and no other process; one that
// arrives all the same (from a client that is no dispatcher) is dropped and
// counted, so a request waiting in another process is not answered by it.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/HandlerWaiting.h"

namespace {

using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;

// A request of this process waiting `timeoutSeconds` for a reply on its own
// thread; ready once the thread waits.
class WaitingRequest {
public:
    explicit WaitingRequest(std::int32_t timeoutSeconds)
        : handler_(
              DispatcherHelper::sendMessage("service://nobody", "Request", boost::shared_ptr<ISerializable>(), UUId())),
          waiter_([this, timeoutSeconds] {
              const Clock::time_point start = Clock::now();
              reply_ = handler_->waitForResponse(timeoutSeconds);
              waited_ = Clock::now() - start;
          }) {}
    ~WaitingRequest() {
        if (waiter_.joinable()) {
            waiter_.join();
        }
    }
    WaitingRequest(const WaitingRequest&) = delete;
    WaitingRequest& operator=(const WaitingRequest&) = delete;

    bool waiting() { return busport_test::threadsWaitWithin(*handler_, 1); }
    // Waits for the end of the wait; then reply() and waited() hold.
    void join() { waiter_.join(); }
    const MessagePtr& reply() const { return reply_; }
    Clock::duration waited() const { return waited_; }

private:
    boost::shared_ptr<MessageHandler> handler_;
    MessagePtr reply_;
    Clock::duration waited_{};
    std::thread waiter_;
};

class NatsAgentTopicTest : public ::testing::Test {
protected:
    NatsServer server;
    NatsDispatcher here{optionsFor(server)};
    ScopedDispatcher installed{&here};
    NatsDispatcher other{optionsFor(server)};  // stands for another process
};

TEST_F(NatsAgentTopicTest, AnotherTypeOnTheAgentTopicElsewhereAnswersNoRequestHere) {
    CollectingSink hereAgent(here, {kAgentTopic});
    CollectingSink otherAgent(other, {kAgentTopic});
    WaitingRequest request(1);
    ASSERT_TRUE(request.waiting());

    // From a dispatcher, and raw, as a client that filters nothing would.
    ASSERT_EQ(other.publish(makeMessage(kAgentTopic, "Event")), 0);
    std::string wire;
    std::string payloadType;
    ASSERT_EQ(
        busport::detail::encodeMessage(*makeMessage(kAgentTopic, "Junk"), PayloadCodecRegistry(), wire, payloadType),
        busport::detail::EncodeResult::Encoded);
    busport_test::RawNatsClient raw(server);
    raw.publish(busport::detail::subjectForTopic(kAgentTopic), wire);
    EXPECT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return here.droppedMessages() == 1; }));

    request.join();
    EXPECT_FALSE(request.reply());
    EXPECT_GE(request.waited(), std::chrono::milliseconds(950));
    // The publisher's own sinks had its message.
    ASSERT_EQ(otherAgent.count(), 1U);
    EXPECT_EQ(otherAgent.received()[0]->getMessageType(), "Event");

    // The announcements still cross: the first message to arrive here is
    // the one published after the stray ones.
    ASSERT_EQ(other.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED)), 0);
    ASSERT_TRUE(hereAgent.waitForCount(1));
    EXPECT_EQ(hereAgent.received()[0]->getMessageType(), RequestTopics::AGENT_STARTED);
    EXPECT_EQ(here.droppedMessages(), 1U);
}

TEST_F(NatsAgentTopicTest, AnAgentShutdownElsewhereStillReleasesARequestHere) {
    WaitingRequest request(20);
    ASSERT_TRUE(request.waiting());
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(other.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN)), 0);
    request.join();
    EXPECT_FALSE(request.reply());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(here.droppedMessages(), 0U);
}

}  // namespace
