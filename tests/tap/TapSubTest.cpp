// busport-tap sub against a real server, this test process and a peer
// process: what it prints for each kind of message, as text and as JSON, and
// which topics its patterns select.
#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <nlohmann/json.hpp>

#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "tests/tap/TapTestSupport.h"

namespace {

using busport_test::ChildProcess;
using busport_test::kPatience;
using busport_test::TapResult;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

const char kService[] = "service://peer";

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

class TapSubTest : public busport_test::TapTest {
protected:
    // Sends one message of each kind, one after the other, each once the
    // tap has printed the one before (they come from different connections,
    // whose order the server does not keep): a one-way message with a
    // StatusReport, one with a payload type the tap has no codec for, a
    // malformed message published raw, and a request to a peer with its
    // reply. Returns the tap's five lines; `replyTopic` is the request's.
    std::vector<std::string> sendEveryKind(ChildProcess& tap, std::string& replyTopic) {
        const auto responder = startPeer({"respond", kService});
        std::vector<std::string> lines;
        const auto nextLine = [&] {
            std::string line;
            EXPECT_TRUE(tap.readLine(line, kPatience)) << "the tap printed no line after " << lines.size();
            lines.push_back(line);
        };

        const auto greeting = busport_test::makeMessage("app://greeter", "Greeting");
        greeting->setPayload(boost::make_shared<StatusReportPayload>(7, "hello \"there\""));
        EXPECT_EQ(sender.publish(greeting), 0);
        nextLine();

        const auto blob = busport_test::makeMessage("app://blobs", "Data");
        blob->setPayload(
            boost::make_shared<busport_test::BlobPayload>(std::string("\x01\x02\xfe", 3) + std::string(40, 'A')));
        EXPECT_EQ(sender.publish(blob), 0);
        nextLine();

        natsConnection* raw = nullptr;
        EXPECT_EQ(natsConnection_ConnectTo(&raw, server.url().c_str()), NATS_OK);
        EXPECT_EQ(natsConnection_PublishString(raw, "busport.t.app_3A//raw", "not a message"), NATS_OK);
        natsConnection_FlushTimeout(raw, 5000);
        natsConnection_Destroy(raw);
        nextLine();

        const busport_test::ScopedDispatcher installed(&sender);
        const UUId identity("5a0c1b6e-0000-4000-8000-00000000abcd");
        const auto reply = DispatcherHelper::sendAndWait(kService, "Request", nullptr, 10, identity);
        EXPECT_TRUE(reply) << "the peer did not answer";
        nextLine();
        nextLine();
        // The request's line names its reply topic: the reply goes there.
        const std::size_t at = lines.size() >= 4 ? lines[3].find("replyTopic=") : std::string::npos;
        replyTopic = at == std::string::npos ? "" : lines[3].substr(at + 11, lines[3].find(' ', at) - at - 11);
        return lines;
    }
};

TEST_F(TapSubTest, PrintsEachKindOfMessageOnALineAndASummaryAtTheEnd) {
    const auto tap = startSub({"--count", "5"});
    std::string replyTopic;
    const std::vector<std::string> lines = sendEveryKind(*tap, replyTopic);
    ASSERT_EQ(lines.size(), 5U);

    EXPECT_THAT(lines[0], HasSubstr(" app://greeter Greeting sender="));
    EXPECT_THAT(lines[0], HasSubstr(" StatusReport code=7 text=\"hello \\x22there\\x22\""));
    EXPECT_THAT(lines[1], HasSubstr(" app://blobs Data "));
    EXPECT_THAT(lines[1], HasSubstr(" Blob size=43 hex=0102fe" + repeated("41", 29) + "..."));
    EXPECT_THAT(lines[2], HasSubstr(" malformed subject=busport.t.app_3A//raw size=13 (malformed"));
    EXPECT_THAT(lines[3], HasSubstr(" service://peer Request "));
    EXPECT_THAT(lines[3], HasSubstr(" supplied=5a0c1b6e-0000-4000-8000-00000000abcd"));
    ASSERT_THAT(replyTopic, StartsWith("target://"));
    // The reply, on the requester's inbox, to the request's reply topic,
    // with the topic of the request it answers.
    EXPECT_THAT(lines[4], HasSubstr(" " + replyTopic + " Reply [reply to service://peer] "));
    EXPECT_THAT(lines[4], HasSubstr(" StatusReport code=0 text=\"answer to 5a0c1b6e-0000-4000-8000-00000000abcd\""));

    // --count 5: it stops by itself and prints the summary.
    const TapResult end = finish(*tap);
    EXPECT_EQ(end.exitStatus, 0) << end.errors;
    const std::string table = ::testing::PrintToString(end.lines);
    EXPECT_THAT(table, HasSubstr("1  app://greeter"));
    EXPECT_THAT(table, HasSubstr("1  (malformed)"));
    EXPECT_THAT(table, HasSubstr("1  " + replyTopic));
    EXPECT_THAT(table, HasSubstr("5  (total)"));
}

TEST_F(TapSubTest, JsonLinesParseAndCarryEveryField) {
    const auto tap = startSub({"--json", "--count", "5"});
    std::string replyTopicSeen;
    const std::vector<std::string> lines = sendEveryKind(*tap, replyTopicSeen);
    ASSERT_EQ(lines.size(), 5U);
    std::vector<json> objects;
    for (const std::string& line : lines) {
        objects.push_back(json::parse(line));  // throws, failing the test, on anything but one JSON object
        ASSERT_TRUE(objects.back().is_object()) << line;
        EXPECT_TRUE(objects.back()["time"].is_string()) << line;
    }
    for (const std::size_t decoded : {0U, 1U, 3U, 4U}) {
        for (const char* key :
             {"topic", "type", "sender", "id", "suppliedId", "replyTopic", "isReply", "payloadType", "payload"}) {
            EXPECT_TRUE(objects[decoded].contains(key)) << key << " missing from " << lines[decoded];
        }
        EXPECT_FALSE(objects[decoded].contains("malformed")) << lines[decoded];
    }

    EXPECT_EQ(objects[0]["topic"], "app://greeter");
    EXPECT_EQ(objects[0]["payloadType"], "StatusReport");
    EXPECT_EQ(objects[0]["payload"], json({{"code", 7}, {"text", "hello \"there\""}}));
    EXPECT_EQ(objects[0]["isReply"], false);

    EXPECT_EQ(objects[1]["payloadType"], "Blob");
    EXPECT_EQ(objects[1]["payload"]["size"], 43);
    EXPECT_EQ(objects[1]["payload"]["hex"], "0102fe" + repeated("41", 29));

    EXPECT_EQ(objects[2]["malformed"]["subject"], "busport.t.app_3A//raw");
    EXPECT_EQ(objects[2]["malformed"]["size"], 13);

    const json& request = objects[3];
    const json& reply = objects[4];
    EXPECT_EQ(request["topic"], kService);
    EXPECT_EQ(request["suppliedId"], "5a0c1b6e-0000-4000-8000-00000000abcd");
    EXPECT_EQ(request["payload"], nullptr);
    ASSERT_TRUE(request["replyTopic"].is_string());
    EXPECT_EQ(reply["topic"], request["replyTopic"]);
    EXPECT_EQ(reply["isReply"], true);
    EXPECT_EQ(reply["requestTopic"], kService);
    EXPECT_EQ(reply["type"], "Reply");
    EXPECT_EQ(reply["payload"]["text"], "answer to 5a0c1b6e-0000-4000-8000-00000000abcd");
    EXPECT_NE(reply["id"], request["id"]);

    // Standard output holds the JSON lines only; the summary goes to
    // standard error.
    const TapResult end = finish(*tap);
    EXPECT_EQ(end.exitStatus, 0);
    EXPECT_TRUE(end.lines.empty()) << ::testing::PrintToString(end.lines);
    EXPECT_THAT(end.errors, HasSubstr("5  (total)"));
}

TEST_F(TapSubTest, CtrlCEndsItWithTheSummary) {
    const auto tap = startSub({});
    ASSERT_EQ(sender.publish(busport_test::makeMessage("app://greeter", "Greeting")), 0);
    std::string line;
    ASSERT_TRUE(tap->readLine(line, kPatience));
    ::kill(tap->pid(), SIGINT);
    const TapResult end = finish(*tap);
    EXPECT_EQ(end.exitStatus, 0) << end.errors;
    EXPECT_THAT(::testing::PrintToString(end.lines), HasSubstr("1  (total)"));
}

// Topics are byte strings: every byte that NATS gives a meaning in subjects,
// spaces, bytes >= 128 and topics long enough to travel hashed are ordinary
// bytes to a pattern.
TEST_F(TapSubTest, PatternsSelectExactlyTheMatchingTopics) {
    const std::string longPrefix = "long://" + std::string(1500, 'x');
    struct Case {
        std::string topic;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"a.b", true},       {"a.bc", false},       {"a", false},           {"star*", true},
        {"starry", true},    {"sta", false},        {"gt>", true},          {"gt>x", false},
        {"wild.*.>", true},  {"sp ace://x", true},  {"sp ace:/", false},    {"caf\xc3\xa9://1", true},
        {"cafe://1", false}, {"raw\xff://1", true}, {"raw\xfe://1", false}, {longPrefix + "1", true},
        {"long://y", false}, {"", false},
    };
    const std::vector<std::string> patterns = {
        "a.b", "star*", "gt>", "wild.*.>", "sp ace://*", "caf\xc3\xa9://*", "raw\xff*", longPrefix + "*", "end"};
    std::vector<std::string> arguments = {"--json", "--count", "10"};
    arguments.insert(arguments.end(), patterns.begin(), patterns.end());
    const auto tap = startSub(arguments);
    std::set<std::string> expected;
    for (const Case& each : cases) {
        ASSERT_EQ(sender.publish(busport_test::makeMessage(each.topic, "Probe")), 0);
        if (each.shown) {
            expected.insert(each.topic);
        }
    }
    ASSERT_EQ(sender.publish(busport_test::makeMessage("end", "Probe")), 0);

    const TapResult end = finish(*tap);
    ASSERT_EQ(end.lines.size(), expected.size() + 1) << ::testing::PrintToString(end.lines);
    std::set<std::string> shown;
    for (const std::string& line : end.lines) {
        shown.insert(json::parse(line)["topic"].get<std::string>());
    }
    EXPECT_EQ(shown.count("end"), 1U);
    shown.erase("end");
    // A byte that is not part of valid UTF-8 is written as the code point of
    // the same number: \xff comes back as U+00FF.
    std::set<std::string> asJson;
    for (const std::string& topic : expected) {
        asJson.insert(topic == "raw\xff://1" ? "raw\xc3\xbf://1" : topic);
    }
    EXPECT_EQ(shown, asJson);
}

}  // namespace
