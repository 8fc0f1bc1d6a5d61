#include "platform/dispatcher/detail/Hub.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "busport/detail/DeliveryFrames.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/registry/detail/AddressOrder.h"
#include "busport/registry/detail/ProcessHashKey.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/PublishFailures.h"
#include "platform/dispatcher/detail/PublishedList.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SinkRecord.h"
#include "platform/dispatcher/detail/SinkTopics.h"
#include "platform/dispatcher/detail/SubscriberList.h"

namespace busport {
namespace detail {

namespace {

// A topic that this thread published on twice in a row, and its hash: a
// thread that publishes on a topic mostly publishes on it again, and the
// keyed hash costs more than the comparison that finds it here. Topics
// longer than the buffer are hashed every time.
struct LastTopicHashed {
    static constexpr std::size_t kLongest = 64;
    // A size no string has until the first topic is kept: matches no topic
    // (a size just past kLongest would compare past the buffer).
    std::size_t size = std::numeric_limits<std::size_t>::max();
    std::size_t hash = 0;
    // The hash of the last topic not found here.
    std::size_t missedHash = 0;
    char text[kLongest] = {};
    // The address of the published list in which the kept topic was last
    // found (kept as a number: the list may be freed since), its stamp, and
    // the slot of the topic's shard that held it: while that slot holds a
    // list at that address with that stamp, the list is the topic's, with no
    // comparison of texts. (In whichever hub: the lists of two hubs are
    // never the same.) 0 when not known.
    std::uintptr_t published = 0;
    std::uint64_t publishedStamp = 0;
    std::size_t publishedSlot = 0;
};

// Copies a topic of at most LastTopicHashed::kLongest bytes to `text`, word
// by word, the last word overlapping the one before: a copy of a size known
// only here would be a call.
void copyShortTopic(char* text, const std::string& topic) noexcept {
    const std::size_t size = topic.size();
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    if (size >= kWord) {
        for (std::size_t offset = 0; offset + kWord <= size; offset += kWord) {
            std::memcpy(text + offset, topic.data() + offset, kWord);
        }
        std::memcpy(text + size - kWord, topic.data() + size - kWord, kWord);
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            text[i] = topic[i];
        }
    }
}

// The last few topics this thread hashed, with their hashes, for what the
// kept topic above does not give: a request hashes its reply topic when it
// subscribes and again when the reply is published on the same thread, and
// the agent event topic and its service's topic at every request, each time
// between other topics. The one used least recently makes room. Topics
// longer than the buffer are hashed every time.
struct RecentHashes {
    static constexpr std::size_t kTopics = 4;
    struct Entry {
        // As in LastTopicHashed: matches no topic until one is written.
        std::size_t size = std::numeric_limits<std::size_t>::max();
        std::size_t hash = 0;
        // `uses` when the entry was last found or written.
        std::uint32_t lastUse = 0;
        char text[LastTopicHashed::kLongest] = {};
    };
    // Counts the look-ups; ages are differences of it, so that it may wrap.
    std::uint32_t uses = 0;
    Entry entries[kTopics];
};

// hashTopic(topic), from `recent` when it holds the same text.
std::size_t hashRecentTopic(RecentHashes& recent, const std::string& topic) noexcept {
    const std::size_t size = topic.size();
    if (size > LastTopicHashed::kLongest) {
        return hashTopic(topic);
    }
    const std::uint32_t use = ++recent.uses;
    for (RecentHashes::Entry& entry : recent.entries) {
        if (entry.size == size && sameBytes(topic.data(), entry.text, size)) {
            entry.lastUse = use;
            return entry.hash;
        }
    }
    RecentHashes::Entry* oldest = &recent.entries[0];
    for (RecentHashes::Entry& entry : recent.entries) {
        if (static_cast<std::uint32_t>(use - entry.lastUse) > static_cast<std::uint32_t>(use - oldest->lastUse)) {
            oldest = &entry;
        }
    }
    const std::size_t hash = hashTopic(topic);
    copyShortTopic(oldest->text, topic);
    oldest->size = size;
    oldest->hash = hash;
    oldest->lastUse = use;
    return hash;
}

// What the hub keeps per thread, in one thread_local: in a shared library each
// thread_local look-up is a call, and a publish needs both parts. Constant-
// initialised, so that nothing runs at thread start or exit.
struct ThisThread {
    // The deliveries running on this thread, innermost first. An unsubscribe
    // called from inside a delivery to a sink does not wait for that sink's
    // deliveries.
    const DeliveryFrame<IMessageSink>* innermostDelivery = nullptr;
    // The thread's number in the epoch domains, kept here for a publish's
    // section (0 until its first).
    std::uint32_t epochNumberPlusOne = 0;
    LastTopicHashed lastTopic;
    RecentHashes recentTopics;
};

thread_local ThisThread thisThread;

// The calling thread's part, looked up once per call: out of line, so that
// the compiler keeps the address instead of looking it up again at every use
// (it treats a thread_local's address as a constant it may recompute).
__attribute__((noinline)) ThisThread& stateOfThisThread() noexcept { return thisThread; }

bool deliveringOnThisThreadTo(const IMessageSink* sink) {
    return isDelivering(stateOfThisThread().innermostDelivery, sink);
}

// hashTopic(topic), from the topic kept when it is the same text (`kept`
// tells). Another topic is kept when its hash comes twice in a row: a
// stream on one topic pays for the copy once, topics that alternate (a
// request's, then its reply's) never.
std::size_t hashTopicOnThisThread(ThisThread& here, const std::string& topic, bool& kept) noexcept {
    LastTopicHashed& last = here.lastTopic;
    const std::size_t size = topic.size();
    kept = size == last.size && sameBytes(topic.data(), last.text, size);
    if (kept) {
        return last.hash;
    }
    const std::size_t hash = hashRecentTopic(here.recentTopics, topic);
    if (hash != last.missedHash) {
        last.missedHash = hash;
    } else if (size <= LastTopicHashed::kLongest) {
        copyShortTopic(last.text, topic);
        last.size = size;
        last.hash = hash;
        last.published = 0;
    }
    return hash;
}

// The published list of `topic` in `shard`, or null; through what `kept`
// remembers when the topic is the one this thread keeps (null otherwise).
inline const PublishedList* publishedListOf(const TopicShard& shard, const std::string& topic, std::size_t hash,
                                            LastTopicHashed* kept) noexcept {
    if (kept != nullptr && kept->published != 0) {
        const PublishedList* const list = shard.published[kept->publishedSlot].load(std::memory_order_acquire);
        // Read inside the caller's section, in which the list stays
        // allocated.
        if (reinterpret_cast<std::uintptr_t>(list) == kept->published && list->stamp() == kept->publishedStamp) {
            return list;
        }
    }
    std::size_t slot = 0;
    const PublishedList* const list = shard.findPublished(topic, hash, slot);
    if (kept != nullptr) {
        kept->published = reinterpret_cast<std::uintptr_t>(list);
        if (list != nullptr) {
            kept->publishedStamp = list->stamp();
            kept->publishedSlot = slot;
        }
    }
    return list;
}

// One delivery of a publish: counted in and out of the subscriber's record,
// and made only while the record still serves the subscription. What the
// sink throws goes to `failures`, with `topic` for its log line (empty when
// the delivery takes the message, and its topic, with it):
// the record's bookkeeping is finished either way, and the publish goes on
// to the other sinks.
inline __attribute__((always_inline)) void deliverInline(const Subscriber& subscriber,
                                                         boost::shared_ptr<LocalMessage>&& message,
                                                         PublishFailures& failures, std::string_view topic,
                                                         const DeliveryFrame<IMessageSink>*& innermostDelivery) {
    reach(HubPoint::BeforeCountingIn, subscriber.sink);
    bool stillLive = true;
    {
        DeliveryScope scope(subscriber);
        reach(HubPoint::AfterCountingIn, subscriber.sink);
        if (scope.entered()) {
            const DeliveryFrameScope<IMessageSink> frame(innermostDelivery, subscriber.sink);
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

// The same out of line, for all but a publish's last delivery.
__attribute__((noinline)) void deliverTo(const Subscriber& subscriber, boost::shared_ptr<LocalMessage>&& message,
                                         PublishFailures& failures, std::string_view topic,
                                         const DeliveryFrame<IMessageSink>*& innermostDelivery) {
    deliverInline(subscriber, std::move(message), failures, topic, innermostDelivery);
}

// A publish's deliveries to `count` subscribers (at least one), in order.
// `topic` is the message's; `message` is this publish's own reference.
inline __attribute__((always_inline)) void deliverToAll(const Listed* subscribers, std::size_t count,
                                                        boost::shared_ptr<LocalMessage>&& message,
                                                        const std::string& topic,
                                                        const DeliveryFrame<IMessageSink>*& innermostDelivery) {
    // A sink that throws does not keep the message from the sinks after it:
    // one component's fault must not silence the others (every waiting
    // request's handler listens on the agent event topic, say).
    PublishFailures failures;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        deliverTo(subscribers[i].subscriber, boost::shared_ptr<LocalMessage>(message), failures, topic,
                  innermostDelivery);
    }
    // The last delivery gets this call's own reference to the message, which
    // nothing here needs afterwards, two atomic count changes fewer; unless a
    // sink has thrown, when the topic must outlive the delivery for the line
    // that another exception would need.
    const Subscriber& last = subscribers[count - 1].subscriber;
    if (failures.any()) {
        deliverTo(last, boost::shared_ptr<LocalMessage>(message), failures, topic, innermostDelivery);
    } else {
        deliverInline(last, std::move(message), failures, std::string_view(), innermostDelivery);
    }
    failures.rethrowFirst();
}

}  // namespace

Hub::Hub() {
    // The topics' hash key, made at the first hub's construction, where a
    // failure may pass to the caller: unsubscribe hashes too, and must not
    // fail.
    processHashKey();
    for (SinkShard& shard : sinkShards_) {
        shard.epoch = &epoch_;
    }
    for (TopicShard& shard : topicShards_) {
        shard.epoch = &epoch_;
    }
}

void Hub::join(SinkRecord& record, const std::string& topic, std::size_t hash) {
    if (TopicMap::value_type* hot = hotTopics_.find(topic, hash)) {
        retirePublishedHot(*hot, hash, joinStripe(record, *hot, hash));
        return;
    }
    TopicShard& shard = topicShardOf(hash);
    bool contended = false;
    const ShortLockGuard lock(shard.mutex, contended);
    const auto found = shard.findOrAdd(topic, hash);
    TopicEntry& entry = found->second;
    if (shard.keptEmpty == &*found) {
        shard.keptEmpty = nullptr;  // subscribed again, or removed below
    }
    if (entry.hot) {
        PublishedList* const taken = joinStripe(record, *found, hash);  // became hot meanwhile
        shard.changed(*found);
        shard.retireTakenHot(*found, taken);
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
    shard.changed(*found);
    if ((contended && ++entry.contendedJoins == kContendedJoinsToBecomeHot) ||
        entry.list.size() == kSubscribersToBecomeHot) {
        hotTopics_.makeHot(*found, hash);
    }
}

void Hub::leave(const SubscribedTopic& subscribed) noexcept {
    if (subscribed.stripe != SubscribedTopic::kUnstriped) {
        PublishedList* taken = nullptr;
        {
            HotTopic& topic = *subscribed.entry->second.hot;
            Stripe& stripe = topic.stripes[subscribed.stripe];
            const ShortLockGuard lock(stripe.mutex);
            stripe.list.remove(subscribed.sequence);
            taken = topic.takePublished();
        }
        retirePublishedHot(*subscribed.entry, subscribed.hash, taken);
        return;
    }
    TopicShard& shard = topicShardOf(subscribed.hash);
    const ShortLockGuard lock(shard.mutex);
    TopicEntry& entry = subscribed.entry->second;
    entry.list.remove(subscribed.sequence);
    shard.changed(*subscribed.entry);
    if (entry.list.empty() && !entry.hot) {
        if (entry.returning && shard.keptEmpty == nullptr) {
            shard.keptEmpty = subscribed.entry;
        } else {
            shard.remove(shard.find(subscribed.entry->first, subscribed.hash));
        }
    }
}

template <typename Copy>
bool Hub::subscribersOf(TopicMap::value_type* hot, const std::string& topic, std::size_t hash, Copy& copy) {
    if (hot == nullptr) {
        TopicShard& shard = topicShardOf(hash);
        const ShortLockGuard lock(shard.mutex);
        const auto found = shard.find(topic, hash);
        if (found == shard.subscribers.end()) {
            return false;
        }
        if (!found->second.hot) {
            found->second.list.copyListedTo(copy);
            shard.copiedForPublish(*found, hash);
            return true;
        }
        hot = &*found;  // became hot after hotTopics_.find looked
    }
    hotSubscribersOf(*hot, hash, copy);
    return true;
}

// The same for a hot topic: those that joined before it became hot, then
// the stripes' subscribers in sequence order. The shard's lock and the
// lock of every stripe copied stay taken until all are copied: a sink
// that left one part of the list and joined another meanwhile (from
// another thread, or from the joined list into a stripe) would otherwise
// be copied twice, and get the message twice.
template <typename Copy>
void Hub::hotSubscribersOf(TopicMap::value_type& hot, std::size_t hash, Copy& copy) {
    // Each stripe is in sequence order, so the stripes' part is one sorted
    // run when the topic's later subscribers all joined from one thread, as
    // they mostly do: then there is nothing to sort. (The list of those that
    // joined before counts its sequences apart, and comes first.)
    std::size_t firstInStripes = 0;
    const auto sortStripes = [&copy, &firstInStripes] {
        const auto bySequence = [](const Listed& a, const Listed& b) { return a.sequence < b.sequence; };
        const auto stripesBegin = copy.begin() + static_cast<std::ptrdiff_t>(firstInStripes);
        if (!std::is_sorted(stripesBegin, copy.end(), bySequence)) {
            std::sort(stripesBegin, copy.end(), bySequence);
        }
    };
    {
        TopicShard& shard = topicShardOf(hash);
        const ShortLockGuard lock(shard.mutex);
        hot.second.list.copyListedTo(copy);
        firstInStripes = copy.size();
        // The list is published while the stripes it was copied from are
        // still locked, so that every later change of them sees it.
        copyStripes(*hot.second.hot, copy, [&](std::uint32_t lockedStripes) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
            if (shard.copiedHotForPublish(hot)) {
                sortStripes();
                shard.publishHot(hot, copy.data(), copy.size(), lockedStripes);
            }
        });
    }
    sortStripes();
}

void Hub::retirePublishedHot(TopicMap::value_type& hot, std::size_t hash, PublishedList* taken) noexcept {
    // After the stripe's lock is given back: the shard's lock comes first
    // when both are held. The list is out of the slot already; until the
    // shard has it, only the publishes that found it before can read it.
    if (taken == nullptr) {
        return;
    }
    TopicShard& shard = topicShardOf(hash);
    const ShortLockGuard lock(shard.mutex);
    shard.retireTakenHot(hot, taken);
}

PublishedList* Hub::joinStripe(SinkRecord& record, TopicMap::value_type& hot, std::size_t hash) {
    const std::uint32_t index = stripeOfThisThread();
    SubscribedTopic& added = record.topics.add(SubscribedTopic{&hot, hash, index, 0});
    try {
        HotTopic& topic = *hot.second.hot;
        Stripe& stripe = topic.stripeToJoin(index);
        const ShortLockGuard lock(stripe.mutex, [&record] { reach(HubPoint::StripeTaken, record.sink); });
        // Drawn under the stripe's lock, so that the stripe's list stays
        // in sequence order (a failed add leaves a gap, which is harmless).
        added.sequence = topic.sequence.fetch_add(1);
        stripe.list.add(added.sequence, Subscriber{&record, record.serving.load(), record.sink});
        return topic.takePublished();
    } catch (...) {
        record.topics.removeLast();
        throw;
    }
}

int Hub::publish(boost::shared_ptr<LocalMessage>&& message) {
    if (!message) {
        return 1;
    }
    ThisThread& here = stateOfThisThread();
    // Counted in from before the topic's list is found until after the last
    // delivery: the published list read, and the records it names, stay
    // allocated until then.
    const EpochDomain::Section publishing(epoch_, here.epochNumberPlusOne);
    const std::string& topic = message->getTargetTopic();
    bool kept = false;
    const std::size_t hash = hashTopicOnThisThread(here, topic, kept);
    TopicMap::value_type* const hot = hotTopics_.find(topic, hash);
    const PublishedList* const published =
        hot != nullptr ? hot->second.hot->published.load(std::memory_order_acquire)
                       : publishedListOf(topicShardOf(hash), topic, hash, kept ? &here.lastTopic : nullptr);
    if (published == nullptr) {
        return publishCopied(hot, topic, hash, std::move(message), here.innermostDelivery);
    }
    deliverToAll(published->begin(), published->size(), std::move(message), topic, here.innermostDelivery);
    return 0;
}

int Hub::publishCopied(TopicMap::value_type* hot, const std::string& topic, std::size_t hash,
                       boost::shared_ptr<LocalMessage>&& message,
                       const DeliveryFrame<IMessageSink>*& innermostDelivery) {
    // A copy of the topic's subscribers, so that no lock is held while they
    // are called (they may publish, subscribe and unsubscribe themselves).
    // With their join sequences, by which a hot topic's stripes are merged.
    boost::container::small_vector<Listed, 4> subscribers;
    // (A hot topic stays known with no subscriber left.)
    if (!subscribersOf(hot, topic, hash, subscribers) || subscribers.empty()) {
        return 0;
    }
    deliverToAll(subscribers.data(), subscribers.size(), std::move(message), topic, innermostDelivery);
    return 0;
}

int Hub::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    const std::size_t hash = hashRecentTopic(stateOfThisThread().recentTopics, topic);
    SinkShard& sinkShard = sinkShardOf(sink);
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
        join(*record, topic, hash);
    } catch (...) {
        if (fresh) {
            sinkShard.live.erase(sink);
            sinkShard.giveBack(*record);
        }
        throw;
    }
    return 0;
}

int Hub::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    SinkShard& sinkShard = sinkShardOf(sink);
    // Called from inside a delivery to this sink, it cannot wait for that
    // delivery, and waiting for the sink's deliveries on other threads could
    // close a cycle (two threads, each inside a delivery to one sink nested in
    // a delivery to the other, each unsubscribing the inner sink). Waiting for
    // nothing, it holds off no subscribe either.
    const bool waits = topic.empty() && !deliveringOnThisThreadTo(sink);
    bool waitedForNothing = false;
    // Made before any lock is taken: it deletes the records given up here
    // once the locks are given back.
    DeletedRecords deleted;
    {
        const ShortLockGuard sinkLock(sinkShard.mutex);
        SinkRecord* const known = sinkShard.live.find(sink);
        if (!topic.empty()) {
            if (known != nullptr) {
                if (const SubscribedTopic* subscribed = known->topics.find(topic, hashTopic(topic))) {
                    const SubscribedTopic leaving = *subscribed;
                    known->topics.remove(subscribed);
                    leave(leaving);
                }
            }
            return 0;
        }
        if (known != nullptr) {
            sinkShard.live.erase(sink);
            for (const SubscribedTopic& subscribed : known->topics) {
                leave(subscribed);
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

HubTestHook setHubTestHook(HubTestHook hook) { return installedTestHook.exchange(hook, std::memory_order_acq_rel); }

std::uint32_t hubStripeOfThisThread() { return stripeOfThisThread(); }

}  // namespace detail
}  // namespace busport
