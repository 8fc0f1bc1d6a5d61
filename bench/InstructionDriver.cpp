// busport_bench_instructions CASE COUNT: runs one local path COUNT times in
// a loop, for bench/instructions to count its instructions under callgrind.
// `busport_bench_instructions --list` names the cases.
//
// Each case sets up what its path needs, then runs the path inside
// measuredLoop, which bench/instructions tells callgrind to count
// (--toggle-collect): the setup and teardown are not counted, and the
// difference between a run of COUNT and one of 2 COUNT takes out what the
// first pass through the loop costs once (lazy binding, first allocations).
// The loop's own increment and compare are counted, two or three
// instructions per operation.
//
// The NATS cases start a nats-server on 127.0.0.1 with a free port and stop
// it at the end; nobody subscribes to what they publish.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "BenchSupport.h"
#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/interfaces/UUId.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/DispatcherHelper.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/SilentSink.h"

#ifdef BUSPORT_BENCH_HAVE_NATS
#include <boost/make_shared.hpp>
#include <nats/nats.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/payload/StatusReportPayload.h"
#include "tests/support/NatsServer.h"
#endif

namespace busport_bench {
namespace {

// The one function whose calls callgrind counts. Out of line so that it
// has a name to toggle on; the operation is inlined into it.
template <typename Operation>
__attribute__((noinline)) void measuredLoop(std::uint64_t count, const Operation& operation) {
    for (std::uint64_t i = 0; i < count; ++i) {
        operation();
    }
}

void deliveryToOneCallback(std::uint64_t count) {
    DispatcherBusport adapter;
    adapter.registerCallback(&onMessage, MessageAddress(kAgentTopic, kAgentStarted));
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    measuredLoop(count, [&] { adapter.receiveMessage(message); });
}

void idealSink(std::uint64_t count) {
    IdealSink ideal(&onMessage);
    // Read anew on every call, so the compiler cannot see which sink it is.
    IMessageSink* volatile sink = &ideal;
    const boost::shared_ptr<LocalMessage> message = makeMessage(kAgentTopic, kAgentStarted);
    measuredLoop(count, [&] { sink->receiveMessage(message); });
}

// The hub's publish to one adapter with one callback on `topic`, on a hub of
// its own (made hot on `topic` first when `hot`).
void hubPublishTo(const char* topic, bool hot, std::uint64_t count) {
    HubWithOneAdapter setUp(topic, hot);
    measuredLoop(count, [&] { setUp.publish(); });
}

void hubPublish(std::uint64_t count) { hubPublishTo(kAgentTopic, false, count); }
void hubPublishHot(std::uint64_t count) { hubPublishTo(kHotTopic, true, count); }

void sameThreadRequest(std::uint64_t count) {
    const std::string topic = "request://Client/Service/Responder";
    DispatcherBusport responder;
    responder.registerCallback(&replyInPlace, MessageAddress(topic, kStatusRequest));
    const UUId suppliedId;
    bool answered = true;
    measuredLoop(count, [&] {
        answered = DispatcherHelper::sendAndWait(topic, kStatusRequest, boost::shared_ptr<ISerializable>(), 5,
                                                 suppliedId) != nullptr &&
                   answered;
    });
    if (!answered) {
        throw std::runtime_error("a request had no reply");
    }
}

// One sink subscribing to the agent topic and leaving all its topics again,
// as a request's handler does, with `others` other sinks on the topic
// throughout.
void subscribeUnsubscribe(std::size_t others, std::uint64_t count) {
    MessageDispatcher hub;
    std::vector<busport_test::SilentSink> sinks(others);
    for (busport_test::SilentSink& other : sinks) {
        hub.subscribe(&other, kAgentTopic);
    }
    busport_test::SilentSink sink;
    const std::string topic = kAgentTopic;
    measuredLoop(count, [&] {
        hub.subscribe(&sink, topic);
        hub.unsubscribe(&sink, "");
    });
}

void subscribeAlone(std::uint64_t count) { subscribeUnsubscribe(0, count); }
void subscribeAmong10000(std::uint64_t count) { subscribeUnsubscribe(9999, count); }

#ifdef BUSPORT_BENCH_HAVE_NATS
const char kOneWayTopic[] = "bench://one-way";

// A one-way message with a 64 KiB StatusReport text.
boost::shared_ptr<LocalMessage> largeMessage() {
    const boost::shared_ptr<LocalMessage> message = makeMessage(kOneWayTopic, kAgentStarted);
    message->setPayload(boost::make_shared<StatusReportPayload>(0, std::string(65536, 'x')));
    return message;
}

// A request as hosts send them: a reply topic and a short StatusReport.
boost::shared_ptr<LocalMessage> smallMessage() {
    const boost::shared_ptr<LocalMessage> message =
        makeMessage(kOneWayTopic, kStatusRequest, "reply://Client/Service/Requester");
    message->setPayload(boost::make_shared<StatusReportPayload>(7, "12 crates in stock"));
    return message;
}

void encode(const boost::shared_ptr<LocalMessage>& message, std::uint64_t count) {
    const PayloadCodecRegistry codecs;
    std::string bytes;
    std::string type;
    bool encoded = true;
    measuredLoop(count, [&] {
        encoded =
            busport::detail::encodeMessage(*message, codecs, bytes, type) == busport::detail::EncodeResult::Encoded &&
            encoded;
    });
    if (!encoded) {
        throw std::runtime_error("a message did not encode");
    }
}

// Each decoded message is released in the loop, as a delivery releases it.
void decode(const boost::shared_ptr<LocalMessage>& message, std::uint64_t count) {
    const PayloadCodecRegistry codecs;
    std::string bytes;
    std::string type;
    busport::detail::encodeMessage(*message, codecs, bytes, type);
    std::string detail;
    bool decoded = true;
    measuredLoop(count, [&] {
        boost::shared_ptr<LocalMessage> received;
        decoded = busport::detail::decodeMessage(bytes.data(), bytes.size(), codecs, received, detail) ==
                      busport::detail::DecodeResult::Decoded &&
                  decoded;
    });
    if (!decoded) {
        throw std::runtime_error("a message did not decode");
    }
}

void encodeSmall(std::uint64_t count) { encode(smallMessage(), count); }
void encodeBare(std::uint64_t count) { encode(makeMessage(kOneWayTopic, kAgentStarted), count); }
void decodeSmall(std::uint64_t count) { decode(smallMessage(), count); }
void decodeLarge(std::uint64_t count) { decode(largeMessage(), count); }

// NatsDispatcher::publish of `message`, nobody subscribed.
void natsPublish(const boost::shared_ptr<LocalMessage>& message, std::uint64_t count) {
    const busport_test::NatsServer server;
    NatsOptions options;
    options.servers.push_back(server.url());
    NatsDispatcher dispatcher(options);
    int refused = 0;
    measuredLoop(count, [&] { refused |= dispatcher.publish(message); });
    if (refused != 0) {
        throw std::runtime_error("a publish was refused");
    }
}

// natsConnection_Publish of the wire bytes of `message`, to the subject the
// dispatcher would send it to.
void rawPublish(const LocalMessage& message, std::uint64_t count) {
    const busport_test::NatsServer server;
    natsOptions* options = nullptr;
    natsConnection* connection = nullptr;
    if (natsOptions_Create(&options) != NATS_OK || natsOptions_SetURL(options, server.url().c_str()) != NATS_OK ||
        natsConnection_Connect(&connection, options) != NATS_OK) {
        throw std::runtime_error("the raw client cannot connect");
    }
    std::string bytes;
    std::string type;
    busport::detail::encodeMessage(message, PayloadCodecRegistry(), bytes, type);
    const std::string subject = busport::detail::subjectForTopic(message.getTargetTopic());
    natsStatus status = NATS_OK;
    measuredLoop(count, [&] {
        const natsStatus published =
            natsConnection_Publish(connection, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()));
        status = status == NATS_OK ? published : status;
    });
    natsConnection_Destroy(connection);
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        throw std::runtime_error("a publish was refused");
    }
}

void natsPublishLarge(std::uint64_t count) { natsPublish(largeMessage(), count); }
void rawPublishLarge(std::uint64_t count) { rawPublish(*largeMessage(), count); }
// The one-way message of the NATS bench's one-way case: no payload.
void natsPublishOneWay(std::uint64_t count) { natsPublish(makeMessage(kOneWayTopic, kAgentStarted), count); }
void rawPublishOneWay(std::uint64_t count) { rawPublish(*makeMessage(kOneWayTopic, kAgentStarted), count); }
#endif

struct Case {
    const char* name;
    void (*run)(std::uint64_t count);
};

const Case kCases[] = {
    {"delivery", &deliveryToOneCallback},
    {"ideal-sink", &idealSink},
    {"hub-publish", &hubPublish},
    {"hub-publish-hot", &hubPublishHot},
    {"request-same-thread", &sameThreadRequest},
    {"subscribe-unsubscribe-1", &subscribeAlone},
    {"subscribe-unsubscribe-10000", &subscribeAmong10000},
#ifdef BUSPORT_BENCH_HAVE_NATS
    {"nats-publish-64k", &natsPublishLarge},
    {"raw-publish-64k", &rawPublishLarge},
    {"nats-publish-one-way", &natsPublishOneWay},
    {"raw-publish-one-way", &rawPublishOneWay},
    {"encode-small", &encodeSmall},
    {"encode-bare", &encodeBare},
    {"decode-small", &decodeSmall},
    {"decode-64k", &decodeLarge},
#endif
};

}  // namespace
}  // namespace busport_bench

int main(int argc, char** argv) {
    using busport_bench::kCases;
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& entry : kCases) {
            std::printf("%s\n", entry.name);
        }
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s CASE COUNT | --list\n", argv[0]);
        return 2;
    }
    const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
    for (const auto& entry : kCases) {
        if (std::strcmp(argv[1], entry.name) == 0) {
            try {
                entry.run(count);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "busport_bench_instructions: %s: %s\n", entry.name, error.what());
                return 1;
            }
            return 0;
        }
    }
    std::fprintf(stderr, "busport_bench_instructions: no case %s (--list names them)\n", argv[1]);
    return 2;
}
