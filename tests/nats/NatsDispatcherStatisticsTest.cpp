// NatsDispatcher::statistics() and the answers to statistics requests:
// dispatchers that stand for two processes send, receive, refuse and
// request, and the counts each reports (and answers over NATS, asked by a
// raw client) are what it did; the server's own count of subscriptions
// matches the gauge.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/UUId.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/StatisticsExchange.h"
#include "busport/nats/detail/StatisticsFields.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/AsyncRequest.h"
#include "busport/request/DispatcherHelper.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/AsyncOutcome.h"

namespace {

using busport::detail::StatisticsAnswer;
using busport_test::AsyncOutcome;
using busport_test::CollectingSink;
using busport_test::HeldService;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::RawNatsClient;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;

void expectSameCounters(const NatsStatistics& actual, const NatsStatistics& expected) {
    for (const busport::detail::StatisticsField& field : busport::detail::kStatisticsFields) {
        EXPECT_EQ(actual.*field.member, expected.*field.member) << field.name;
    }
}

NatsOptions namedOptions(const NatsServer& server, const std::string& name, bool answer = true) {
    NatsOptions options = optionsFor(server);
    options.name = name;
    options.answerStatistics = answer;
    return options;
}

// Asks every dispatcher on the server, waits for `expected` answers, and
// returns them by name (an answer that does not decode fails the test).
std::map<std::string, StatisticsAnswer> ask(RawNatsClient& asker, const std::string& inbox, std::size_t expected) {
    const std::size_t before = asker.received().size();
    asker.publish(busport::detail::kStatisticsSubject, "", inbox);
    EXPECT_TRUE(asker.waitForCount(before + expected));
    std::map<std::string, StatisticsAnswer> answers;
    const std::vector<RawNatsClient::Received> received = asker.received();
    for (std::size_t i = before; i < received.size(); ++i) {
        const std::optional<StatisticsAnswer> answer =
            busport::detail::decodeStatisticsAnswer(received[i].data.data(), received[i].data.size());
        EXPECT_TRUE(answer) << "answer " << i;
        if (answer) {
            answers[answer->name] = *answer;
        }
    }
    return answers;
}

class NatsDispatcherStatisticsTest : public ::testing::Test {
protected:
    NatsServer server{{"-m", "-1"}};
    // The server's own subscriptions (its system account's).
    const long serverSubscriptions = server.monitorNumber("/subsz", "num_subscriptions");
    const Clock::time_point start = Clock::now();
    NatsDispatcher sender{namedOptions(server, "sender")};
    NatsDispatcher receiver{namedOptions(server, "receiver")};
    RawNatsClient asker{server};
};

TEST_F(NatsDispatcherStatisticsTest, CountsWhatItSentRefusedReceivedAndDroppedAndAnswersWithIt) {
    CollectingSink sink(receiver, {"app://counted"});
    asker.watch("_INBOX.asker");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sender.publish(makeMessage("app://counted", "Counted")), 0);
    }
    // Past the server's maximum payload of 1 MiB.
    const boost::shared_ptr<LocalMessage> large = makeMessage("app://counted", "Large");
    large->setPayload(boost::make_shared<StatusReportPayload>(1, std::string(2 * 1024 * 1024, 'x')));
    ASSERT_EQ(sender.publish(large), NatsDispatcher::REFUSED_TOO_LARGE);
    // Bad input, which the receiver drops: counted in its bytes too.
    const std::string garbage("\xc1\xc1\xc1", 3);
    asker.publish(busport::detail::subjectForTopic("app://counted"), garbage);
    ASSERT_TRUE(sink.waitForCount(3));
    ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return receiver.droppedMessages() == 1; }));

    const NatsStatistics sent = sender.statistics();
    const NatsStatistics got = receiver.statistics();
    EXPECT_EQ(sent.published, 3U);
    EXPECT_EQ(sent.publishRefused, 1U);
    EXPECT_EQ(sent.received, 0U);
    EXPECT_GT(sent.bytesOut, 0U);
    EXPECT_EQ(sent.bytesIn, 0U);
    EXPECT_EQ(got.published, 0U);
    EXPECT_EQ(got.received, 3U);
    EXPECT_EQ(got.dropped, 1U);
    EXPECT_EQ(got.bytesIn, sent.bytesOut + garbage.size());
    for (const NatsStatistics& either : {sent, got}) {
        EXPECT_EQ(either.reconnects, 0U);
        EXPECT_EQ(either.replyRoutes, 0U);
        EXPECT_EQ(either.requestsWaiting, 0U);
    }
    // The agent event topic, the reply inbox and the statistics subject,
    // and the receiver's topic; the server counts the raw client's one too.
    EXPECT_EQ(sent.subscriptions, 3U);
    EXPECT_EQ(got.subscriptions, 4U);
    EXPECT_EQ(server.monitorNumber("/subsz", "num_subscriptions") - serverSubscriptions,
              static_cast<long>(sent.subscriptions + got.subscriptions + 1));

    // Nothing moves meanwhile: the answers carry the same counts.
    std::map<std::string, StatisticsAnswer> answers = ask(asker, "_INBOX.asker", 2);
    ASSERT_EQ(answers.count("sender"), 1U);
    ASSERT_EQ(answers.count("receiver"), 1U);
    expectSameCounters(answers["sender"].counters, sent);
    expectSameCounters(answers["receiver"].counters, got);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    for (const auto& entry : answers) {
        EXPECT_EQ(entry.second.url, server.url()) << entry.first;
        EXPECT_LE(entry.second.uptime, elapsed) << entry.first;
    }
    EXPECT_GE(answers["sender"].uptime, answers["receiver"].uptime);

    // Answering is not traffic: asking changes no count.
    expectSameCounters(sender.statistics(), sent);
    expectSameCounters(receiver.statistics(), got);
}

// A blocking and an asynchronous request wait at once for a service that
// holds them: both are counted until their replies have come, and the
// service remembers both routes.
TEST_F(NatsDispatcherStatisticsTest, CountsBlockingAndAsynchronousRequestsWhileTheyWait) {
    HeldService service(receiver, "service://held", "Reply");
    const ScopedDispatcher installed(&sender);
    boost::shared_ptr<LocalMessage> blockingReply;
    std::thread blocking(
        [&] { blockingReply = DispatcherHelper::sendAndWait("service://held", "Request", nullptr, 20000, UUId()); });
    boost::asio::io_context io;
    AsyncOutcome outcome;
    asyncSendAndWait(io.get_executor(), "service://held", "Request", nullptr, kPatience, UUId(),
                     busport_test::recordInto(outcome));
    std::thread running([&] { io.run(); });

    const bool bothWaiting =
        busport_test::becomesTrueWithin(kPatience, [&] { return sender.statistics().requestsWaiting == 2; });
    EXPECT_TRUE(bothWaiting);
    EXPECT_TRUE(service.requestArrived.opensWithin(kPatience));
    EXPECT_EQ(receiver.statistics().requestsWaiting, 0U);
    service.mayAnswer.open();
    blocking.join();
    running.join();
    ASSERT_TRUE(bothWaiting);
    ASSERT_TRUE(blockingReply);
    ASSERT_EQ(outcome.calls, 1);
    ASSERT_TRUE(outcome.reply);

    // A reply can be here before the service's publish of it has returned
    // and been counted: the service's count is waited for.
    EXPECT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return receiver.statistics().published >= 2U; }));
    const NatsStatistics asked = sender.statistics();
    const NatsStatistics answered = receiver.statistics();
    EXPECT_EQ(asked.requestsWaiting, 0U);
    EXPECT_EQ(asked.published, 2U);
    EXPECT_EQ(asked.received, 2U);
    EXPECT_EQ(answered.received, 2U);
    EXPECT_EQ(answered.published, 2U);
    EXPECT_EQ(answered.replyRoutes, 2U);
    EXPECT_EQ(asked.replyRoutes, 0U);
}

// Both connections come back after a restart: two reconnects.
TEST_F(NatsDispatcherStatisticsTest, CountsTheReconnectsOfBothConnections) {
    server.restart();
    EXPECT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return sender.statistics().reconnects == 2; }));
    EXPECT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return receiver.statistics().reconnects == 2; }));
    // And it answers on the connection it is back on (asked by a client of
    // its own: the fixture's takes the client's default 2 s to reconnect).
    RawNatsClient reconnectedAsker(server);
    reconnectedAsker.watch("_INBOX.asker");
    EXPECT_EQ(ask(reconnectedAsker, "_INBOX.asker", 2)["sender"].counters.reconnects, 2U);
}

TEST(NatsStatisticsAnswerTest, ADispatcherToldNotToAnswerDoesNot) {
    NatsServer server{{"-m", "-1"}};
    const long serverSubscriptions = server.monitorNumber("/subsz", "num_subscriptions");
    NatsDispatcher quiet(namedOptions(server, "quiet", false));
    NatsDispatcher answering(namedOptions(server, "answering"));
    RawNatsClient asker(server);
    asker.watch("_INBOX.asker");
    // Not subscribed at all: one subscription fewer, on the server too.
    EXPECT_EQ(quiet.statistics().subscriptions, answering.statistics().subscriptions - 1);
    EXPECT_EQ(server.monitorNumber("/subsz", "num_subscriptions") - serverSubscriptions,
              static_cast<long>(quiet.statistics().subscriptions + answering.statistics().subscriptions + 1));
    const std::map<std::string, StatisticsAnswer> answers = ask(asker, "_INBOX.asker", 1);
    EXPECT_EQ(answers.count("answering"), 1U);
    EXPECT_FALSE(asker.waitForCount(2, std::chrono::milliseconds(200)));
}

}  // namespace
