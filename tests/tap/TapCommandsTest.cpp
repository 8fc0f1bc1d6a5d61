// busport-tap req, pub, shutdown and the connection flags, against a real
// server and peer processes.
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <boost/pointer_cast.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"

#include "tests/tap/TapTestSupport.h"

namespace {

using busport_test::kPatience;
using busport_test::TapResult;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const char kService[] = "service://peer";

class TapCommandsTest : public busport_test::TapTest {};

TEST_F(TapCommandsTest, ReqPrintsTheReplyAndExitsZero) {
    const auto responder = startPeer({"respond", kService});
    const TapResult result = runTap({"req", kService, "Request", "--status", "4", "four", "--timeout", "5s"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    ASSERT_EQ(result.lines.size(), 1U) << result.errors;
    // The responder answers with the request's identity: the line is the
    // reply to this request, shown as sub shows replies.
    EXPECT_THAT(result.lines[0], HasSubstr(" Reply [reply to service://peer] "));
    EXPECT_THAT(result.lines[0], HasSubstr(" StatusReport code=0 text=\"answer to "));
}

TEST_F(TapCommandsTest, ReqWithoutAReplyExitsOneWhenItsTimeoutRunsOut) {
    const auto started = Clock::now();
    const TapResult result = runTap({"req", "nobody://here", "Request", "--timeout", "300ms"});
    const auto took = Clock::now() - started;
    EXPECT_EQ(result.exitStatus, 1) << result.errors;
    EXPECT_TRUE(result.lines.empty());
    EXPECT_THAT(result.errors, HasSubstr("no reply to nobody://here within 300ms"));
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, kPatience);
}

TEST_F(TapCommandsTest, PubReachesAReceiverInAnotherProcess) {
    busport_test::CollectingSink sink(sender, {"app://greeter"});
    const TapResult result = runTap({"pub", "app://greeter", "Greeting", "--status", "-3", "minus three"});
    EXPECT_EQ(result.exitStatus, 0) << result.errors;
    ASSERT_TRUE(sink.waitForCount(1, kPatience));
    const auto message = sink.received().front();
    EXPECT_EQ(message->getMessageType(), "Greeting");
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(message->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), -3);
    EXPECT_EQ(report->getMessage(), "minus three");
}

TEST_F(TapCommandsTest, ShutdownReleasesARequestWaitingInAnotherProcess) {
    const auto waiting = startPeer({"wait", kService});
    ASSERT_TRUE(waiting->waitForLine("waiting", kPatience));
    // "waiting" comes just before the request subscribes to the agent
    // topic: an announcement made before that releases nothing, so the tap
    // announces again until the peer is released (a bounded number of times).
    bool released = false;
    for (int attempt = 0; attempt < 50 && !released; ++attempt) {
        const TapResult result = runTap({"shutdown"});
        ASSERT_EQ(result.exitStatus, 0) << result.errors;
        released = waiting->waitForLine("released", std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(released);
}

// The server asks for a password; the tap gives a wrong one, as a flag or in
// the URL. It exits 2 with the client's words and the URL, and the password
// shows nowhere.
TEST_F(TapCommandsTest, WrongCredentialsExitTwoWithoutShowingThePassword) {
    busport_test::NatsServer guarded({"--user", "busport", "--pass", "right-password"});
    const std::string port = std::to_string(guarded.port());
    struct Case {
        std::vector<std::string> arguments;
        std::string secret;
    };
    const std::vector<Case> cases = {
        {{"--server", "nats://127.0.0.1:" + port, "--user", "busport", "--password", "Wr0ng-Flag-Secret"},
         "Wr0ng-Flag-Secret"},
        {{"--server", "nats://busport:Wr0ng-Url-Secret@127.0.0.1:" + port}, "Wr0ng-Url-Secret"},
    };
    for (const char* command : {"pub", "sub", "req", "shutdown"}) {
        for (const Case& each : cases) {
            std::vector<std::string> arguments = {command};
            if (std::string(command) == "pub" || std::string(command) == "req") {
                arguments.insert(arguments.end(), {"app://x", "Type"});
            }
            arguments.insert(arguments.end(), each.arguments.begin(), each.arguments.end());
            const TapResult result = runTap(arguments, false);
            SCOPED_TRACE(command + (" " + each.secret));
            EXPECT_EQ(result.exitStatus, 2) << result.errors;
            EXPECT_THAT(result.errors, HasSubstr("nats://127.0.0.1:" + port));
            EXPECT_THAT(result.errors, HasSubstr("Authorization"));
            EXPECT_THAT(result.errors, Not(HasSubstr(each.secret)));
            EXPECT_THAT(::testing::PrintToString(result.lines), Not(HasSubstr(each.secret)));
        }
    }
}

// The columns of a stats row: they are two spaces or more apart, and a name
// holds single spaces only.
std::vector<std::string> columnsOf(const std::string& row) {
    std::vector<std::string> columns;
    std::size_t start = row.find_first_not_of(' ');
    while (start != std::string::npos) {
        const std::size_t end = row.find("  ", start);
        columns.push_back(row.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : row.find_first_not_of(' ', end);
    }
    return columns;
}

TEST_F(TapCommandsTest, StatsListsEveryDispatcherWithWhatItDid) {
    const auto busy = startPeer({"respond", "service://busy"});
    const auto quiet = startPeer({"respond", "service://quiet"});
    {
        const busport_test::ScopedDispatcher installed(&sender);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(DispatcherHelper::sendAndWait("service://busy", "Request", nullptr, 10, UUId()));
        }
        ASSERT_TRUE(DispatcherHelper::sendAndWait("service://quiet", "Request", nullptr, 10, UUId()));
    }

    const TapResult result = runTap({"stats", "--wait", "1s"});
    ASSERT_EQ(result.exitStatus, 0) << result.errors;
    // A header, then the two peers (named after their role) and this process
    // (no name: ""), sorted by name.
    ASSERT_EQ(result.lines.size(), 4U) << ::testing::PrintToString(result.lines);
    const std::vector<std::string> header = columnsOf(result.lines[0]);
    ASSERT_EQ(header.size(), 13U) << result.lines[0];
    const auto column = [&header](const std::string& name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 1; i < result.lines.size(); ++i) {
        rows.push_back(columnsOf(result.lines[i]));
        ASSERT_EQ(rows.back().size(), header.size()) << result.lines[i];
        EXPECT_EQ(rows.back()[column("SERVER")], server.url()) << result.lines[i];
    }
    EXPECT_EQ(rows[0][column("NAME")], "\"\"");
    EXPECT_EQ(rows[1][column("NAME")], "\"busport_nats_peer respond\"");
    EXPECT_EQ(rows[2][column("NAME")], "\"busport_nats_peer respond\"");
    // This process sent four requests and got four replies; the peers got
    // three and one, and answered each.
    EXPECT_EQ(rows[0][column("PUBLISHED")], "4");
    EXPECT_EQ(rows[0][column("RECEIVED")], "4");
    EXPECT_EQ(rows[0][column("WAITING")], "0");
    std::multiset<std::string> peersReceived = {rows[1][column("RECEIVED")], rows[2][column("RECEIVED")]};
    EXPECT_EQ(peersReceived, (std::multiset<std::string>{"1", "3"}));
    for (std::size_t peer = 1; peer < 3; ++peer) {
        EXPECT_EQ(rows[peer][column("PUBLISHED")], rows[peer][column("RECEIVED")]) << result.lines[peer + 1];
        EXPECT_EQ(rows[peer][column("DROPPED")], "0");
        EXPECT_EQ(rows[peer][column("ROUTES")], rows[peer][column("RECEIVED")]);
    }
}

TEST_F(TapCommandsTest, StatsWithNobodyAnsweringExitsOneAfterItsWait) {
    busport_test::NatsServer empty;
    const auto started = Clock::now();
    const TapResult result = runTap({"stats", "--wait", "200ms", "--server", empty.url()}, false);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_THAT(result.errors, HasSubstr("no dispatcher answered within 200ms"));
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(200));
}

}  // namespace
