// Publisher: the sending half of the NATS dispatcher. It encodes a message,
// picks the subject it travels on and writes it to the connection, and it
// keeps the routes of replies (RouteTable) that the receiving half learns
// from requests arriving.
//
// Internal to busport::nats. A message for a reply topic goes to the inbox
// remembered for it, or stays local when none is; a request names this
// dispatcher's inbox, or, passed on, the inbox of the one who asked.
//
// Two connections carry what it sends. Replies (messages for a reply topic)
// go on a connection of their own that writes each publish at once, so no
// thread waits for the server to answer a flush per reply. Everything else
// goes on the dispatcher's main connection: requests are flushed at once,
// other messages wait up to a millisecond in the client's buffer, and reach
// it through a PublishCombiner when many threads publish at once. Each
// subject is written on one of them only, so what travels on a subject
// keeps its order. A publish a connection refuses is logged once per
// outage: until reconnected() finds both connections connected.
//
// It counts what it sends and refuses in the dispatcher's TrafficCounters:
// a message written to a connection is published (its bytes with it); one
// refused for its codec, its size or by the connection is refused; one that
// stays local (no codec for its payload type, a reply nobody elsewhere
// waits for, a message of the agent topic's that does not travel) is
// neither.
//
// Ownership: the connections are the dispatcher's; connected() names them
// before the first send, and they outlive every send. The counters are the
// dispatcher's too, and outlive the publisher. Threads: send and
// learnRoute from any thread; connected() before any of them;
// reconnected() from the client's reconnect callbacks.
#ifndef BUSPORT_NATS_DETAIL_PUBLISHER_H
#define BUSPORT_NATS_DETAIL_PUBLISHER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <nats/nats.h>

#include "busport/detail/Mutex.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/nats/PayloadCodecRegistry.h"
#include "busport/nats/detail/PublishBuffers.h"
#include "busport/nats/detail/PublishCombiner.h"
#include "busport/nats/detail/RouteTable.h"
#include "busport/nats/detail/TrafficCounters.h"

namespace busport {
namespace detail {

class Publisher {
public:
    // The connection a message goes out on.
    enum class Channel { Messages, Replies };

    Publisher(const PayloadCodecRegistry& codecs, TrafficCounters& counters, std::size_t replyRoutes,
              std::string inbox);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // The reply inbox of this dispatcher, which requests sent from here name.
    const std::string& inbox() const { return inbox_; }

    void connected(natsConnection* messages, natsConnection* replies);
    // The connection of `channel` is back, maybe to a server with another
    // maximum payload.
    void reconnected(Channel channel, natsConnection* connection);
    // The connections are about to be destroyed: a reconnect callback that
    // the client still makes after a close it never confirmed finds no
    // other connection to look at.
    void forgetConnections();

    // Sends `message` to NATS when it travels between processes. Returns 0
    // (sent, or local only), or NatsDispatcher's REFUSED_NO_CODEC (its codec
    // refuses the payload), REFUSED_TOO_LARGE or REFUSED_BY_CONNECTION, with
    // a log line. A message whose payload type has no codec stays local:
    // counted, and logged once per payload type.
    int send(const LocalMessage& message);

    // Messages kept local so far because their payload type has no codec.
    std::uint64_t withoutCodec() const { return withoutCodec_.load(std::memory_order_relaxed); }

    // The reply routes remembered now.
    std::size_t replyRoutes() const { return routes_.size(); }

    // A message `message` arrived with the reply subject `replySubject`
    // (null when none): when it is a request from another dispatcher,
    // replies to its reply topic go to that inbox from now on.
    void learnRoute(const LocalMessage& message, const char* replySubject);

private:
    // One outgoing connection, and what this side knows of it.
    struct Outgoing {
        // Named by connected(); atomic because the client's reconnect
        // callback of the other connection may look at it meanwhile.
        std::atomic<natsConnection*> connection{nullptr};
        std::atomic<std::int64_t> maxPayload{std::int64_t{1024} * 1024};
    };

    Outgoing& outgoing(Channel channel) { return channel == Channel::Replies ? replies_ : messages_; }

    int sendEncoded(const LocalMessage& message, PublishBuffers& buffers);
    // Counts a refused publish and returns `result`.
    int refused(int result) {
        counters_.add(TrafficCounters::PublishRefused, 1);
        return result;
    }
    // Counts a message kept local for want of a codec; logs its payload type
    // the first time.
    void keptLocal(const std::string& payloadType) BUSPORT_EXCLUDES(loggedTypesMutex_);

    // Payload types are the program's own, a handful; the bound only keeps a
    // program that makes types up from growing the set without end (past
    // it, new types are no longer logged).
    static constexpr std::size_t kLoggedTypesBound = 1024;

    const PayloadCodecRegistry& codecs_;
    TrafficCounters& counters_;
    RouteTable routes_;
    const std::string inbox_;
    Outgoing messages_;
    Outgoing replies_;
    // Set once a refused publish has been logged, cleared when both
    // connections are back: one line per outage, however many publishes
    // either connection refuses (a server that goes away takes both).
    std::atomic<bool> refusalLogged_{false};
    // One-way messages from many threads at once are handed to the main
    // connection through one of them (PublishCombiner.h).
    PublishCombiner oneWay_;

    std::atomic<std::uint64_t> withoutCodec_{0};
    // loggedTypesMutex_ protects the following state.
    Mutex loggedTypesMutex_;
    std::set<std::string> loggedTypes_ BUSPORT_GUARDED_BY(loggedTypesMutex_);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_PUBLISHER_H
