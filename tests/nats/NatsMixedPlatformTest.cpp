// A 32-bit Windows process and a 64-bit Linux process talk through the same
// server: a Windows requester (this test, under Wine) is answered by the
// Linux peer, and the Linux peer's request by a Windows peer. The numbers
// carried in intProperty and in the StatusReport's code have four different
// bytes and both signs, so that a difference in sizes or byte order between
// the two builds shows as a wrong number; the identifiers (suppliedId) must
// come back as they went.
//
// Built for Windows only, where the Linux peer (BUSPORT_HOST_NATS_PEER) is
// run by the process host; on Linux both peers would be the same program.
#ifdef _WIN32

#include <cstdint>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace {

using busport_test::ChildProcess;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;

const char kService[] = "service://mixed";
const std::int32_t kNumbers[] = {-2023406815 /* 0x87654321 */, 0x01020304, 2147483647, -2147483647 - 1, 0};

class NatsMixedPlatformTest : public ::testing::Test {
protected:
    // Starts `program` in `role`; it is ready (connected, and subscribed if
    // it serves) when this returns.
    std::unique_ptr<ChildProcess> startPeer(const std::string& program, const std::vector<std::string>& arguments,
                                            const std::string& log) {
        std::unique_ptr<ChildProcess> peer(new ChildProcess(program, arguments, server.directory() + "/" + log, true));
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << program << " did not start";
        return peer;
    }

    NatsServer server;
    NatsDispatcher dispatcher{optionsFor(server)};
    ScopedDispatcher installed{&dispatcher};
};

TEST_F(NatsMixedPlatformTest, AWindowsRequesterIsAnsweredByALinuxResponder) {
    const auto linuxPeer = startPeer(BUSPORT_HOST_NATS_PEER, {"respond", server.url(), kService}, "linux-peer.log");
    DispatcherBusport adapter;
    for (const std::int32_t number : kNumbers) {
        CommonMessageProperties properties;
        properties.targetTopic = kService;
        properties.messageType = "Request";
        properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
        properties.intProperty = number;
        BusportStatus status = STATUS_FAILED;
        const MessagePtr reply = adapter.sendAndWait(boost::make_shared<LocalMessage>(properties), 10, status);
        ASSERT_EQ(status, STATUS_OK) << number;
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->getMessageType(), "Reply");
        EXPECT_EQ(reply->getProperties().suppliedId.getValue(), properties.suppliedId.getValue());
        EXPECT_EQ(reply->getProperties().intProperty, number);
        const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
        ASSERT_TRUE(report);
        EXPECT_EQ(report->getCode(), number);
        EXPECT_EQ(report->getMessage(), "answer to " + properties.suppliedId.getValue());
    }

    // One-way, and in order: the Linux peer passes each event on.
    CollectingSink seen(dispatcher, {"events://from-peer"});
    for (const std::int32_t number : kNumbers) {
        adapter.send(busport_test::makeNumbered(kService, "Event", number));
    }
    ASSERT_TRUE(seen.waitForCount(std::size(kNumbers)));
    const auto received = seen.received();
    for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
        EXPECT_EQ(received[i]->getMessageType(), "EventSeen");
        EXPECT_EQ(received[i]->getProperties().intProperty, kNumbers[i]);
    }
}

TEST_F(NatsMixedPlatformTest, ALinuxRequesterIsAnsweredByAWindowsResponder) {
    const auto windowsPeer = startPeer(BUSPORT_NATS_PEER, {"respond", server.url(), kService}, "windows-peer.log");
    for (const std::int32_t number : kNumbers) {
        const auto linuxPeer =
            startPeer(BUSPORT_HOST_NATS_PEER, {"ask", server.url(), kService, std::to_string(number)}, "linux-ask.log");
        std::string asked;
        std::string answered;
        ASSERT_TRUE(linuxPeer->readLine(asked, kPatience));
        ASSERT_TRUE(linuxPeer->readLine(answered, kPatience));
        EXPECT_EQ(linuxPeer->waitForExit(kPatience), 0) << answered;

        // "asked ID", then "answered ID NUMBER CODE answer to ID".
        std::istringstream question(asked);
        std::string word;
        std::string identity;
        question >> word >> identity;
        ASSERT_EQ(word, "asked") << asked;
        std::istringstream answer(answered);
        std::string repliedIdentity;
        std::int64_t repliedNumber = 0;
        std::int64_t code = 0;
        answer >> word >> repliedIdentity >> repliedNumber >> code;
        ASSERT_EQ(word, "answered") << answered;
        std::string message;
        std::getline(answer >> std::ws, message);
        EXPECT_EQ(repliedIdentity, identity);
        EXPECT_EQ(repliedNumber, number);
        EXPECT_EQ(code, number);
        EXPECT_EQ(message, "answer to " + identity);
    }
}

}  // namespace

#endif  // _WIN32
