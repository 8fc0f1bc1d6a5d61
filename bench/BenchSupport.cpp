// The shared pieces of the benchmark cases and the instruction-count driver
// (BenchSupport.h).
#include "BenchSupport.h"

#include <cstddef>
#include <utility>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/SilentSink.h"

namespace busport_bench {

const char* const kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;
const char* const kAgentStarted = RequestTopics::AGENT_STARTED;
const char* const kHotTopic = "event://Client/Service/Crowd";
const char* const kStatusRequest = "StatusRequest";
const char* const kStatusReply = "StatusReply";

boost::shared_ptr<LocalMessage> makeMessage(const std::string& targetTopic, const std::string& messageType,
                                            const std::string& replyTopic) {
    CommonMessageProperties properties;
    properties.targetTopic = targetTopic;
    properties.messageType = messageType;
    properties.replyTopic = replyTopic;
    // Moved, as a responder hands over a record it has no more use for.
    return boost::make_shared<LocalMessage>(std::move(properties));
}

namespace {

// Keeps the callbacks from being optimised away without making them cost
// more than a call: one plain increment of a global.
std::uint64_t deliveries = 0;

}  // namespace

void onMessage(boost::shared_ptr<LocalMessage> message) {
    benchmark::DoNotOptimize(message.get());
    ++deliveries;
}

IdealSink::IdealSink(MessageCallback callback) : callback_(std::move(callback)) { unsubscribeOnDestroy = false; }

// Out of line and called through a base pointer the compiler cannot see
// through, as the hub calls a sink.
__attribute__((noinline)) void IdealSink::receiveMessage(boost::shared_ptr<LocalMessage> message) {
    MessageCallback callable(callback_);
    callable(message);
}

void replyInPlace(boost::shared_ptr<LocalMessage> request) {
    MessageDispatcher::getInstance()->publish(makeMessage(request->getReplyTopic(), kStatusReply));
}

void makeTopicHot(MessageDispatcher& hub, const std::string& topic) {
    // The hub turns a topic hot at its 64th subscriber; a few more make
    // sure of it without reading the hub's internals.
    const std::size_t subscribers = 80;
    std::vector<busport_test::SilentSink> sinks(subscribers);
    for (busport_test::SilentSink& sink : sinks) {
        hub.subscribe(&sink, topic);
    }
    for (busport_test::SilentSink& sink : sinks) {
        hub.unsubscribe(&sink, topic);
    }
}

std::vector<std::string> topicNames(std::int64_t count) {
    std::vector<std::string> names;
    for (std::int64_t i = 0; i < count; ++i) {
        names.push_back("app://registry/topic/" + std::to_string(i));
    }
    return names;
}

}  // namespace busport_bench
