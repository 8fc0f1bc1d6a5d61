// Topics as NATS subjects: every byte string maps to a valid subject under
// the library's prefix, the escaped form decodes back strictly, long topics
// go to a hashed subject; and against a real server every subscription
// receives exactly its own messages, whatever bytes the topics hold (a topic
// that spells protocol injects none).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsOracle.h"
#include "tests/nats/NatsTestSupport.h"

namespace {

using busport::detail::isInboxSubject;
using busport::detail::kMaxEscapedSubjectBytes;
using busport::detail::subjectForTopic;
using busport::detail::topicForSubject;
using busport_test::CollectingSink;
using busport_test::isValidLiteralSubject;
using busport_test::makeMessage;
using busport_test::NatsServer;
using busport_test::optionsFor;

struct TopicCase {
    std::string name;   // for the test's output
    std::string topic;  // the topic itself
};

std::ostream& operator<<(std::ostream& out, const TopicCase& c) { return out << c.name; }

std::string allBytes() {
    std::string text;
    for (int byte = 0; byte < 256; ++byte) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

// Topics whose bytes a subject must not show as they are.
std::vector<TopicCase> awkwardTopics() {
    std::vector<TopicCase> cases = {
        {"empty", ""},
        {"zero byte", std::string(1, '\0')},
        {"zero bytes inside", std::string("a\0b\0", 4)},
        {"space", "a b"},
        {"CR LF", "a\r\nb"},
        {"protocol injection", "inj.a 0\r\n\r\nPUB inj.evil"},
        {"dots", "a.b..c."},
        {"star", "*"},
        {"greater-than", ">"},
        {"wildcards inside", "a.*.>"},
        {"system subject", "$SYS.x"},
        {"escape look-alike", "_41"},
        {"lone escape character", "_"},
        {"bytes from 128", "\x80\xff\xfe"},
        {"invalid UTF-8", "\xc3\x28\xa0\xa1\xe2\x28\xa1"},
        {"valid UTF-8", "caf\xc3\xa9"},
        {"plain", RequestTopics::AGENT_EVENT_TOPIC},
        {"every byte", allBytes()},
    };
    for (int byte = 0; byte < 256; ++byte) {
        cases.push_back({"byte " + std::to_string(byte), std::string(1, static_cast<char>(byte))});
    }
    return cases;
}

TEST(NatsSubjectsTest, EveryTopicMapsToAValidSubjectThatDecodesBackToIt) {
    std::set<std::string> subjects;
    for (const TopicCase& c : awkwardTopics()) {
        const std::string subject = subjectForTopic(c.topic);
        EXPECT_TRUE(isValidLiteralSubject(subject)) << c << ": " << subject;
        EXPECT_EQ(subject.rfind("busport.", 0), 0U) << c;
        std::string decoded;
        ASSERT_TRUE(topicForSubject(subject, decoded)) << c << ": " << subject;
        EXPECT_EQ(decoded, c.topic) << c;
        EXPECT_TRUE(busport::detail::travelsOn(c.topic, subject)) << c;
        subjects.insert(subject);
    }
    // "every byte" repeats the single bytes, and the single bytes 0 and 128
    // repeat "zero byte" and others; all other topics are distinct, and so
    // must their subjects be.
    std::set<std::string> topics;
    for (const TopicCase& c : awkwardTopics()) {
        topics.insert(c.topic);
    }
    EXPECT_EQ(subjects.size(), topics.size());
}

TEST(NatsSubjectsTest, OnlyTheSpellingEscapingGivesDecodes) {
    const std::vector<std::string> notTopicSubjects = {
        "",                  // nothing
        "busport.t.",        // no token: the empty topic is "_"
        "busport.t._4",      // cut escape
        "busport.t._4g",     // not hex
        "busport.t._4a",     // lower-case hex
        "busport.t._41",     // 'A' is kept, so never escaped
        "busport.t.a.b",     // a dot is escaped, never raw
        "busport.t.a b",     // raw space
        "busport.t.__",      // two escape characters
        "busport.x.abc",     // another kind
        "busport.h.0123-4",  // hashed: no way back
        "other.t.abc",       // another prefix
    };
    for (const std::string& subject : notTopicSubjects) {
        std::string topic = "untouched";
        EXPECT_FALSE(topicForSubject(subject, topic)) << subject;
        EXPECT_EQ(topic, "untouched") << subject;
    }
    // A topic travels on its own subject only.
    const std::vector<std::pair<std::string, std::string>> mismatches = {
        {"a", "busport.t.b"},
        {"a", "busport.t.ab"},
        {"ab", "busport.t.a"},
        {" ", "busport.t._21"},
        {" ", "busport.t._2"},
        {"", "busport.t."},
        {"", "busport.t.__"},
        {"_", "busport.t._"},
        {"a", "busport.h.a"},
        {"a.b", "busport.t.a.b"},
        {std::string(2000, 'x'), "busport.t.x"},
    };
    for (const auto& mismatch : mismatches) {
        EXPECT_FALSE(busport::detail::travelsOn(mismatch.first, mismatch.second)) << mismatch.second;
    }
}

TEST(NatsSubjectsTest, LongTopicsGoToAShortHashedSubject) {
    // Kept bytes cost one subject byte, others three: the limit falls where
    // the escaped form would pass kMaxEscapedSubjectBytes.
    const std::size_t prefix = std::string("busport.t.").size();
    const std::string longest(kMaxEscapedSubjectBytes - prefix, 'a');
    EXPECT_EQ(subjectForTopic(longest), "busport.t." + longest);
    const std::vector<std::string> longTopics = {longest + "a", std::string(kMaxEscapedSubjectBytes, ' '),
                                                 std::string(1 << 20, 'x')};
    std::set<std::string> hashed;
    for (const std::string& topic : longTopics) {
        const std::string subject = subjectForTopic(topic);
        EXPECT_EQ(subject.rfind("busport.h.", 0), 0U);
        EXPECT_LE(subject.size(), 64U);
        EXPECT_TRUE(isValidLiteralSubject(subject)) << subject;
        EXPECT_EQ(subjectForTopic(topic), subject) << "the same topic, the same subject";
        EXPECT_TRUE(busport::detail::travelsOn(topic, subject));
        hashed.insert(subject);
    }
    EXPECT_EQ(hashed.size(), longTopics.size());
}

TEST(NatsSubjectsTest, InboxSubjectsHaveOneForm) {
    EXPECT_TRUE(isInboxSubject(busport::detail::inboxSubject("0f1e2d3c-aaaa-4bbb-8ccc-0123456789ab")));
    for (const std::string& subject :
         {std::string("busport.r."), std::string("busport.r.a.b"), std::string("busport.r.a b"),
          std::string("busport.r.a/b"), std::string("busport.r.") + std::string(65, 'a'), std::string("busport.t.abc"),
          std::string("_INBOX.abc")}) {
        EXPECT_FALSE(isInboxSubject(subject)) << subject;
    }
}

// Every awkward topic at once on a real server: each sink subscribed to one
// of them gets exactly the one message published to it, and a raw client
// listening on every subject sees nothing outside busport's prefix (the
// injection attempt makes no message on "inj.evil").
TEST(NatsSubjectsTest, EverySubscriptionReceivesExactlyItsOwnMessagesOnARealServer) {
    // Room for the 1 MiB topic, which the message carries in full.
    NatsServer server({}, -1, "max_payload: 4194304");
    NatsDispatcher receiver(optionsFor(server));
    NatsDispatcher sender(optionsFor(server));
    busport_test::RawNatsClient everything(server);
    everything.watch(">");

    std::vector<std::string> topics;
    for (const TopicCase& c : awkwardTopics()) {
        if (std::find(topics.begin(), topics.end(), c.topic) == topics.end()) {
            topics.push_back(c.topic);
        }
    }
    topics.push_back(std::string(1 << 20, 't'));
    topics.push_back(std::string(kMaxEscapedSubjectBytes, '.'));
    std::vector<std::unique_ptr<CollectingSink>> sinks;
    for (const std::string& topic : topics) {
        sinks.emplace_back(new CollectingSink(receiver));
        ASSERT_EQ(sinks.back()->subscribe(topic), 0) << busport::detail::printableText(topic);
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
        // Only the agent's announcements cross processes on the agent topic.
        const char* const type = topics[i] == RequestTopics::AGENT_EVENT_TOPIC ? RequestTopics::AGENT_STARTED : "Own";
        ASSERT_EQ(sender.publish(busport_test::makeNumbered(topics[i], type, static_cast<std::int32_t>(i))), 0)
            << busport::detail::printableText(topics[i]);
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
        ASSERT_TRUE(sinks[i]->waitForCount(1)) << busport::detail::printableText(topics[i]);
    }
    // Anything extra would have arrived before a message published after it.
    CollectingSink marker(receiver, {"marker"});
    ASSERT_EQ(sender.publish(makeMessage("marker", "Last")), 0);
    ASSERT_TRUE(marker.waitForCount(1));
    for (std::size_t i = 0; i < topics.size(); ++i) {
        const auto received = sinks[i]->received();
        ASSERT_EQ(received.size(), 1U) << busport::detail::printableText(topics[i]);
        EXPECT_EQ(received[0]->getTargetTopic(), topics[i]);
        EXPECT_EQ(received[0]->getProperties().intProperty, static_cast<std::int32_t>(i));
    }
    // The raw client sees the marker last, after everything the sender
    // wrote before it: an injected message would be one more.
    ASSERT_TRUE(everything.waitForCount(topics.size() + 1));
    const auto seen = everything.received();
    EXPECT_EQ(seen.size(), topics.size() + 1);
    EXPECT_EQ(seen.back().subject, subjectForTopic("marker"));
    for (const auto& message : seen) {
        EXPECT_EQ(message.subject.rfind("busport.", 0), 0U) << message.subject;
    }
    EXPECT_EQ(receiver.droppedMessages(), 0U);
}

}  // namespace
