// SubscriptionTable: which topics this process subscribes on NATS, which of
// its sinks are on each, and which NATS subscription carries them.
//
// Internal to busport::nats. A topic travels on one subject
// (subjectForTopic); one NATS subscription per subject is shared by every
// topic on it, which is more than one only for long topics whose hashed
// subjects coincide. A topic listed in the dispatcher's QueueGroups travels
// on a queue subscription of its group instead, its own even when a topic of
// another group, or of none, shares its hashed subject. A topic is:
//  - subscribed, while sinks are on it;
//  - permanent, when the dispatcher subscribed it for itself (a null sink:
//    the agent event topic), for the table's life;
//  - kept (idle), once its last sink has left: the last `keptTopics` such
//    topics, the most recently left first, stay subscribed, so that topics
//    that sinks join and leave all the time cost no NATS round trip. The
//    oldest past the bound is forgotten. A grouped topic is never kept: a
//    queue subscription without sinks would still take its share of the
//    group's messages, and nobody here would handle them.
// A subject's subscription is given up when the last topic on it is
// forgotten: its closure's `active` is cleared at once, under the table's
// lock, and the server is told (an UNSUB) once the lock is let go; for a
// queue subscription the table then waits for the server to confirm it
// (Client::confirmUnsubscribed), so that once the last sink's unsubscribe
// returns, the server picks the group's other members.
//
// The table reaches the hub and NATS through its Client (the dispatcher):
// the hub's subscribe and unsubscribe are called under the table's lock (the
// hub calls nobody back from them); a NATS subscription is made outside it,
// one at a time, so that a second subscriber of a topic, or of another topic
// on its subject, waits for the one being made and shares it.
//
// Ownership: the table owns the client's subscription handles; the closures
// belong to the client's callbacks (NatsClient.h), the table only clears
// their `active`, which it shares with them. Thread safety: internally
// synchronised; any thread may call it, from inside a delivery too.
#ifndef BUSPORT_NATS_DETAIL_SUBSCRIPTIONTABLE_H
#define BUSPORT_NATS_DETAIL_SUBSCRIPTIONTABLE_H

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"
#include "busport/nats/detail/NatsClient.h"
#include "busport/nats/detail/QueueGroups.h"
#include "busport/nats/detail/SlowConsumerWatch.h"

class IMessageSink;

namespace busport {
namespace detail {

// One NATS subscription's view of the dispatcher: what its callbacks know of
// the subject they deliver from.
struct SubscriptionClosure {
    SubscriptionClosure(std::string subjectName, bool isInbox, std::string queueGroup = std::string());

    const std::string subject;
    const bool inbox;
    // The queue group the subscription is in; empty for none.
    const std::string group;
    // A hashed subject, which several topics may travel on: a message on it
    // is delivered only when its own topic is subscribed here, on this
    // subscription (a grouped topic and a plain one may share the subject,
    // each with a subscription of its own).
    const bool shared;
    // Cleared when the subscription is given up, so that its last messages,
    // which a newer subscription of the same subject may also bring, are not
    // delivered twice. Shared with the table's Subscription: the client
    // frees the closure when it ends the subscription, which it may do on
    // its own (a connection closed for good) while the table still lists it.
    const std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
    // Used on the subscription's delivery thread only.
    SlowConsumerWatch slowConsumer;
};

class SubscriptionTable {
public:
    // A NATS subscription as the client made it.
    struct Subscription {
        SubscriptionHandle handle;
        // The closure's `active`, which outlives the closure.
        std::shared_ptr<std::atomic<bool>> active;
    };

    class Client {
    public:
        virtual ~Client() = default;

        // The hub's own subscribe and unsubscribe, for this process's sinks.
        virtual int subscribeLocally(IMessageSink* sink, const std::string& topic) = 0;
        virtual int unsubscribeLocally(IMessageSink* sink, const std::string& topic) = 0;
        // Subscribes `subject` on NATS, in the queue group `group` unless it
        // is empty, the server confirming it. Returns 0 with `made` filled
        // in, or the refusal, which subscribe returns.
        virtual int subscribeSubject(const std::string& subject, const std::string& group, Subscription& made) = 0;
        // Waits, bounded, for the server to have what was sent to it so far:
        // queue subscriptions just ended among it.
        virtual void confirmUnsubscribed() = 0;
    };

    SubscriptionTable(Client& client, std::size_t keptTopics, QueueGroups groups = QueueGroups());
    SubscriptionTable(const SubscriptionTable&) = delete;
    SubscriptionTable& operator=(const SubscriptionTable&) = delete;

    // Puts `sink` on `topic` (a null sink: the topic is permanent), making
    // the NATS subscription of its subject when there is none. Returns 0, the
    // hub's refusal, or the client's.
    int subscribe(IMessageSink* sink, const std::string& topic) BUSPORT_EXCLUDES(subscribeMutex_, stateMutex_);
    // Takes `sink` off `topic`, or off all its topics when `topic` is empty,
    // here and in the hub; returns the hub's result.
    int unsubscribe(IMessageSink* sink, const std::string& topic) BUSPORT_EXCLUDES(stateMutex_);

    // Whether a message for `topic` that came on `closure`'s subscription is
    // to be delivered: the topic is subscribed, permanent or kept, and
    // travels on that very subscription, which is still the table's; or it
    // is a grouped topic whose first sink is in, and the subscription is the
    // queue subscription of its group being made for it.
    bool claims(const SubscriptionClosure& closure, const std::string& topic) BUSPORT_EXCLUDES(stateMutex_);

    // Ends every queue subscription on the server and waits for it to
    // confirm, so that the server picks the groups' other members from then
    // on; their topics stay listed (messages already on their way here are
    // still delivered) until clear(). Returns whether there were any.
    // REQUIRES: no other call on the table can come any more.
    bool leaveGroups() BUSPORT_EXCLUDES(stateMutex_);

    // The subjects subscribed on NATS now.
    std::size_t subjectCount() BUSPORT_EXCLUDES(stateMutex_);

    // Frees every subscription handle and forgets every topic, without
    // telling the server. REQUIRES: the connection is closed and no call on
    // the table can come any more.
    void clear() BUSPORT_EXCLUDES(stateMutex_);

private:
    // A NATS subscription: a subject, in a queue group or none, and how many
    // entries of `topics_` travel on it: the subscription goes with the last
    // of them. Keyed by subscriptionKey.
    struct SubjectEntry {
        Subscription subscription;
        std::size_t topics = 0;
        bool grouped = false;
    };
    using SubjectNode = std::pair<const std::string, SubjectEntry>;
    struct TopicEntry;
    using TopicNode = std::pair<const std::string, TopicEntry>;
    struct TopicEntry {
        SubjectNode* subject = nullptr;
        std::size_t sinks = 0;
        bool permanent = false;
        bool grouped = false;
        bool idle = false;
        std::list<TopicNode*>::iterator idlePosition;
    };
    // Subscriptions given up, ended on the server once no lock is held.
    struct Released {
        std::vector<SubscriptionHandle> handles;
        bool grouped = false;
    };

    int addTopic(IMessageSink* sink, const std::string& topic, SubjectNode& subject, Released& released)
        BUSPORT_REQUIRES(stateMutex_);
    int attach(IMessageSink* sink, TopicNode& node) BUSPORT_REQUIRES(stateMutex_);
    void detach(TopicNode& node, Released& released) BUSPORT_REQUIRES(stateMutex_);
    void makeIdle(TopicNode& node, Released& released) BUSPORT_REQUIRES(stateMutex_);
    void forget(TopicNode& node, Released& released) BUSPORT_REQUIRES(stateMutex_);
    // The key of the subscription of `subject` in `group` (empty: none). A
    // space is in neither a subject nor a queue name.
    static std::string subscriptionKey(std::string subject, const std::string& group);
    void release(Released& released);

    Client& client_;
    const std::size_t keptTopics_;
    const QueueGroups groups_;

    // Serialises making NATS subscriptions, each a round trip to the server.
    // Lock order: subscribeMutex_, then stateMutex_, then the hub's own
    // locks; never the other way round.
    Mutex subscribeMutex_;
    // stateMutex_ protects the following state.
    Mutex stateMutex_;
    std::unordered_map<std::string, SubjectEntry> subjects_ BUSPORT_GUARDED_BY(stateMutex_);
    std::unordered_map<std::string, TopicEntry> topics_ BUSPORT_GUARDED_BY(stateMutex_);
    std::list<TopicNode*> idleTopics_ BUSPORT_GUARDED_BY(stateMutex_);  // the most recently left first
    std::unordered_map<const IMessageSink*, std::vector<TopicNode*>> sinkTopics_ BUSPORT_GUARDED_BY(stateMutex_);
    // The grouped topic whose queue subscription is being made, while it is.
    std::string joining_ BUSPORT_GUARDED_BY(stateMutex_);
    bool isJoining_ BUSPORT_GUARDED_BY(stateMutex_) = false;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_SUBSCRIPTIONTABLE_H
