// NatsDispatcher: the process-wide dispatcher carried across processes and
// machines by NATS.
//
// A host constructs one and installs it (install()), and every
// DispatcherBusport, DispatcherHelper and MessageHandler in the process then
// reaches the components of every other process connected to the same NATS
// server or cluster, unchanged. Destroyed while installed, it puts back the
// dispatcher it replaced.
//
// Local delivery is the built-in hub's (this class derives from it). Messages
// from other processes arrive on the NATS client's delivery threads, one per
// NATS subscription, are decoded and handed to the same hub, so a sink is
// never called from NATS directly. A callback may block (in sendAndWait,
// say) without holding up the other subscriptions. When a callback throws
// during a remote delivery, the message still reaches every other local sink
// (as on the hub), each exception is logged on a line of its own, and none
// goes further. Messages from
// other processes can arrive at any moment after subscribe, and an adapter
// may register and remove callbacks while they do (DispatcherBusport.h): a
// callback runs for every message delivered after its registerCallback
// returned.
//
// What travels: topics as NATS subjects escaped under the prefix "busport.",
// so any byte string is a topic, very long ones hashed
// (busport/nats/detail/NatsSubjects.h); messages in a msgpack format
// (busport/nats/detail/WireFormat.h) that carries every property but the
// attachment, which stays in the sender's process: a receiver's message has
// an empty attachment. Payloads travel through the codecs of
// NatsOptions::payloadCodecs ("StatusReport" is built in). NATS as used here
// delivers at most once, and nothing is delivered twice: the client never
// sends a message again. Delivery that survives outages needs a persistent
// stream (NATS JetStream), which this dispatcher does not use.
//
// The agent event topic: a waiting request takes any message on it whose
// type is neither "AgentStarted" nor "AgentShutdown" as its response, and
// the topic spans every process on the NATS account. So only those two
// types travel to other processes on it: a message of another type
// published there reaches this process's sinks alone, and one arriving from
// elsewhere (from a client that is no NatsDispatcher) is dropped as bad
// input (droppedMessages). An "AgentShutdown" published in any process
// releases the waiting requests of every process.
//
// Requests and replies. Topics starting with "target://" are reply topics,
// which DispatcherHelper makes one per request. They are never subscribed on
// NATS: each dispatcher has one reply inbox subscribed for its life, a
// request sent to NATS names it, and a dispatcher that receives such a
// request remembers for its reply topic where to send replies
// (NatsOptions::replyRoutes of them, the most recently used first). A reply
// therefore costs no subscription round trip, and reaches the requester only
// when it is published
//  - in the requester's own process, or
//  - in a process that received the request (or a message that carried the
//    same reply topic onward), while that reply topic is among the ones it
//    remembers.
// A reply topic that a process has not learnt this way stays local there. A
// callback that runs for a message on a reply topic runs on the inbox's
// delivery thread and must not wait for another reply (it would hold up the
// reply it waits for). A request ends by its timeout, counted from the call,
// whatever the server does (or gets its reply if it comes in time).
//
// Faults: the client reconnects without end, NatsOptions::
// reconnectWaitMilliseconds apart, to any server it knows; subscriptions come
// back by themselves. A server that hangs or cannot be reached (the process
// frozen, a partition, an overload) is noticed by unanswered pings, within
// pingIntervalMilliseconds * (maxPingsOut + 1) (6 s by default), or sooner
// when a write misses NatsOptions::writeDeadlineMilliseconds; the client
// then reconnects, to another node of the cluster when there is one (on a
// three-node cluster whose responder's node was frozen, requests were
// answered through another node 6 s after the freeze). Refusals by the
// connection are logged once per outage, not per message; see publish.
//
// Credentials: no log line, error text or connectedUrl() shows the user
// information of a server URL (everything up to the last '@' after the
// scheme, which is how the client reads it) or any other credential. Every
// process on the NATS account is trusted alike: separate untrusted parties
// with NATS accounts and permissions.
//
// Ownership: the host owns the dispatcher; it keeps plain sink pointers and
// owns no sink, like the hub. The state that the client's callbacks use is
// shared with them, so a callback that comes late touches no freed memory.
//
// Threads: every operation may be called from any thread, including from
// inside a delivery; the destructor's conditions are its own.
#ifndef BUSPORT_NATS_NATSDISPATCHER_H
#define BUSPORT_NATS_NATSDISPATCHER_H

#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsOptions.h"
#include "busport/nats/NatsStatistics.h"

class BUSPORT_NATS_EXPORT NatsDispatcher : public MessageDispatcher {
public:
    // Results of publish and subscribe besides 0 (accepted) and the hub's
    // own refusals. Every refusal but the hub's and REFUSED_EMPTY writes one
    // line through Logger; the connection's, one line per outage.
    //
    // An empty message or a null sink. Not logged.
    static const int REFUSED_EMPTY = 1;
    // The codec of the payload's type refuses the payload. (A payload type
    // with no codec at all is no refusal: see publish.)
    static const int REFUSED_NO_CODEC = 3;
    // The encoded message passes the server's maximum payload (1 MiB by
    // default, the server's own on each reconnect).
    static const int REFUSED_TOO_LARGE = 4;
    // The client refuses it: the connection is closed for good, the
    // reconnect buffer is full, or the write missed its deadline.
    static const int REFUSED_BY_CONNECTION = 5;

    // Connects to one of the servers and subscribes the reply inbox and the
    // agent event topic. Throws std::runtime_error, carrying the client's
    // error text, when it cannot connect, authenticate or subscribe.
    explicit NatsDispatcher(const NatsOptions& options);

    // When this is the process-wide dispatcher, however it was installed,
    // first puts back the one its last install() replaced, or the built-in
    // hub when install() never ran on it (MessageDispatcher::setInstance
    // installed it), so that no later call in the process reaches a
    // destroyed dispatcher.
    // Then waits for remote deliveries in flight, closes the connection and
    // waits, at most NatsOptions::closeTimeoutMilliseconds, for the client
    // to confirm (without it, the state the client's callbacks use is left
    // to them). REQUIRES: not inside a delivery of this dispatcher, and no
    // call on it may still be made.
    ~NatsDispatcher() override;

    // Makes this the process-wide dispatcher (MessageDispatcher::setInstance)
    // and remembers the one it replaces, for the destructor to put back.
    // Installing it again while it is installed changes nothing. A replaced
    // NatsDispatcher destroyed first hands over what it replaced itself, so
    // dispatchers installed one after the other may be destroyed in any
    // order. REQUIRES: a replaced dispatcher of another class still exists
    // when this one is destroyed (the built-in hub always does); one thread
    // installs and destroys.
    void install();

    // Delivers to this process's sinks exactly as the hub does, inside
    // publish on the publishing thread, and sends the message to NATS; the
    // connection does not echo a process's own messages back, so each local
    // sink gets it once. A refused publish is delivered nowhere (one refused
    // for a missed write deadline may still reach other processes: the
    // client can have taken it into its buffer before the write failed).
    //
    // Replies to other processes go on a second connection, made with the
    // same options, that writes each publish to the server at once; a
    // request is written at once, the publishing thread waiting for the
    // server's answer (a millisecond at most); other messages wait up to a
    // millisecond in the client's buffer, so that many go out in one write.
    // Messages on one topic keep their order; a reply may overtake a
    // message on another topic published before it by the same thread (as
    // on the receiving side, where each subscription has its own delivery
    // thread). No publish blocks its caller for
    // much longer than NatsOptions::writeDeadlineMilliseconds (or, while the
    // client tries to reconnect to a server that takes the connection but
    // does not answer, the connect timeout): one that cannot be written in
    // time is refused with REFUSED_BY_CONNECTION.
    //
    // While disconnected, publishes are kept in this process, up to
    // NatsOptions::reconnectBufferBytes per connection (then refused), and
    // sent when the client is connected again; a result of 0 says only that. They are lost
    // when the process ends first, and they reach only the receivers whose
    // own subscriptions are back on the server by then: after a server
    // restart, a receiver that reconnects after this sender misses what the
    // buffer held. Messages on their way when a server dies (in its memory,
    // or in a connection's buffers) are lost too.
    //
    // A message whose payload type has no codec (an in-process payload: a
    // handle, a pointer) is delivered to this process's sinks exactly as on
    // the hub and not sent to other processes; the result is 0, the first
    // such message of each payload type writes one line, and
    // messagesWithoutCodec counts them. A request with such a payload that a
    // sink in this process answers succeeds.
    int publish(boost::shared_ptr<LocalMessage> message) override;

    // Subscribes `sink` in the hub and `topic` on NATS: one NATS
    // subscription per subject, shared by the local sinks on its topics,
    // made and confirmed by the server before subscribe returns, so that a
    // message published afterwards by another process on the same server
    // reaches the sink. On a cluster a new subscription reaches the other
    // nodes a few milliseconds later: messages published there meanwhile can
    // miss it. A subscription that the server does not confirm within
    // NatsOptions::subscribeTimeoutMilliseconds stands, with a log line;
    // while disconnected, subscribe does not wait (the client subscribes
    // again on reconnecting).
    //
    // A subject carries one topic, except that long topics whose hashed
    // subjects coincide share it, and its subscription: each message on it
    // is delivered once, to the sinks of the exact topic it carries (see
    // unclaimedMessages). The agent event topic and the last
    // NatsOptions::keptTopics topics that lost their last sink stay
    // subscribed, so that requests, which join and leave the agent topic,
    // cost no NATS round trip for it; a subject's subscription goes when the
    // last topic on it is neither subscribed nor kept. Reply topics are
    // subscribed in the hub only.
    int subscribe(IMessageSink* sink, const std::string& topic) override;

    // As the hub's, and unsubscribe(sink, "") keeps its guarantee for
    // messages from other processes too: once it returns, no call on the
    // sink runs or starts. A topic that loses its last sink is kept
    // subscribed on NATS for a while (see subscribe).
    int unsubscribe(IMessageSink* sink, const std::string& topic) override;

    // Messages from other processes dropped as bad input so far, each with
    // one log line: one that is not of the format, has a version or payload
    // type this process does not know, whose topic does not belong to the
    // subject it came on, or that is of another type than the agent's two
    // on the agent event topic. Nothing arriving can crash the process.
    std::uint64_t droppedMessages() const;
    // Messages from other processes dropped so far because they came on a
    // hashed subject shared with a topic subscribed or kept here, for a
    // topic that is neither: not bad input, so not logged.
    std::uint64_t unclaimedMessages() const;
    // Messages from other processes that the client dropped so far because
    // a subscription here fell behind. The client queues up to 65536
    // messages (64 MiB) per subscription that its delivery thread has not
    // yet handed on; while a subscription's queue is full, because its
    // sinks take messages more slowly than other processes publish them,
    // what arrives for it is dropped: those messages never reach this
    // process's sinks and nothing resends them. One line is logged when a
    // subscription starts dropping and one when it has caught up (a
    // delivery finds nothing queued behind it), with the count dropped in
    // between. Counted on the subscription's delivery thread as it goes on,
    // so complete once the subscription has caught up.
    std::uint64_t slowConsumerDrops() const;
    // Publishes and subscriptions that the server refused so far because
    // this connection's user may not make them (the permissions of an NKey
    // or JWT user, say). The server keeps the connection, and the
    // dispatcher goes on; a refused publish reached this process's sinks,
    // but no other process. Each is counted here and logged in one line
    // with the server's words, which name the subject, on the client's
    // thread shortly after: publish itself has returned 0 by then.
    std::uint64_t permissionViolations() const;
    // Messages published here that stayed in this process because their
    // payload type has no codec (see publish).
    std::uint64_t messagesWithoutCodec() const;
    // The server this dispatcher is connected to, without credentials; empty
    // while it is not connected.
    std::string connectedUrl() const;

    // What this dispatcher has done since its construction and holds now
    // (NatsStatistics.h). Sums per-thread counts, so counting costs the
    // publishing and delivering threads no cache line that others write;
    // a snapshot taken during traffic may miss the messages in flight.
    // published and bytesOut count the messages written to the client (a
    // publish refused by the server afterwards, for permissions, included);
    // publishRefused the publishes refused with REFUSED_NO_CODEC,
    // REFUSED_TOO_LARGE or REFUSED_BY_CONNECTION; received the messages
    // from other processes handed to the hub for this process's sinks (one
    // on a topic kept subscribed after its last sink left counts too);
    // bytesIn the bytes of every message that arrived (dropped ones
    // included);
    // reconnects those of both connections; subscriptions every NATS
    // subscription held (topics subscribed or kept, the reply inbox, and
    // the statistics subject when answerStatistics is set);
    // requestsWaiting the reply topics that this process's requests,
    // blocking or asynchronous, are subscribed to: from before a request is
    // published until its reply has come, its time is up or it is given up.
    // The statistics requests and answers themselves are not counted.
    NatsStatistics statistics() const;

private:
    class Core;
    std::shared_ptr<Core> core;
};

#endif  // BUSPORT_NATS_NATSDISPATCHER_H
