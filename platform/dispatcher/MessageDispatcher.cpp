#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <boost/unordered_map.hpp>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "platform/dispatcher/HubTestHooks.h"

// How the built-in hub keeps its promises.
//
// A subscribed sink has one live record, found by the sink's address. Topic
// lists hold shared pointers to records, and publish copies a topic's list
// before it calls anyone, so a record can be reached by a publisher for a
// while after the sink left that topic. Each delivery counts itself into the
// record (inFlight) and only then looks at `active`; unsubscribe(sink, "")
// clears `active` and then waits for the count to drain. Both steps are
// sequentially consistent, so either the unsubscriber sees the delivery
// counted and waits for it, or the delivery sees the record inactive and
// skips the sink.
//
// A record whose sink made its final unsubscribe is retired: it leaves the
// address-to-record map at once and is never active again. A new sink that
// the allocator places at the same address therefore always starts a fresh
// record, and a publisher still holding a copy of an old topic list can only
// ever reach the retired record, which it skips. Retired records stay listed
// per shard only while they matter: while an unsubscribe waits for their
// deliveries (a subscribe for that address is then refused, so that a
// delivery being waited for cannot bring back the sink its owner is about to
// destroy), and while deliveries started before the retirement may still run
// (a second unsubscribe of the same sink waits for those too). Once an
// unsubscribe from outside the sink's deliveries has waited them out, no
// delivery can reach the record again and it is forgotten.
//
// A sink that unsubscribes itself inside one of its own deliveries does not
// wait (it cannot wait for itself, and waiting for its deliveries on other
// threads could close a cycle); it may subscribe again at once, with a fresh
// record, and the unsubscribe its owner makes later waits for the deliveries
// of every record of that address.

namespace {

using busport::detail::HubPoint;
using busport::detail::HubTestHook;

std::atomic<HubTestHook> installedTestHook{nullptr};

void reach(HubPoint point, const IMessageSink* sink) {
    if (const HubTestHook hook = installedTestHook.load(std::memory_order_acquire)) {
        hook(point, sink);
    }
}

struct SinkRecord;

using SinkRef = std::shared_ptr<SinkRecord>;
using SubscriberList = boost::container::small_vector<SinkRef, 1>;
// Keyed by the topic, hashed with std::hash; lookups pass the hash computed
// before the lock is taken (KnownHash), so the lock covers no hashing.
using TopicMap = boost::unordered_map<std::string, SubscriberList, std::hash<std::string>>;

struct KnownHash {
    std::size_t value;
    std::size_t operator()(const std::string& /*topic*/) const { return value; }
};

// One of a sink's subscriptions: its topic's entry and the topic's hash.
struct SubscribedTopic {
    TopicMap::value_type* entry;
    std::size_t hash;
};

// The topics of one record, found by their text in constant time however
// many there are: a sink with a few topics (every request's handler has two)
// scans them in place; one with many (an adapter registered on thousands)
// also keeps an index from a topic's hash to its position. Order does not
// matter, so a removal moves the last topic into the gap.
class SinkTopics {
public:
    const SubscribedTopic* find(const std::string& topic, std::size_t hash) const {
        if (index_) {
            const auto candidates = index_->equal_range(hash);
            for (auto candidate = candidates.first; candidate != candidates.second; ++candidate) {
                const SubscribedTopic& subscribed = list_[candidate->second];
                if (subscribed.entry->first == topic) {
                    return &subscribed;
                }
            }
            return nullptr;
        }
        for (const SubscribedTopic& subscribed : list_) {
            if (subscribed.hash == hash && subscribed.entry->first == topic) {
                return &subscribed;
            }
        }
        return nullptr;
    }

    // Adds a topic the record does not have. On failure nothing changed.
    void add(const SubscribedTopic& subscribed) {
        if (!index_ && list_.size() >= kScannedTopics) {
            buildIndex();
        }
        Index::iterator added;
        if (index_) {
            added = index_->emplace(subscribed.hash, list_.size());
        }
        try {
            list_.push_back(subscribed);  // grows geometrically
        } catch (...) {
            if (index_) {
                index_->erase(added);
            }
            throw;
        }
    }

    // Takes back the add() made last.
    void removeLast() noexcept { remove(&list_.back()); }

    // REQUIRES: `subscribed` points into this record's topics.
    void remove(const SubscribedTopic* subscribed) noexcept {
        const std::size_t position = static_cast<std::size_t>(subscribed - list_.data());
        const std::size_t last = list_.size() - 1;
        if (index_) {
            index_->erase(indexed(list_[position].hash, position));
            if (position != last) {
                // Re-pointed in place: inserting a node could fail, and this
                // runs where nothing may throw.
                indexed(list_[last].hash, last)->second = position;
            }
        }
        list_[position] = list_[last];
        list_.pop_back();
    }

    const SubscribedTopic* begin() const { return list_.data(); }
    const SubscribedTopic* end() const { return list_.data() + list_.size(); }

    void clear() noexcept {
        list_.clear();
        index_.reset();
    }

private:
    // A topic's hash to its position in list_.
    using Index = boost::unordered_multimap<std::size_t, std::size_t>;
    static constexpr std::size_t kScannedTopics = 8;

    void buildIndex() {
        auto index = std::make_unique<Index>();
        index->reserve(2 * list_.size());
        for (std::size_t position = 0; position < list_.size(); ++position) {
            index->emplace(list_[position].hash, position);
        }
        index_ = std::move(index);
    }
    // REQUIRES: the index lists `position` under `hash`.
    Index::iterator indexed(std::size_t hash, std::size_t position) noexcept {
        auto candidate = index_->equal_range(hash).first;
        while (candidate->second != position) {
            ++candidate;
        }
        return candidate;
    }

    boost::container::small_vector<SubscribedTopic, 2> list_;
    std::unique_ptr<Index> index_;
};

// What the hub knows of one subscription of a sink, from its first subscribe
// to its final unsubscribe (see the top of this file). Deliveries hold it by
// shared pointer, so it outlives the subscription, and the sink itself, while
// a delivery that started before the unsubscribe is unwinding.
struct SinkRecord {
    explicit SinkRecord(IMessageSink* subscriber) : sink(subscriber) {}

    IMessageSink* const sink;
    // True while live; cleared for good by the final unsubscribe.
    std::atomic<bool> active{true};
    std::atomic<int> inFlight{0};
    // Where unsubscribers wait for the record's deliveries to finish.
    std::mutex drainMutex;
    std::condition_variable drained;

    // The rest is guarded by the mutex of the sink's shard.
    SinkTopics topics;
    // Retired only: the unsubscribe(sink, "") calls that count on it
    // (waiting for its deliveries, or about to); whether one of them has
    // waited them all out; and its place in the shard's retired list, which
    // keeps it alive while listed.
    int unsubscribers = 0;
    bool drainedOut = false;
    SinkRecord* nextRetired = nullptr;
    SinkRef selfWhileRetired;
};

// A mutex for critical sections of a few dozen nanoseconds under contention:
// it spins briefly before it blocks. Every request's handler joins and leaves
// the one agent event topic, and putting a thread to sleep and waking it costs
// far more than the work done under that topic's lock.
class ShortLock {
public:
    void lock() {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            if (mutex_.try_lock()) {
                return;
            }
            relax();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kSpins = 100;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    std::mutex mutex_;
};

// The deliveries running on this thread, innermost first, as a list of frames
// on the delivering stack (so counting one in allocates nothing). An
// unsubscribe called from inside a delivery to a sink does not wait for that
// sink's deliveries.
struct DeliveryFrame {
    const IMessageSink* sink;
    const DeliveryFrame* outer;
};

thread_local const DeliveryFrame* innermostDelivery = nullptr;

bool deliveringOnThisThreadTo(const IMessageSink* sink) {
    for (const DeliveryFrame* frame = innermostDelivery; frame != nullptr; frame = frame->outer) {
        if (frame->sink == sink) {
            return true;
        }
    }
    return false;
}

// Counts one delivery in and out of a record, and wakes an unsubscriber that
// waits for the record's deliveries to drain.
class DeliveryScope {
public:
    explicit DeliveryScope(SinkRecord& record) : record_(record), frame_{record.sink, innermostDelivery} {
        record_.inFlight.fetch_add(1);
        entered_ = record_.active.load();
        if (entered_) {
            innermostDelivery = &frame_;
        }
    }
    ~DeliveryScope() {
        if (entered_) {
            innermostDelivery = frame_.outer;
        }
        record_.inFlight.fetch_sub(1);
        if (!record_.active.load()) {
            const std::lock_guard<std::mutex> lock(record_.drainMutex);
            record_.drained.notify_all();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool entered() const { return entered_; }

private:
    SinkRecord& record_;
    DeliveryFrame frame_;
    bool entered_;
};

void waitForDrain(SinkRecord& record) {
    std::unique_lock<std::mutex> lock(record.drainMutex);
    record.drained.wait(lock, [&record] { return record.inFlight.load() == 0; });
}

std::atomic<MessageDispatcher*> installedInstance{nullptr};

MessageDispatcher* builtInInstance() {
    // Never deleted: sinks destroyed during process exit still unsubscribe.
    static MessageDispatcher* const hub = new MessageDispatcher();
    return hub;
}

}  // namespace

// The hub's state is split into shards, each with its own short lock, so that
// unrelated topics and sinks do not contend: every request's handler
// subscribes to and leaves the one agent event topic, while its reply topic
// and the sink itself land in shards of their own.
//
// Lock order: a sink shard's mutex before a topic shard's mutex. publish takes
// only a topic shard's mutex (and, for a retired record, its sink shard's);
// no lock is held while a sink is called.
class MessageDispatcher::Hub {
public:
    static constexpr std::size_t kShards = 64;

    struct alignas(64) TopicShard {
        // mutex protects the following state.
        ShortLock mutex;
        // Each topic's subscribers in subscription order.
        TopicMap subscribers;

        // REQUIRES: mutex held.
        TopicMap::iterator find(const std::string& topic, std::size_t hash) {
            return subscribers.find(topic, KnownHash{hash}, std::equal_to<std::string>());
        }
    };

    struct alignas(64) SinkShard {
        // mutex protects the following state, and the guarded part of the
        // records it lists.
        ShortLock mutex;
        // The live record of every subscribed sink of the shard.
        std::unordered_map<const IMessageSink*, SinkRef> live;
        // Retired records that still matter (see the top of the file).
        SinkRecord* retired = nullptr;

        // REQUIRES: mutex held.
        void retire(SinkRef record) noexcept {
            SinkRecord& retiring = *record;
            retiring.selfWhileRetired = std::move(record);
            retiring.nextRetired = retired;
            retired = &retiring;
        }

        // The `skip`th retired record of `sink` (from 0), or null.
        // REQUIRES: mutex held.
        SinkRecord* retiredOf(const IMessageSink* sink, int skip = 0) const noexcept {
            for (SinkRecord* record = retired; record != nullptr; record = record->nextRetired) {
                if (record->sink == sink && skip-- == 0) {
                    return record;
                }
            }
            return nullptr;
        }

        // Stops listing a retired record once no unsubscriber counts on it and
        // no delivery to it can still run.
        // REQUIRES: mutex held.
        void forgetIfIdle(SinkRecord& record) noexcept {
            if (record.unsubscribers > 0 || (!record.drainedOut && record.inFlight.load() > 0)) {
                return;
            }
            for (SinkRecord** link = &retired; *link != nullptr; link = &(*link)->nextRetired) {
                if (*link == &record) {
                    *link = record.nextRetired;
                    record.nextRetired = nullptr;
                    // The last owner may be this list: let the record go last.
                    const SinkRef released = std::move(record.selfWhileRetired);
                    return;
                }
            }
        }

        ~SinkShard() {
            while (retired != nullptr) {
                SinkRecord* record = retired;
                retired = record->nextRetired;
                const SinkRef released = std::move(record->selfWhileRetired);
            }
        }
    };

    TopicShard& topicShard(std::size_t topicHash) { return topicShards[spread(topicHash)]; }
    SinkShard& sinkShard(const IMessageSink* sink) {
        return sinkShards[spread(reinterpret_cast<std::uintptr_t>(sink))];
    }

    // Adds the record to the topic's subscribers. On failure nothing changed.
    // REQUIRES: the mutex of the record's sink shard held.
    void join(const SinkRef& record, const std::string& topic, std::size_t hash) {
        TopicShard& shard = topicShard(hash);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        auto found = shard.find(topic, hash);
        if (found == shard.subscribers.end()) {
            found = shard.subscribers.emplace(topic, SubscriberList()).first;
        }
        try {
            record->topics.add(SubscribedTopic{&*found, hash});
            try {
                found->second.push_back(record);
            } catch (...) {
                record->topics.removeLast();
                throw;
            }
        } catch (...) {
            if (found->second.empty()) {
                shard.subscribers.erase(found);
            }
            throw;
        }
    }

    // REQUIRES: the mutex of the record's sink shard held.
    void leave(const SinkRecord* record, const SubscribedTopic& subscribed) noexcept {
        TopicShard& shard = topicShard(subscribed.hash);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        SubscriberList& list = subscribed.entry->second;
        list.erase(std::find_if(list.begin(), list.end(), [record](const SinkRef& s) { return s.get() == record; }));
        if (list.empty()) {
            shard.subscribers.erase(shard.find(subscribed.entry->first, subscribed.hash));
        }
    }

    TopicShard topicShards[kShards];
    SinkShard sinkShards[kShards];

private:
    // A shard from all bits of `value` (a topic's hash, a sink's address:
    // threads allocate from heaps aligned alike, so their sinks' addresses
    // differ only in the high bits).
    static std::size_t spread(std::uint64_t value) {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 58U) % kShards;
    }
};

MessageDispatcher::MessageDispatcher() : hub(new Hub) {}

MessageDispatcher::~MessageDispatcher() = default;

int MessageDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return 1;
    }
    // A copy of the topic's subscribers, so that no lock is held while they
    // are called (they may publish, subscribe and unsubscribe themselves).
    boost::container::small_vector<SinkRef, 4> subscribers;
    {
        const std::string& topic = message->getTargetTopic();
        const std::size_t hash = std::hash<std::string>()(topic);
        Hub::TopicShard& shard = hub->topicShard(hash);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        const auto found = shard.find(topic, hash);
        if (found == shard.subscribers.end()) {
            return 0;
        }
        subscribers.assign(found->second.begin(), found->second.end());
    }
    for (const auto& record : subscribers) {
        reach(HubPoint::BeforeCountingIn, record->sink);
        {
            DeliveryScope scope(*record);
            reach(HubPoint::AfterCountingIn, record->sink);
            if (scope.entered()) {
                record->sink->receiveMessage(message);
            }
        }
        reach(HubPoint::AfterCountingOut, record->sink);
        if (!record->active.load()) {
            // Retired meanwhile: the last delivery to leave lets it go.
            Hub::SinkShard& sinkShard = hub->sinkShard(record->sink);
            const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
            sinkShard.forgetIfIdle(*record);
        }
    }
    return 0;
}

int MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    const std::size_t hash = std::hash<std::string>()(topic);
    Hub::SinkShard& sinkShard = hub->sinkShard(sink);
    const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
    auto known = sinkShard.live.find(sink);
    const bool fresh = known == sinkShard.live.end();
    if (fresh) {
        // An unsubscribe of this address is waiting for deliveries to it:
        // typically its owner, about to destroy the sink, and the subscribe
        // comes from one of those deliveries.
        for (const SinkRecord* record = sinkShard.retiredOf(sink); record != nullptr; record = record->nextRetired) {
            if (record->sink == sink && record->unsubscribers > 0) {
                return 2;
            }
        }
        // Made before it is inserted, so that a failure leaves nothing behind.
        SinkRef made = std::make_shared<SinkRecord>(sink);
        known = sinkShard.live.emplace(sink, std::move(made)).first;
    }
    const SinkRef& record = known->second;
    if (record->topics.find(topic, hash) != nullptr) {
        return 0;
    }
    try {
        hub->join(record, topic, hash);
    } catch (...) {
        if (fresh) {
            sinkShard.live.erase(known);
        }
        throw;
    }
    return 0;
}

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    Hub::SinkShard& sinkShard = hub->sinkShard(sink);
    // Called from inside a delivery to this sink, it cannot wait for that
    // delivery, and waiting for the sink's deliveries on other threads could
    // close a cycle (two threads, each inside a delivery to one sink nested in
    // a delivery to the other, each unsubscribing the inner sink). Waiting for
    // nothing, it holds off no subscribe either.
    const bool waits = topic.empty() && !deliveringOnThisThreadTo(sink);
    {
        const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
        const auto known = sinkShard.live.find(sink);
        if (!topic.empty()) {
            if (known != sinkShard.live.end()) {
                SinkRecord& record = *known->second;
                if (const SubscribedTopic* subscribed = record.topics.find(topic, std::hash<std::string>()(topic))) {
                    const SubscribedTopic leaving = *subscribed;
                    record.topics.remove(subscribed);
                    hub->leave(&record, leaving);
                }
            }
            return 0;
        }
        if (known != sinkShard.live.end()) {
            SinkRef record = std::move(known->second);
            sinkShard.live.erase(known);
            for (const SubscribedTopic& subscribed : record->topics) {
                hub->leave(record.get(), subscribed);
            }
            record->topics.clear();
            record->active.store(false);
            sinkShard.retire(std::move(record));
        }
        if (sinkShard.retiredOf(sink) == nullptr) {
            return 0;
        }
        // Counted on every retired record of the sink: while this call waits,
        // the sink cannot subscribe again, so no record of it is added.
        for (SinkRecord* record = sinkShard.retired; record != nullptr; record = record->nextRetired) {
            record->unsubscribers += waits && record->sink == sink ? 1 : 0;
        }
    }

    reach(HubPoint::UnsubscribeWaits, sink);
    for (int waited = 0; waits; ++waited) {
        SinkRef record;
        {
            const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
            SinkRecord* next = sinkShard.retiredOf(sink, waited);
            if (next == nullptr) {
                break;
            }
            record = next->selfWhileRetired;
        }
        waitForDrain(*record);
    }
    reach(HubPoint::UnsubscribeDrained, sink);

    const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
    for (SinkRecord* record = sinkShard.retiredOf(sink); record != nullptr;) {
        SinkRecord* const next = record->nextRetired;
        if (record->sink == sink) {
            record->unsubscribers -= waits ? 1 : 0;
            record->drainedOut = record->drainedOut || waits;
            sinkShard.forgetIfIdle(*record);
        }
        record = next;
    }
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
    return installedTestHook.exchange(hook, std::memory_order_acq_rel);
}
