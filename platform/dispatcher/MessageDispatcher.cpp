#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/unordered_map.hpp>

#include "busport/ThreadSafety.h"
#include "busport/detail/DeliveryFrames.h"
#include "busport/detail/EpochDomain.h"
#include "busport/detail/SpinPause.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/registry/detail/ConcatenationHash.h"
#include "busport/registry/detail/ProcessHashKey.h"
#include "platform/dispatcher/HubTestHooks.h"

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
// How the built-in hub keeps its promises.
//
// A subscribed sink has one live record, found by the sink's address. A record
// that is done with goes back to its shard's free list and serves a later
// sink, under a new generation number, or, past the few that each shard
// keeps, is freed once no publish can still reach it (see the end of this
// comment). A record's `serving` word holds its generation and whether it is
// live, so that one load tells both. Topic lists hold (record, serving word
// at joining, sink) triples, each under the join sequence by which it leaves
// (see SubscriberList), and publish copies a topic's list before it calls
// anyone, so a record can be reached by a publisher for a while after the sink
// left that topic, even after the record serves another sink. Each delivery
// counts itself into the record (inFlight) and only then compares the serving
// word with its copy; unsubscribe(sink, "") clears the live bit and then waits
// for the count to drain. All of these steps are sequentially consistent, so
// either the unsubscriber sees the delivery counted and waits for it, or the
// delivery sees the record inactive, or serving another generation, and skips
// the sink. (Were generation and liveness two words, a delivery could read the
// old generation, the record could then serve a new sink at the same
// address, and the delivery would read it live.)
//
// A record whose sink made its final unsubscribe is retired: it leaves the
// address-to-record table at once and is never active in that generation
// again. A new sink that the allocator places at the same address therefore
// always starts a fresh generation of some record, and a publisher still
// holding a copy of an old topic list can only ever reach an old generation,
// which it skips. Retired records stay listed per shard only while they
// matter: while an unsubscribe waits for their deliveries (a subscribe for
// that address is then refused, so that a delivery being waited for cannot
// bring back the sink its owner is about to destroy), and while deliveries
// started before the retirement may still run (a second unsubscribe of the
// same sink waits for those too). Once an unsubscribe from outside the sink's
// deliveries has waited them out, no delivery of that generation can reach
// the sink again, and the record goes back to the free list.
//
// A sink that unsubscribes itself inside one of its own deliveries does not
// wait (it cannot wait for itself, and waiting for its deliveries on other
// threads could close a cycle); it may subscribe again at once, with a fresh
// record, and the unsubscribe its owner makes later waits for the deliveries
// of every record of that address.
//
// Freeing a record needs one more step: a publisher may still hold a copy of
// a topic list that names it, made before it left, and counting itself into
// the record would then touch freed memory. So each publish holds a section
// of the hub's epoch domain (busport/detail/EpochDomain.h) from before it
// copies a list until after its last delivery. A record that becomes free is
// tagged with the epoch of that moment; the epoch moves on only once no
// publish that entered the one before is still running, so once it is two
// past the tag, no publish that could have copied a list naming the record is
// left, and the record may be deleted. Nothing waits for that: unsubscribe
// deletes what has become old enough, keeping a few records per shard for
// the next sinks, and moves the epoch on (a process-wide fence) once a batch
// of records waits for it. A record made later in the same memory is a new
// record, with its generations counted afresh: no publisher can hold the
// old one.
//
// Nothing on the way of a request allocates in the steady state: records come
// from the free list, a topic that loses its last subscriber hands its map
// node to the next new topic of its shard, and a sink's topics and the live
// table keep their capacity while they are small. After a burst, the live
// tables and the topic maps shrink when they are mostly empty; shrinking
// allocates the smaller table, so it is skipped when memory is short
// (unsubscribe runs in destructors and must not fail).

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

// One subscriber of a topic as publishers copy it: the record, its serving
// word when it joined the topic (the generation, live), and its sink then.
struct Subscriber {
    SinkRecord* record;
    std::uint32_t serving;
    IMessageSink* sink;
};

// A subscriber as a topic's list holds it: with its join sequence, by which
// it leaves; a null record once it has left.
struct Listed {
    std::uint64_t sequence;
    Subscriber subscriber;

    bool left() const { return subscriber.record == nullptr; }
};

// The subscribers of a topic, or of one stripe of a hot topic, in the order
// of their join sequences, which only grow. A leave finds its entry by binary
// search and marks it instead of erasing it, which would move all behind it;
// the list drops the marked entries in one pass once they outnumber the
// others. So a leave costs O(log n) amortised, a list holds at most twice as
// many entries as subscribers, and a list with no subscriber is empty.
// Removing allocates nothing and cannot fail: it runs in destructors.
template <std::size_t InPlace>
class SubscriberList {
public:
    // The live subscribers.
    std::size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }

    // REQUIRES: `sequence` greater than every sequence added before. On
    // failure nothing changed.
    void add(std::uint64_t sequence, const Subscriber& subscriber) {
        entries_.push_back(Listed{sequence, subscriber});  // grows geometrically
        ++live_;
    }

    // Marks the subscriber that joined with `sequence` as gone.
    void remove(std::uint64_t sequence) noexcept {
        const auto found = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                            [](const Listed& listed, std::uint64_t wanted) {
                                                reach(HubPoint::Probe, listed.subscriber.sink);
                                                return listed.sequence < wanted;
                                            });
        if (found == entries_.end() || found->sequence != sequence || found->left()) {
            return;  // not listed: nothing to do
        }
        found->subscriber.record = nullptr;
        --live_;
        if (entries_.size() - live_ > live_) {
            entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                          [](const Listed& listed) {
                                              reach(HubPoint::Probe, listed.subscriber.sink);
                                              return listed.left();
                                          }),
                           entries_.end());
        }
    }

    // Appends the live subscribers to `copy`, in order.
    template <typename Copy>
    void copyTo(Copy& copy) const {
        copy.reserve(copy.size() + live_);
        for (const Listed& listed : entries_) {
            if (!listed.left()) {
                copy.push_back(listed.subscriber);
            }
        }
    }
    // The same, with their sequences.
    template <typename Copy>
    void copyListedTo(Copy& copy) const {
        copy.reserve(copy.size() + live_);
        for (const Listed& listed : entries_) {
            if (!listed.left()) {
                copy.push_back(listed);
            }
        }
    }

private:
    boost::container::small_vector<Listed, InPlace> entries_;
    std::size_t live_ = 0;
};

struct HotTopic;

// A topic's subscribers in subscription order; once the topic has become hot
// (see HotTopic), only those that joined before, the later ones being in its
// stripes.
struct TopicEntry {
    SubscriberList<1> list;
    // The sequence of the next join to the list.
    std::uint64_t nextSequence = 0;
    // Joins that found the topic's shard locked, while the topic was not hot.
    unsigned contendedJoins = 0;
    std::unique_ptr<HotTopic> hot;
};

// A topic's hash: SipHash under this process's secret key. Topics come from
// outside (other processes, and components that build them from their
// input); the collisions of an unkeyed hash can be computed once and for all,
// and thousands of topics of one hash would make every lookup a walk through
// all of them. REQUIRES: the key made (the hub's constructor makes it), so
// that hashing cannot fail where nothing may throw.
std::size_t hashTopic(const std::string& topic) noexcept {
    busport::detail::ConcatenationHash hash(busport::detail::processHashKey());
    hash.add(topic);
    return static_cast<std::size_t>(hash.value());
}

struct TopicHash {
    std::size_t operator()(const std::string& topic) const noexcept { return hashTopic(topic); }
};

// Topics compare equal byte by byte; each comparison is a step of a search.
struct TopicEquals {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        reach(HubPoint::Probe, nullptr);
        return a == b;
    }
};

// Keyed by the topic; lookups pass the hash computed before the lock is taken
// (KnownHash), so the lock covers no hashing.
using TopicMap = boost::unordered_map<std::string, TopicEntry, TopicHash, TopicEquals>;

struct KnownHash {
    std::size_t value;
    std::size_t operator()(const std::string& /*topic*/) const { return value; }
};

// One of a sink's subscriptions: its topic's entry, the topic's hash, the
// stripe it joined, if the topic was hot then, and its sequence in the list
// it joined.
struct SubscribedTopic {
    static constexpr std::uint32_t kUnstriped = ~std::uint32_t{0};

    TopicMap::value_type* entry;
    std::size_t hash;
    std::uint32_t stripe;
    std::uint64_t sequence;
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
                reach(HubPoint::Probe, nullptr);
                const SubscribedTopic& subscribed = list_[candidate->second];
                if (subscribed.entry->first == topic) {
                    return &subscribed;
                }
            }
            return nullptr;
        }
        for (const SubscribedTopic& subscribed : list_) {
            reach(HubPoint::Probe, nullptr);
            if (subscribed.hash == hash && subscribed.entry->first == topic) {
                return &subscribed;
            }
        }
        return nullptr;
    }

    // Adds a topic the record does not have, and returns it as stored. On
    // failure nothing changed.
    SubscribedTopic& add(const SubscribedTopic& subscribed) {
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
        return list_.back();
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

    // Also gives back the memory of a long list: the record may wait in its
    // shard's free list for a long time, or serve sinks with few topics.
    void clear() noexcept {
        if (list_.capacity() > kInlineTopics) {
            // Rebuilt in place: assigning an empty list would keep the
            // capacity.
            list_.~TopicList();
            new (&list_) TopicList();
        } else {
            list_.clear();
        }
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
            reach(HubPoint::Probe, nullptr);
            ++candidate;
        }
        return candidate;
    }

    static constexpr std::size_t kInlineTopics = 2;
    using TopicList = boost::container::small_vector<SubscribedTopic, kInlineTopics>;

    TopicList list_;
    std::unique_ptr<Index> index_;
};

struct SinkShard;

// What the hub knows of one subscription of a sink, from its first subscribe
// to its final unsubscribe (see the top of this file), and afterwards, for
// the publishers still holding copies of topic lists that name it: the memory
// stays a record until no publish can reach it any more (the hub's epochs).
// Owned by its shard, through whichever of the shard's live table, retired
// list and free list holds it.
struct SinkRecord {
    explicit SinkRecord(SinkShard& owner) : shard(owner) {}

    // The shard whose free list the record belongs to, for its whole life.
    SinkShard& shard;
    // The generation, advanced each time the record starts serving a sink,
    // times two, plus kLive while the record is live (from then to the final
    // unsubscribe). A publisher that copied another value skips the record.
    // A record that has served its last generation is never handed out again
    // (SinkShard::take), so the count never comes round to a value that a
    // publisher may still hold: one that stalls between copying a list and
    // counting itself in, or that spends hours in the sinks before.
    static constexpr std::uint32_t kLive = 1;
    static constexpr std::uint32_t kLastGeneration = std::numeric_limits<std::uint32_t>::max() >> 1U;
    std::atomic<std::uint32_t> serving{0};
    // Deliveries counted into the record, of any generation.
    std::atomic<int> inFlight{0};
    // Where unsubscribers wait for the record's deliveries to finish.
    std::mutex drainMutex;
    std::condition_variable drained;

    // The rest is guarded by the shard's mutex.
    IMessageSink* sink = nullptr;
    SinkTopics topics;
    // Retired only: the unsubscribe(sink, "") calls that count on it
    // (waiting for its deliveries, or about to); whether one of them has
    // waited them all out; its place in the shard's retired list.
    bool retired = false;
    int unsubscribers = 0;
    bool drainedOut = false;
    SinkRecord* nextRetired = nullptr;
    // Free only: its place in the shard's free list, and the publish epoch
    // in which it became free.
    SinkRecord* nextFree = nullptr;
    std::uint64_t freeSince = 0;
};

// Where threads wait for a ShortLock that stayed taken past their spinning:
// a mutex and condition variable pair shared by all locks whose addresses
// fall on it, so that a lock itself is one word. Made at the first wait and
// never destroyed, so that nothing runs at unload.
struct ParkingSlot {
    std::mutex mutex;
    std::condition_variable wakeUp;
};

ParkingSlot& parkingSlotFor(const void* lock) {
    constexpr std::size_t kSlots = 64;
    // Built in static storage at the first wait: a thread can first have to
    // wait inside an unsubscribe, which runs in destructors and must not
    // fail for want of memory. Never destroyed, so nothing runs at unload.
    alignas(ParkingSlot) static unsigned char storage[kSlots * sizeof(ParkingSlot)];
    static ParkingSlot* const slots = [] {
        ParkingSlot* const built = reinterpret_cast<ParkingSlot*>(storage);
        for (std::size_t i = 0; i < kSlots; ++i) {
            new (&built[i]) ParkingSlot();
        }
        return built;
    }();
    return slots[(reinterpret_cast<std::uintptr_t>(lock) / 64) % kSlots];
}

// A mutex for critical sections of a few dozen nanoseconds: one atomic word
// that a thread takes with one compare-and-swap and gives back with one
// exchange, spinning briefly when it is taken, and blocking only after that
// (the waiters mark the word, so that the holder knows to wake them). Every
// request's handler joins and leaves the hub's shards, and putting a thread
// to sleep and waking it costs far more than the work done under a shard's
// lock.
class BUSPORT_CAPABILITY("mutex") ShortLock {
public:
    void lock() BUSPORT_ACQUIRE() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        if (!try_lock()) {
            lockTaken();
        }
    }
    bool try_lock() BUSPORT_TRY_ACQUIRE(true) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() BUSPORT_RELEASE() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) {
            wakeWaiters();
        }
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kWaitedFor = 2;  // taken, and a thread may wait
    static constexpr int kSpins = 100;

    void lockTaken() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            busport::detail::spinPause();
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) {
                return;
            }
        }
        ParkingSlot& slot = parkingSlotFor(this);
        std::unique_lock<std::mutex> guard(slot.mutex);
        // Taken as "waited for": a thread woken here cannot tell whether
        // others still wait, so it lets its unlock wake them.
        while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
            slot.wakeUp.wait(guard);
        }
    }

    void wakeWaiters() {
        ParkingSlot& slot = parkingSlotFor(this);
        // A waiter marked the word and waits, or is about to under the
        // slot's mutex: taking that mutex makes sure it waits already. The
        // slot may serve other locks too, so all wake and look again.
        { const std::lock_guard<std::mutex> guard(slot.mutex); }
        slot.wakeUp.notify_all();
    }

    std::atomic<std::uint32_t> state_{kFree};
};

// Holds a ShortLock for its lifetime.
class BUSPORT_SCOPED_CAPABILITY ShortLockGuard {
public:
    explicit ShortLockGuard(ShortLock& lock) BUSPORT_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    // Also tells whether another thread held the lock when it was asked for.
    ShortLockGuard(ShortLock& lock, bool& contended) BUSPORT_ACQUIRE(lock) : lock_(lock) {
        contended = !lock_.try_lock();
        if (contended) {
            lock_.lock();
        }
    }
    // Calls `beforeWaiting` first when another thread holds the lock.
    template <typename BeforeWaiting>
    ShortLockGuard(ShortLock& lock, BeforeWaiting beforeWaiting) BUSPORT_ACQUIRE(lock) : lock_(lock) {
        if (!lock_.try_lock()) {
            beforeWaiting();
            lock_.lock();
        }
    }
    ~ShortLockGuard() BUSPORT_RELEASE() { lock_.unlock(); }
    ShortLockGuard(const ShortLockGuard&) = delete;
    ShortLockGuard& operator=(const ShortLockGuard&) = delete;

private:
    ShortLock& lock_;
};

// A topic that many threads join and leave at once (every request's handler
// joins the agent event topic), or that has many subscribers: later
// subscribers go to per-thread stripes,
// each with a lock of its own, numbered by one sequence, instead of all
// queuing for the topic's shard and one list. A publish to the topic, which
// is rare, gathers the stripes and delivers in sequence order, after those
// that joined before the topic became hot. A hot topic stays hot, and its
// entry stays in its shard, while the hub lives.
//
// A publish locks every stripe, empty or not, in index order, and keeps
// each locked until it has copied them all. So a publish sees a prefix of
// the subscription order: a sink whose subscribe returned before another's
// began is in every copy that has the other. (Were an empty stripe passed
// over unlocked, a sink could join it just after, its subscribe return, and
// a later sink join a stripe further on that the publish copies next: the
// later sink would get the message and the earlier one not.)
struct alignas(64) Stripe {
    // mutex protects the following state.
    ShortLock mutex;
    SubscriberList<4> list BUSPORT_GUARDED_BY(mutex);
};

struct HotTopic {
    static constexpr std::uint32_t kStripes = busport::detail::kHubStripes;

    explicit HotTopic(std::size_t topicHash) : hash(topicHash) {}

    const std::size_t hash;
    alignas(64) std::atomic<std::uint64_t> sequence{0};
    Stripe stripes[kStripes];
};

// The stripe that the calling thread joins hot topics in: threads take turns,
// so that a few threads each have one of their own.
std::uint32_t stripeOfThisThread() { return busport::detail::numberOfThisThread() % HotTopic::kStripes; }

// The live records of one shard, found by their sink's address: an
// open-addressing table with linear probing, at most half full, so that
// adding a sink allocates only when the table grows. Removing one must not
// fail (it runs in destructors): a table left mostly empty by a burst
// shrinks, when the smaller table can be had.
class LiveSinks {
public:
    // REQUIRES: the shard's mutex held, for this and every member below.
    SinkRecord* find(const IMessageSink* sink) const noexcept {
        if (size_ == 0) {
            return nullptr;
        }
        for (std::size_t slot = home(sink); slots_[slot] != nullptr; slot = (slot + 1) & mask_) {
            if (slots_[slot]->sink == sink) {
                return slots_[slot];
            }
        }
        return nullptr;
    }

    // Makes room for one more record. On failure nothing changed.
    void reserveOneMore() {
        if (2 * (size_ + 1) <= capacity()) {
            return;
        }
        const std::size_t oldCapacity = capacity();
        const std::size_t grown = oldCapacity == 0 ? kFirstCapacity : 2 * oldCapacity;
        std::unique_ptr<SinkRecord*[]> old(new SinkRecord*[grown]());
        old.swap(slots_);
        mask_ = grown - 1;
        for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
            if (old[slot] != nullptr) {
                place(old[slot]);
            }
        }
    }

    // REQUIRES: reserveOneMore() since the last insert, and no record of
    // this sink listed.
    void insert(SinkRecord* record) noexcept {
        place(record);
        ++size_;
    }

    // REQUIRES: the sink's record listed.
    void erase(const IMessageSink* sink) noexcept {
        std::size_t hole = home(sink);
        while (slots_[hole]->sink != sink) {
            hole = (hole + 1) & mask_;
        }
        slots_[hole] = nullptr;
        --size_;
        // Move back the records after the hole that would otherwise not be
        // reached from their home slots.
        for (std::size_t next = (hole + 1) & mask_; slots_[next] != nullptr; next = (next + 1) & mask_) {
            const std::size_t wanted = home(slots_[next]->sink);
            const bool wantedInGap =
                hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
            if (!wantedInGap) {
                slots_[hole] = slots_[next];
                slots_[next] = nullptr;
                hole = next;
            }
        }
        if (capacity() > kKeptCapacity && 8 * size_ <= capacity()) {
            shrink();
        }
    }

    template <typename Visit>
    void forEach(Visit visit) const noexcept {
        for (std::size_t slot = 0; slot < capacity(); ++slot) {
            if (slots_[slot] != nullptr) {
                visit(slots_[slot]);
            }
        }
    }

private:
    static constexpr std::size_t kFirstCapacity = 8;
    // Never shrunk below this: a shard whose few sinks come and go (requests)
    // keeps its table. Above it, a table shrinks when at most an eighth full,
    // to between a quarter and an eighth, so that a size going up and down
    // does not resize the table each time.
    static constexpr std::size_t kKeptCapacity = 64;

    // Moves the records to the smallest table at most a quarter full, if
    // memory for it can be had; otherwise the table stays as it is.
    void shrink() noexcept {
        std::size_t shrunk = capacity();
        while (shrunk > kKeptCapacity && 8 * size_ <= shrunk) {
            shrunk /= 2;
        }
        std::unique_ptr<SinkRecord*[]> old(new (std::nothrow) SinkRecord*[shrunk]());
        if (!old) {
            return;
        }
        const std::size_t oldCapacity = capacity();
        old.swap(slots_);
        mask_ = shrunk - 1;
        for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
            if (old[slot] != nullptr) {
                place(old[slot]);
            }
        }
    }

    std::size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }
    // Multiplied so that all bits of the address count: sinks of one heap
    // differ mostly in their middle bits.
    std::size_t home(const IMessageSink* sink) const noexcept {
        const std::uint64_t spread =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(sink)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(spread >> 32U) & mask_;
    }
    void place(SinkRecord* record) noexcept {
        std::size_t slot = home(record->sink);
        while (slots_[slot] != nullptr) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = record;
    }

    std::unique_ptr<SinkRecord*[]> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

// Records that a shard gave up, deleted when this goes out of scope: made
// before the shard's lock is taken, it deletes them once the lock is given
// back. Used on one thread.
class DeletedRecords {
public:
    DeletedRecords() = default;
    ~DeletedRecords() {
        while (first_ != nullptr) {
            SinkRecord* const next = first_->nextFree;
            delete first_;
            first_ = next;
        }
    }
    DeletedRecords(const DeletedRecords&) = delete;
    DeletedRecords& operator=(const DeletedRecords&) = delete;

    void add(SinkRecord& record) noexcept {
        record.nextFree = first_;
        first_ = &record;
    }

private:
    SinkRecord* first_ = nullptr;
};

// The hub's state is split into shards, each with its own short lock, so that
// unrelated topics and sinks do not contend: every request's handler
// subscribes to and leaves the one agent event topic, while its reply topic
// and the sink itself land in shards of their own.
//
// Lock order: a sink shard's mutex, then a topic shard's, then a hot topic's
// stripe's. publish takes a topic shard's mutex, then for a hot topic the
// mutexes of its stripes in their order, keeping all until it has copied them
// (and, for a retired record, its sink shard's, alone); everyone else takes at
// most one stripe's mutex at a time; no lock is held while a sink is called.
struct alignas(64) SinkShard {
    SinkShard() = default;
    // REQUIRES: no call on the hub running or to come.
    ~SinkShard() {
        live.forEach([](const SinkRecord* record) { delete record; });
        deleteChain(retired, &SinkRecord::nextRetired);
        deleteChain(free, &SinkRecord::nextFree);
    }
    SinkShard(const SinkShard&) = delete;
    SinkShard& operator=(const SinkShard&) = delete;

    // mutex protects the following state, and the guarded part of the
    // records it lists.
    ShortLock mutex;
    // The hub's, set before the shard is first used.
    busport::detail::EpochDomain* epoch = nullptr;
    // The live record of every subscribed sink of the shard.
    LiveSinks live BUSPORT_GUARDED_BY(mutex);
    // Retired records that still matter (see the top of the file).
    SinkRecord* retired BUSPORT_GUARDED_BY(mutex) = nullptr;
    // Records ready to serve a new sink, in the order in which they became
    // free: the oldest first, the first to be past every publish that could
    // reach them.
    SinkRecord* free BUSPORT_GUARDED_BY(mutex) = nullptr;
    SinkRecord* lastFree BUSPORT_GUARDED_BY(mutex) = nullptr;
    std::size_t freeCount BUSPORT_GUARDED_BY(mutex) = 0;

    // A record for a new sink: from the free list, or a new one. On failure
    // nothing changed.
    SinkRecord& take(IMessageSink* sink) BUSPORT_REQUIRES(mutex) {
        SinkRecord* record = free;
        // A record that has served its last generation is never handed out
        // again (see SinkRecord::serving): it waits at the head of the list
        // until reclaim() deletes it, and new records are made meanwhile.
        if (record == nullptr || isSpent(*record)) {
            record = new SinkRecord(*this);
        } else {
            popFree();
        }
        record->sink = sink;
        record->unsubscribers = 0;
        record->drainedOut = false;
        // Before any topic lists the record again (under a topic lock, which
        // publishers take too), and seen by stale publishers, who load it
        // after counting themselves in.
        const std::uint32_t generation = record->serving.load() >> 1U;
        record->serving.store(((generation + 1) << 1U) | SinkRecord::kLive);
        return *record;
    }

    // Puts back a record that take() gave and that never joined a topic.
    void giveBack(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        record.serving.fetch_and(~SinkRecord::kLive);
        makeFree(record);
    }

    // REQUIRES: the record taken out of `live`, its topics left.
    void retire(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        record.serving.fetch_and(~SinkRecord::kLive);
        record.retired = true;
        record.nextRetired = retired;
        retired = &record;
    }

    // The `skip`th retired record of `sink` (from 0), or null.
    SinkRecord* retiredOf(const IMessageSink* sink, int skip = 0) const noexcept BUSPORT_REQUIRES(mutex) {
        for (SinkRecord* record = retired; record != nullptr; record = record->nextRetired) {
            if (record->sink == sink && skip-- == 0) {
                return record;
            }
        }
        return nullptr;
    }

    // Stops listing a retired record once no unsubscriber counts on it and
    // no delivery to it can still run, and makes it free. Does nothing for a
    // record that is not retired (a publisher may ask about a record that has
    // moved on to another sink meanwhile).
    void forgetIfIdle(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        if (!record.retired || record.unsubscribers > 0 || (!record.drainedOut && record.inFlight.load() > 0)) {
            return;
        }
        for (SinkRecord** link = &retired; *link != nullptr; link = &(*link)->nextRetired) {
            if (*link == &record) {
                *link = record.nextRetired;
                record.nextRetired = nullptr;
                record.retired = false;
                makeFree(record);
                return;
            }
        }
    }

    // Hands to `deleted` the free records beyond the few kept (and a spent
    // one) that no publish can reach any more, oldest first, moving the
    // publish epoch on when that is what keeps them. Each move makes a
    // process-wide fence, so it is tried only once a batch of records waits
    // for it, or a spent one does. Waits for nothing and allocates nothing.
    void reclaim(DeletedRecords& deleted) noexcept BUSPORT_REQUIRES(mutex) {
        int advances = 0;
        bool allPast = false;
        while (free != nullptr && (freeCount > kKeptRecords || isSpent(*free))) {
            if (!allPast && !epoch->isPast(free->freeSince)) {
                // Every record listed became free in the current epoch or
                // before: two steps on, all are past.
                if (advances == 2 || (freeCount <= kKeptRecords + kAdvanceBatch && !isSpent(*free))) {
                    return;
                }
                const busport::detail::EpochDomain::Advance advanced = epoch->tryAdvance();
                if (advanced == busport::detail::EpochDomain::Advance::kBlocked) {
                    return;
                }
                // With no publish running at all, every record listed (each
                // made free before that call) is out of reach already.
                allPast = advanced == busport::detail::EpochDomain::Advance::kQuiescent;
                ++advances;
                continue;
            }
            SinkRecord* const record = free;
            popFree();
            deleted.add(*record);
        }
    }

private:
    // Free records kept for the next sinks of the shard however long they
    // wait: enough for the few requests in flight that a shard serves at
    // once, so that the steady state allocates no records.
    static constexpr std::size_t kKeptRecords = 4;
    // Records beyond those that wait for the epoch before one is tried: few
    // enough that a shard's leftovers of a burst stay small.
    static constexpr std::size_t kAdvanceBatch = 8;

    static bool isSpent(const SinkRecord& record) noexcept {
        return record.serving.load() >> 1U == SinkRecord::kLastGeneration;
    }

    // Appends the record to the free list, tagged with the current epoch.
    // REQUIRES: the record on no topic list, so that only publishes already
    // counted into the epoch can reach it.
    void makeFree(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        record.sink = nullptr;
        record.freeSince = epoch->tagRetirement();
        record.nextFree = nullptr;
        (lastFree != nullptr ? lastFree->nextFree : free) = &record;
        lastFree = &record;
        ++freeCount;
    }

    void popFree() noexcept BUSPORT_REQUIRES(mutex) {
        SinkRecord* const record = free;
        free = record->nextFree;
        if (free == nullptr) {
            lastFree = nullptr;
        }
        record->nextFree = nullptr;
        --freeCount;
    }

    static void deleteChain(SinkRecord* first, SinkRecord* SinkRecord::*next) noexcept {
        while (first != nullptr) {
            SinkRecord* const following = first->*next;
            delete first;
            first = following;
        }
    }
};

// The topics of one shard, with the map nodes of topics that lost their last
// subscriber kept for the next new topics: reply topics come and go with
// every request.
struct alignas(64) TopicShard {
    // mutex protects the following state.
    ShortLock mutex;
    // Each topic's subscribers in subscription order.
    TopicMap subscribers BUSPORT_GUARDED_BY(mutex);
    // Spare nodes, key and list emptied of meaning but not of capacity.
    static constexpr std::size_t kSpareNodes = 4;
    TopicMap::node_type spares[kSpareNodes] BUSPORT_GUARDED_BY(mutex);
    std::size_t spareCount BUSPORT_GUARDED_BY(mutex) = 0;

    TopicMap::iterator find(const std::string& topic, std::size_t hash) BUSPORT_REQUIRES(mutex) {
        return subscribers.find(topic, KnownHash{hash}, TopicEquals());
    }

    // The entry of `topic`, made if there is none (from a spare node when
    // there is one). On failure nothing changed.
    TopicMap::iterator findOrAdd(const std::string& topic, std::size_t hash) BUSPORT_REQUIRES(mutex) {
        const auto found = find(topic, hash);
        if (found != subscribers.end()) {
            return found;
        }
        if (spareCount == 0) {
            return subscribers.try_emplace(topic).first;
        }
        TopicMap::node_type& spare = spares[spareCount - 1];
        spare.key() = topic;  // the spare's text keeps its capacity
        spare.mapped().contendedJoins = 0;
        auto inserted = subscribers.insert(std::move(spare));
        --spareCount;
        return inserted.position;
    }

    // Removes an entry whose list is empty, keeping its node when there is
    // room, and shrinks the map's buckets when most topics have gone (the
    // map never gives them back by itself). Shrinking allocates the smaller
    // table of buckets, so it is skipped when memory is short.
    void remove(TopicMap::iterator emptied) noexcept BUSPORT_REQUIRES(mutex) {
        if (spareCount == kSpareNodes) {
            subscribers.erase(emptied);
        } else {
            spares[spareCount++] = subscribers.extract(emptied);
        }
        // Rehashed down to a map at most half full, so that the next
        // shrinking comes only after most of the rest have gone too.
        if (subscribers.bucket_count() > kKeptBuckets && 8 * subscribers.size() <= subscribers.bucket_count()) {
            try {
                subscribers.rehash(2 * subscribers.size());
            } catch (const std::bad_alloc&) {
                // Keeps the buckets it has; the entries stay where they were.
            }
        }
    }

private:
    // Never shrunk below this, so that a shard whose few topics come and go
    // (reply topics) keeps its buckets.
    static constexpr std::size_t kKeptBuckets = 64;
};

// The deliveries running on this thread, innermost first. An unsubscribe
// called from inside a delivery to a sink does not wait for that sink's
// deliveries.
thread_local const busport::detail::DeliveryFrame<IMessageSink>* innermostDelivery = nullptr;

bool deliveringOnThisThreadTo(const IMessageSink* sink) {
    return busport::detail::isDelivering(innermostDelivery, sink);
}

// Counts one delivery in and out of a record, and wakes an unsubscriber that
// waits for the record's deliveries to drain.
class DeliveryScope {
public:
    explicit DeliveryScope(const Subscriber& subscriber) : subscriber_(subscriber) {
        SinkRecord& record = *subscriber_.record;
        record.inFlight.fetch_add(1);
        entered_ = record.serving.load() == subscriber_.serving;
    }
    ~DeliveryScope() {
        SinkRecord& record = *subscriber_.record;
        record.inFlight.fetch_sub(1);
        if (!stillLive()) {
            const std::lock_guard<std::mutex> lock(record.drainMutex);
            record.drained.notify_all();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool entered() const { return entered_; }
    // Whether the record still serves the subscription this delivery was
    // for: otherwise an unsubscriber may wait on it, or it may be ready to
    // be made free.
    bool stillLive() const { return subscriber_.record->serving.load() == subscriber_.serving; }

private:
    const Subscriber& subscriber_;
    bool entered_;
};

// The bytes of a topic as one log line can carry them: control bytes, the
// backslash and bytes outside ASCII as \xNN, so that a topic from outside
// cannot forge or split lines.
std::string printableTopic(std::string_view topic) {
    static const char kHex[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(topic.size());
    for (const char c : topic) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || byte == '\\') {
            printable += "\\x";
            printable += kHex[byte >> 4U];
            printable += kHex[byte & 0xfU];
        } else {
            printable += c;
        }
    }
    return printable;
}

// The exceptions of one publish: the first is kept to pass out of publish
// once every sink has had the message; each later one is written as a line
// through the Logger and dropped. A publish that no sink throws in pays for
// one flag.
class PublishFailures {
public:
    bool any() const noexcept { return first_.has_value(); }

    // `thrown` is what a sink threw; `topic` names the message in the line.
#if defined(__GNUC__)
    __attribute__((noinline, cold))
#endif
    void
    add(std::exception_ptr thrown, std::string_view topic) noexcept {
        if (!first_) {
            first_ = std::move(thrown);
            return;
        }
        try {
            std::string line = "busport hub: another sink also threw while a message to \"" + printableTopic(topic) +
                               "\" was delivered";
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& error) {
                line += ": ";
                line += error.what();
            } catch (...) {
            }
            line += " (dropped; the first exception passes to the sender)";
            Logger::getDefaultInstance()->logError(line);
        } catch (...) {  // std::bad_alloc, or the logger's own failure: the line is lost
        }
    }

    void rethrowFirst() const {
        if (first_) {
            std::rethrow_exception(*first_);
        }
    }

private:
    std::optional<std::exception_ptr> first_;
};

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
        if (TopicMap::value_type* hot = findHot(topic, hash)) {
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
            makeHot(*found, hash);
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
        TopicMap::value_type* hot = findHot(topic, hash);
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
            hot = &*found;  // became hot after findHot looked
        }
        hotSubscribersOf(*hot, hash, copy);
        return true;
    }

    // Before the shards, which refer to it.
    busport::detail::EpochDomain epoch;
    TopicShard topicShards[kShards];
    SinkShard sinkShards[kShards];

private:
    static constexpr std::size_t kMaxHotTopics = 8;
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
            copyStripes(*hot.second.hot, joined);
        }
        std::sort(joined.begin(), joined.end(),
                  [](const Listed& a, const Listed& b) { return a.sequence < b.sequence; });
        for (const Listed& later : joined) {
            copy.push_back(later.subscriber);
        }
    }

    // Appends the lists of the topic's stripes to `joined`, locking every
    // stripe in index order, empty ones too, and keeping each locked until
    // all are copied (see subscribersOf and Stripe). The thread-safety
    // analysis cannot follow an array of locks.
    static void copyStripes(HotTopic& topic, StripeCopy& joined) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        std::unique_lock<ShortLock> copied[HotTopic::kStripes];
        for (std::uint32_t index = 0; index < HotTopic::kStripes; ++index) {
            Stripe& stripe = topic.stripes[index];
            copied[index] = std::unique_lock<ShortLock>(stripe.mutex);
            stripe.list.copyListedTo(joined);
            reach(HubPoint::StripeCopied, nullptr);
        }
    }

    // The entry of a hot topic, found without any lock, or null.
    TopicMap::value_type* findHot(const std::string& topic, std::size_t hash) const {
        for (const std::atomic<TopicMap::value_type*>& slot : hotTopics_) {
            TopicMap::value_type* const hot = slot.load(std::memory_order_acquire);
            if (hot == nullptr) {
                return nullptr;
            }
            if (hot->second.hot->hash == hash && hot->first == topic) {
                return hot;
            }
        }
        return nullptr;
    }

    // Adds the record to the stripe of the calling thread. On failure
    // nothing changed.
    // REQUIRES: the mutex of the record's sink shard held.
    static void joinStripe(SinkRecord& record, TopicMap::value_type& hot, std::size_t hash) {
        const std::uint32_t index = stripeOfThisThread();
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

    // Makes the topic hot, if memory and a place among the hot topics allow;
    // otherwise it stays as it is.
    // REQUIRES: the mutex of the topic's shard held.
    void makeHot(TopicMap::value_type& entry, std::size_t hash) noexcept {
        entry.second.hot.reset(new (std::nothrow) HotTopic(hash));
        if (!entry.second.hot) {
            return;
        }
        for (std::atomic<TopicMap::value_type*>& slot : hotTopics_) {
            TopicMap::value_type* expected = nullptr;
            if (slot.compare_exchange_strong(expected, &entry, std::memory_order_acq_rel)) {
                return;
            }
        }
        entry.second.hot.reset();  // nobody has seen it: the shard is still locked
    }

    // Filled from the front, never emptied.
    std::atomic<TopicMap::value_type*> hotTopics_[kMaxHotTopics] = {};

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
    if (!hub->subscribersOf(topic, hashTopic(topic), subscribers) || subscribers.empty()) {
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
    const std::size_t hash = hashTopic(topic);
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
    DeletedRecords deleted;
    {
        const ShortLockGuard sinkLock(sinkShard.mutex);
        SinkRecord* const known = sinkShard.live.find(sink);
        if (!topic.empty()) {
            if (known != nullptr) {
                if (const SubscribedTopic* subscribed = known->topics.find(topic, hashTopic(topic))) {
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
    return installedTestHook.exchange(hook, std::memory_order_acq_rel);
}

std::uint32_t busport::detail::hubStripeOfThisThread() { return stripeOfThisThread(); }
