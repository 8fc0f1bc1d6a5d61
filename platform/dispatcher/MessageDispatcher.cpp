#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "busport/ThreadSafety.h"
#include "busport/detail/DeliveryFrames.h"
#include "busport/detail/EpochDomain.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/registry/detail/ProcessHashKey.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "platform/dispatcher/detail/HotTopic.h"
#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/PublishFailures.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SinkRecord.h"
#include "platform/dispatcher/detail/SinkShard.h"
#include "platform/dispatcher/detail/SinkTopics.h"
#include "platform/dispatcher/detail/SubscriberList.h"
#include "platform/dispatcher/detail/TopicShard.h"

// The built-in hub: what it does, beyond what MessageDispatcher.h says every
// dispatcher does.
//
// Messages are routed by exact target topic. Delivery is synchronous: inside
// publish, on the publishing thread, each sink subscribed to the message's
// target topic receives it once, in the order in which the sinks subscribed
// to that topic. publish, subscribe and unsubscribe may be called from inside
// a delivery. unsubscribe with "" ends all of a sink's subscriptions; a
// non-empty topic ends that one.
//
// unsubscribe(sink, "") waits for the sink's deliveries in flight on other
// threads, and so does every other unsubscribe(sink, "") made meanwhile;
// while they wait, subscribing the sink again is refused (a delivery being
// waited for cannot bring back a sink that its owner is about to destroy).
// Called from inside a delivery to that same sink, it ends the subscriptions
// but waits for nothing (waiting could close a cycle with the sink's
// deliveries on other threads); the sink may then subscribe again, unless an
// unsubscribe from outside is waiting for its deliveries, and an unsubscribe
// from outside still waits for all of them. Called from inside a delivery to
// another sink, it waits as anywhere else; so a delivery must not
// unsubscribe a sink whose own deliveries may, at the same time, unsubscribe
// the sink being delivered to.
//
// A sink is known by its address only while subscribed: a sink made where
// one that made its final unsubscribe lived is a new sink, and nothing of its
// predecessor (deliveries still unwinding, messages of its topics) reaches
// it. REQUIRES: a sink's storage is reused only once every unsubscribe naming
// it has returned.
//
// A sink that throws from receiveMessage does not keep the message from the
// sinks after it: publish delivers to every subscriber of the topic, then
// passes the first exception to its caller; each further exception of the
// same publish is written as one line through the Logger and dropped.
//
// Results: 0 accepted; 1 for an empty message or a null sink; 2 for a
// subscribe of a sink that is being unsubscribed from every topic. The hub
// keeps its own reference to a message while delivering it. The built-in
// instance lives until the process ends.
//
// How it keeps them: platform/dispatcher/detail/SinkRecord.h (records and
// their generations), SinkShard.h, TopicShard.h and HotTopic.h (the shards and
// the stripes, and the order in which their locks are taken).

using namespace busport::detail;

namespace {

// The deliveries running on this thread, innermost first. An unsubscribe
// called from inside a delivery to a sink does not wait for that sink's
// deliveries.
thread_local const busport::detail::DeliveryFrame<IMessageSink>* innermostDelivery = nullptr;

bool deliveringOnThisThreadTo(const IMessageSink* sink) {
    return busport::detail::isDelivering(innermostDelivery, sink);
}

// One delivery of a publish: counted in and out of the subscriber's record,
// and made only while the record still serves the subscription. What the
// sink throws goes to `failures`, with `topic` for its log line (empty when
// the delivery takes the message, and its topic, with it):
// the record's bookkeeping is finished either way, and the publish goes on
// to the other sinks.
void deliverTo(const Subscriber& subscriber, boost::shared_ptr<LocalMessage>&& message, PublishFailures& failures,
               std::string_view topic) {
    reach(HubPoint::BeforeCountingIn, subscriber.sink);
    bool stillLive = true;
    {
        DeliveryScope scope(subscriber);
        reach(HubPoint::AfterCountingIn, subscriber.sink);
        if (scope.entered()) {
            const busport::detail::DeliveryFrameScope<IMessageSink> frame(innermostDelivery, subscriber.sink);
            try {
                subscriber.sink->receiveMessage(std::move(message));
            } catch (...) {
                failures.add(std::current_exception(), topic);
            }
        }
        stillLive = scope.stillLive();
    }
    reach(HubPoint::AfterCountingOut, subscriber.sink);
    if (!stillLive) {
        // Retired meanwhile: the last delivery to leave makes it free.
        SinkShard& sinkShard = subscriber.record->shard;
        const ShortLockGuard sinkLock(sinkShard.mutex);
        sinkShard.forgetIfIdle(*subscriber.record);
    }
}

std::atomic<MessageDispatcher*> installedInstance{nullptr};

MessageDispatcher* builtInInstance() {
    // Never deleted: sinks destroyed during process exit still unsubscribe.
    static MessageDispatcher* const hub = new MessageDispatcher();
    return hub;
}

}  // namespace

class MessageDispatcher::Hub {
public:
    // Enough that the sinks and reply topics of a few busy threads seldom
    // share a shard.
    static constexpr unsigned kShardBits = 8;
    static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

    Hub() {
        for (SinkShard& shard : sinkShards) {
            shard.epoch = &epoch;
        }
    }
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    TopicShard& topicShard(std::size_t topicHash) { return topicShards[spread(topicHash)]; }
    SinkShard& sinkShard(const IMessageSink* sink) {
        return sinkShards[spread(reinterpret_cast<std::uintptr_t>(sink))];
    }

    // Adds the record to the topic's subscribers. On failure nothing changed.
    // REQUIRES: the mutex of the record's sink shard held.
    void join(SinkRecord& record, const std::string& topic, std::size_t hash) {
        if (TopicMap::value_type* hot = hotTopics_.find(topic, hash)) {
            joinStripe(record, *hot, hash);
            return;
        }
        TopicShard& shard = topicShard(hash);
        bool contended = false;
        const ShortLockGuard lock(shard.mutex, contended);
        const auto found = shard.findOrAdd(topic, hash);
        TopicEntry& entry = found->second;
        if (entry.hot) {
            joinStripe(record, *found, hash);  // became hot meanwhile
            return;
        }
        try {
            const std::uint64_t sequence = entry.nextSequence++;
            record.topics.add(SubscribedTopic{&*found, hash, SubscribedTopic::kUnstriped, sequence});
            try {
                entry.list.add(sequence, Subscriber{&record, record.serving.load(), record.sink});
            } catch (...) {
                record.topics.removeLast();
                throw;
            }
        } catch (...) {
            if (entry.list.empty()) {
                shard.remove(found);
            }
            throw;
        }
        if ((contended && ++entry.contendedJoins == kContendedJoinsToBecomeHot) ||
            entry.list.size() == kSubscribersToBecomeHot) {
            hotTopics_.makeHot(*found, hash);
        }
    }

    // REQUIRES: the mutex of the record's sink shard held.
    void leave(const SubscribedTopic& subscribed) noexcept {
        if (subscribed.stripe != SubscribedTopic::kUnstriped) {
            Stripe& stripe = subscribed.entry->second.hot->stripes[subscribed.stripe];
            const ShortLockGuard lock(stripe.mutex);
            stripe.list.remove(subscribed.sequence);
            return;
        }
        TopicShard& shard = topicShard(subscribed.hash);
        const ShortLockGuard lock(shard.mutex);
        TopicEntry& entry = subscribed.entry->second;
        entry.list.remove(subscribed.sequence);
        if (entry.list.empty() && !entry.hot) {
            shard.remove(shard.find(subscribed.entry->first, subscribed.hash));
        }
    }

    // A copy of the topic's subscribers in subscription order, or false when
    // the topic has none.
    template <typename Copy>
    bool subscribersOf(const std::string& topic, std::size_t hash, Copy& copy) {
        TopicMap::value_type* hot = hotTopics_.find(topic, hash);
        if (hot == nullptr) {
            TopicShard& shard = topicShard(hash);
            const ShortLockGuard lock(shard.mutex);
            const auto found = shard.find(topic, hash);
            if (found == shard.subscribers.end()) {
                return false;
            }
            if (!found->second.hot) {
                found->second.list.copyTo(copy);
                return true;
            }
            hot = &*found;  // became hot after hotTopics_.find looked
        }
        hotSubscribersOf(*hot, hash, copy);
        return true;
    }

    // Before the shards, which refer to it.
    busport::detail::EpochDomain epoch;
    TopicShard topicShards[kShards];
    SinkShard sinkShards[kShards];

private:
    // A topic becomes hot when joins keep finding its shard locked, or when
    // it has so many subscribers that leaving it means a long search.
    static constexpr unsigned kContendedJoinsToBecomeHot = 32;
    static constexpr std::size_t kSubscribersToBecomeHot = 64;

    using StripeCopy = boost::container::small_vector<Listed, 8>;

    // The same for a hot topic: those that joined before it became hot, then
    // the stripes' subscribers in sequence order. The shard's lock and the
    // lock of every stripe copied stay taken until all are copied: a sink
    // that left one part of the list and joined another meanwhile (from
    // another thread, or from the joined list into a stripe) would otherwise
    // be copied twice, and get the message twice.
    template <typename Copy>
    void hotSubscribersOf(TopicMap::value_type& hot, std::size_t hash, Copy& copy) {
        StripeCopy joined;
        {
            TopicShard& shard = topicShard(hash);
            const ShortLockGuard lock(shard.mutex);
            hot.second.list.copyTo(copy);
            busport::detail::copyStripes(*hot.second.hot, joined);
        }
        std::sort(joined.begin(), joined.end(),
                  [](const Listed& a, const Listed& b) { return a.sequence < b.sequence; });
        for (const Listed& later : joined) {
            copy.push_back(later.subscriber);
        }
    }

    // Adds the record to the stripe of the calling thread. On failure
    // nothing changed.
    // REQUIRES: the mutex of the record's sink shard held.
    static void joinStripe(SinkRecord& record, TopicMap::value_type& hot, std::size_t hash) {
        const std::uint32_t index = busport::detail::stripeOfThisThread();
        SubscribedTopic& added = record.topics.add(SubscribedTopic{&hot, hash, index, 0});
        try {
            HotTopic& topic = *hot.second.hot;
            Stripe& stripe = topic.stripes[index];
            const ShortLockGuard lock(stripe.mutex, [&record] { reach(HubPoint::StripeTaken, record.sink); });
            // Drawn under the stripe's lock, so that the stripe's list stays
            // in sequence order (a failed add leaves a gap, which is harmless).
            added.sequence = topic.sequence.fetch_add(1);
            stripe.list.add(added.sequence, Subscriber{&record, record.serving.load(), record.sink});
        } catch (...) {
            record.topics.removeLast();
            throw;
        }
    }

    busport::detail::HotTopics hotTopics_;

    // A shard from all bits of `value` (a topic's hash, a sink's address:
    // threads allocate from heaps aligned alike, so their sinks' addresses
    // differ only in the high bits).
    static std::size_t spread(std::uint64_t value) {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> (64U - kShardBits));
    }
};

MessageDispatcher::MessageDispatcher() : hub(new Hub) {
    // The topics' hash key, made at the first hub's construction, where a
    // failure may pass to the caller: unsubscribe hashes too, and must not
    // fail.
    busport::detail::processHashKey();
}

MessageDispatcher::~MessageDispatcher() = default;

int MessageDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return 1;
    }
    // Counted in from before the copy below until after the last delivery:
    // the records it names stay records until then.
    const busport::detail::EpochDomain::Section publishing(hub->epoch);
    // A copy of the topic's subscribers, so that no lock is held while they
    // are called (they may publish, subscribe and unsubscribe themselves).
    boost::container::small_vector<Subscriber, 4> subscribers;
    const std::string& topic = message->getTargetTopic();
    // (A hot topic stays known with no subscriber left.)
    if (!hub->subscribersOf(topic, busport::detail::hashTopic(topic), subscribers) || subscribers.empty()) {
        return 0;
    }
    // A sink that throws does not keep the message from the sinks after it:
    // one component's fault must not silence the others (every waiting
    // request's handler listens on the agent event topic, say).
    PublishFailures failures;
    for (std::size_t i = 0; i + 1 < subscribers.size(); ++i) {
        deliverTo(subscribers[i], boost::shared_ptr<LocalMessage>(message), failures, topic);
    }
    // The last delivery gets this call's own reference to the message, which
    // nothing here needs afterwards, two atomic count changes fewer; unless a
    // sink has thrown, when the topic must outlive the delivery for the line
    // that another exception would need.
    if (failures.any()) {
        deliverTo(subscribers.back(), boost::shared_ptr<LocalMessage>(message), failures, topic);
    } else {
        deliverTo(subscribers.back(), std::move(message), failures, std::string_view());
    }
    failures.rethrowFirst();
    return 0;
}

int MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    const std::size_t hash = busport::detail::hashTopic(topic);
    SinkShard& sinkShard = hub->sinkShard(sink);
    const ShortLockGuard sinkLock(sinkShard.mutex);
    SinkRecord* record = sinkShard.live.find(sink);
    const bool fresh = record == nullptr;
    if (fresh) {
        // An unsubscribe of this address is waiting for deliveries to it:
        // typically its owner, about to destroy the sink, and the subscribe
        // comes from one of those deliveries.
        for (const SinkRecord* old = sinkShard.retiredOf(sink); old != nullptr; old = old->nextRetired) {
            if (old->sink == sink && old->unsubscribers > 0) {
                return 2;
            }
        }
        // Both may fail; neither changes anything then.
        sinkShard.live.reserveOneMore();
        record = &sinkShard.take(sink);
        sinkShard.live.insert(record);
    }
    if (record->topics.find(topic, hash) != nullptr) {
        return 0;
    }
    try {
        hub->join(*record, topic, hash);
    } catch (...) {
        if (fresh) {
            sinkShard.live.erase(sink);
            sinkShard.giveBack(*record);
        }
        throw;
    }
    return 0;
}

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    SinkShard& sinkShard = hub->sinkShard(sink);
    // Called from inside a delivery to this sink, it cannot wait for that
    // delivery, and waiting for the sink's deliveries on other threads could
    // close a cycle (two threads, each inside a delivery to one sink nested in
    // a delivery to the other, each unsubscribing the inner sink). Waiting for
    // nothing, it holds off no subscribe either.
    const bool waits = topic.empty() && !deliveringOnThisThreadTo(sink);
    bool waitedForNothing = false;
    // Made before any lock is taken: it deletes the records given up here
    // once the locks are given back.
    busport::detail::DeletedRecords deleted;
    {
        const ShortLockGuard sinkLock(sinkShard.mutex);
        SinkRecord* const known = sinkShard.live.find(sink);
        if (!topic.empty()) {
            if (known != nullptr) {
                if (const SubscribedTopic* subscribed = known->topics.find(topic, busport::detail::hashTopic(topic))) {
                    const SubscribedTopic leaving = *subscribed;
                    known->topics.remove(subscribed);
                    hub->leave(leaving);
                }
            }
            return 0;
        }
        if (known != nullptr) {
            sinkShard.live.erase(sink);
            for (const SubscribedTopic& subscribed : known->topics) {
                hub->leave(subscribed);
            }
            known->topics.clear();
            sinkShard.retire(*known);
            // Nothing in flight, and no older record of the sink to wait for:
            // a delivery that counts itself in from now on finds the record
            // inactive, so it is free at once. (The usual end of a request.)
            if (waits && known->inFlight.load() == 0 && sinkShard.retiredOf(sink, 1) == nullptr) {
                known->drainedOut = true;
                sinkShard.forgetIfIdle(*known);
                waitedForNothing = true;
            }
        }
        sinkShard.reclaim(deleted);
        if (!waitedForNothing && sinkShard.retiredOf(sink) == nullptr) {
            return 0;
        }
        // Counted on every retired record of the sink: while this call waits,
        // the sink cannot subscribe again, so no record of it is added, and
        // none of them is made free.
        for (SinkRecord* record = sinkShard.retired; record != nullptr; record = record->nextRetired) {
            record->unsubscribers += waits && record->sink == sink ? 1 : 0;
        }
    }

    reach(HubPoint::UnsubscribeWaits, sink);
    if (waitedForNothing) {
        reach(HubPoint::UnsubscribeDrained, sink);
        return 0;
    }
    for (int waited = 0; waits; ++waited) {
        SinkRecord* record = nullptr;
        {
            const ShortLockGuard sinkLock(sinkShard.mutex);
            record = sinkShard.retiredOf(sink, waited);
            if (record == nullptr) {
                break;
            }
        }
        // Stays this sink's retired record while this call counts on it.
        waitForDrain(*record);
    }
    reach(HubPoint::UnsubscribeDrained, sink);

    const ShortLockGuard sinkLock(sinkShard.mutex);
    for (SinkRecord* record = sinkShard.retiredOf(sink); record != nullptr;) {
        SinkRecord* const next = record->nextRetired;
        if (record->sink == sink) {
            record->unsubscribers -= waits ? 1 : 0;
            record->drainedOut = record->drainedOut || waits;
            sinkShard.forgetIfIdle(*record);
        }
        record = next;
    }
    sinkShard.reclaim(deleted);
    return 0;
}

MessageDispatcher* MessageDispatcher::getInstance() {
    MessageDispatcher* installed = installedInstance.load(std::memory_order_acquire);
    return installed != nullptr ? installed : builtInInstance();
}

MessageDispatcher* MessageDispatcher::setInstance(MessageDispatcher* dispatcher) {
    MessageDispatcher* previous = installedInstance.exchange(dispatcher, std::memory_order_acq_rel);
    return previous != nullptr ? previous : builtInInstance();
}

busport::detail::HubTestHook busport::detail::setHubTestHook(HubTestHook hook) {
    return busport::detail::installedTestHook.exchange(hook, std::memory_order_acq_rel);
}

std::uint32_t busport::detail::hubStripeOfThisThread() { return busport::detail::stripeOfThisThread(); }
