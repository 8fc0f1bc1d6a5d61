#include "busport/nats/detail/Publisher.h"

#include <string_view>
#include <utility>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/AgentTopic.h"
#include "busport/nats/detail/NatsClient.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/request/NoWaitPublish.h"

namespace busport {
namespace detail {

Publisher::Publisher(const PayloadCodecRegistry& codecs, TrafficCounters& counters, std::size_t replyRoutes,
                     std::string inbox)
    : codecs_(codecs), counters_(counters), routes_(replyRoutes), inbox_(std::move(inbox)) {}

void Publisher::connected(natsConnection* messages, natsConnection* replies) {
    messages_.connection = messages;
    messages_.maxPayload.store(natsConnection_GetMaxPayload(messages));
    replies_.connection = replies;
    replies_.maxPayload.store(natsConnection_GetMaxPayload(replies));
}

void Publisher::forgetConnections() {
    messages_.connection = nullptr;
    replies_.connection = nullptr;
}

void Publisher::reconnected(Channel channel, natsConnection* connection) {
    outgoing(channel).maxPayload.store(natsConnection_GetMaxPayload(connection));
    // Each connection's callback looks at the other: whichever is back
    // last sees both connected.
    natsConnection* const other =
        outgoing(channel == Channel::Replies ? Channel::Messages : Channel::Replies).connection.load();
    if (other != nullptr && natsConnection_Status(other) == NATS_CONN_STATUS_CONNECTED) {
        refusalLogged_.store(false);
    }
}

int Publisher::send(const LocalMessage& message) {
    if (!travelsBetweenProcesses(message.getTargetTopic(), message.getMessageType())) {
        return 0;  // it would answer every waiting request everywhere: local only
    }
    PublishBuffers& buffers = publishBuffersOfThisThread();
    std::string payloadType;
    const EncodeResult encoded = encodeMessage(message, codecs_, buffers.wire, payloadType);
    if (encoded == EncodeResult::NoCodec) {
        // An in-process payload (a handle, a pointer): this process's sinks
        // get it as on the hub, other processes cannot.
        keptLocal(payloadType);
        return 0;
    }
    if (encoded != EncodeResult::Encoded) {
        const std::string type = "\"" + printableText(payloadType) + "\"";
        logLine("refused a publish to \"" + printableText(message.getTargetTopic()) + "\": " +
                (encoded == EncodeResult::CodecFailed ? "the codec of payload type " + type + " refused the payload"
                                                      : std::string("the message is too large to encode")));
        return refused(encoded == EncodeResult::TooLarge ? NatsDispatcher::REFUSED_TOO_LARGE
                                                         : NatsDispatcher::REFUSED_NO_CODEC);
    }
    const int result = sendEncoded(message, buffers);
    buffers.trimWire();
    return result;
}

void Publisher::keptLocal(const std::string& payloadType) {
    withoutCodec_.fetch_add(1, std::memory_order_relaxed);
    {
        const MutexLock lock(loggedTypesMutex_);
        if (loggedTypes_.size() >= kLoggedTypesBound || !loggedTypes_.insert(payloadType).second) {
            return;
        }
    }
    logLine("payload type \"" + printableText(payloadType) +
            "\" has no codec: its messages reach this process's sinks only (logged once per type)");
}

int Publisher::sendEncoded(const LocalMessage& message, PublishBuffers& buffers) {
    const std::string& wire = buffers.wire;
    const std::string& target = message.getTargetTopic();
    const bool reply = isReplyTopic(target);
    Outgoing& out = reply ? replies_ : messages_;
    const std::int64_t limit = out.maxPayload.load();
    if (static_cast<std::int64_t>(wire.size()) > limit) {
        logLine("refused a publish to \"" + printableText(target) + "\": its " + std::to_string(wire.size()) +
                " bytes pass the server's maximum payload of " + std::to_string(limit) + " bytes");
        return refused(NatsDispatcher::REFUSED_TOO_LARGE);
    }
    // Replies go on the connection that writes each publish at once.
    // Requests are flushed at once; other messages wait in the client's
    // buffer for its flusher (about a millisecond), which lets it send many
    // in one write.
    bool request = false;
    std::string routed;
    const std::string* subject = &routed;
    if (reply) {
        if (!routes_.find(target, routed)) {
            return 0;  // a reply nobody elsewhere waits for: local only
        }
    } else {
        subject = &buffers.subjectFor(target);
    }
    std::string replySubject;
    if (isReplyTopic(message.getReplyTopic())) {
        // A request passed on keeps the inbox of the one who asked.
        if (!routes_.find(message.getReplyTopic(), replySubject)) {
            replySubject = inbox_;
        }
        request = true;
    }
    natsConnection* const client = out.connection.load(std::memory_order_relaxed);
    const int size = static_cast<int>(wire.size());
    // A thread that waits for a reply would wait for other threads'
    // publishes too if its request were made through the one-way messages'
    // combiner: requests and replies make their own calls.
    natsStatus status = NATS_OK;
    // The client's text of a combined publish's failure, which the thread
    // that made the call saw; the others read their own.
    std::string combinedError;
    bool combined = false;
    if (request) {
        status = natsConnection_PublishRequest(client, subject->c_str(), replySubject.c_str(), wire.data(), size);
    } else if (reply) {
        status = natsConnection_Publish(client, subject->c_str(), wire.data(), size);
    } else {
        status = oneWay_.publish(client, subject->c_str(), wire.data(), size, &combinedError);
        combined = true;
    }
    if (status != NATS_OK) {
        // A hung server or a full buffer refuses every publish until the
        // connection is back: the host hears of the first one only.
        if (!refusalLogged_.exchange(true)) {
            logLine("refused a publish to \"" + printableText(target) + "\": " +
                    (status == NATS_INSUFFICIENT_BUFFER ? std::string("the connection is down and its buffer is full")
                     : combined                         ? clientError(status, combinedError.c_str())
                                                        : clientError(status)) +
                    "; publishes refused until the connection is back are not logged");
        }
        return refused(NatsDispatcher::REFUSED_BY_CONNECTION);
    }
    counters_.add(TrafficCounters::Published, 1, TrafficCounters::BytesOut, wire.size());
    if (request && !reply && !NoWaitPublish::active() && natsConnection_Status(client) == NATS_CONN_STATUS_CONNECTED) {
        // The client has no call that only writes its buffer out; a flush
        // writes it at once, then waits for the server's answer, here for a
        // millisecond at most. A sender that does not block for the reply
        // (NoWaitPublish) leaves the request to the client's flusher
        // instead, which writes it with the others made meanwhile.
        natsConnection_FlushTimeout(client, 1);
    }
    return 0;
}

void Publisher::learnRoute(const LocalMessage& message, const char* replySubject) {
    if (replySubject == nullptr || !isReplyTopic(message.getReplyTopic())) {
        return;
    }
    const std::string_view reply(replySubject);
    if (!isInboxSubject(reply) || reply == inbox_) {
        return;
    }
    routes_.remember(message.getReplyTopic(), reply);
}

}  // namespace detail
}  // namespace busport
