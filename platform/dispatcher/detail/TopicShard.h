// The hub's topics: each topic's entry (its subscribers, and its stripes once
// it is hot), the keyed hash that places it, and the shards that hold them.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: a shard's mutex guards its map and every entry in it, and
// all writes of its published lists, which publishers read with no lock;
// hashTopic may be called from any thread once the key is made.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_TOPIC_SHARD_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_TOPIC_SHARD_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/unordered_map.hpp>

#include "busport/ThreadSafety.h"
#include "busport/detail/EpochDomain.h"
#include "busport/registry/detail/ConcatenationHash.h"
#include "busport/registry/detail/ProcessHashKey.h"
#include "platform/dispatcher/detail/HotTopic.h"
#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/PublishedList.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SubscriberList.h"

class IMessageSink;

namespace busport {
namespace detail {

// A topic's subscribers in subscription order; once the topic has become hot
// (see HotTopic), only those that joined before, the later ones being in its
// stripes.
struct TopicEntry {
    SubscriberList<1> list;
    // The sequence of the next join to the list.
    std::uint64_t nextSequence = 0;
    // Joins that found the topic's shard locked, while the topic was not hot.
    unsigned contendedJoins = 0;
    // Publishes that copied the list since it last changed; for a hot
    // topic, with the topic's sequence when the last of them copied it.
    unsigned quietPublishes = 0;
    std::uint64_t sequenceAtCopy = 0;
    // Whether a published list of the topic may be linked: set when one is,
    // cleared only when all are unlinked, so that a change of a topic that
    // has none (most changes) looks no further.
    bool mayBePublished = false;
    // Whether the topic was added again from the spare node it had left:
    // a topic that comes and goes (the agent event topic, between the
    // requests of one thread), which its shard may keep with no subscriber.
    bool returning = false;
    std::unique_ptr<HotTopic> hot;
};

// A topic's hash: SipHash under this process's secret key. Topics come from
// outside (other processes, and components that build them from their
// input); the collisions of an unkeyed hash can be computed once and for all,
// and thousands of topics of one hash would make every lookup a walk through
// all of them. REQUIRES: the key made (the hub's constructor makes it), so
// that hashing cannot fail where nothing may throw.
inline std::size_t hashTopic(const std::string& topic) noexcept {
    busport::detail::ConcatenationHash hash(busport::detail::processHashKey());
    hash.add(topic);
    return static_cast<std::size_t>(hash.value());
}

// The hash of the one key a shard is inserting, computed before the shard's
// lock was taken: the map hashes every key it inserts once more, and the
// keyed hash is the dearest part of an insertion. Known by the key's address,
// which is where the map reads the key from; any other key is hashed.
struct PendingHash {
    const std::string* key = nullptr;
    std::size_t hash = 0;
};

struct TopicHash {
    // The shard's pending hash, or null for a map that has none.
    const PendingHash* pending = nullptr;

    std::size_t operator()(const std::string& topic) const noexcept {
        if (pending != nullptr && pending->key == &topic) {
            return pending->hash;
        }
        return hashTopic(topic);
    }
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

// The topics of one shard, with the map nodes of topics that lost their last
// subscriber kept for the next new topics: reply topics come and go with
// every request.
//
// A topic published on again and again while its subscribers stay the same
// (a stream of events, a responder's topic) gets a published list: a copy of
// its list that publishers find and read with no lock at all, and that is
// unlinked at the next change of the list, then freed once the epochs show
// that no publish can still be reading it. A topic whose subscribers change
// between publishes (a reply topic) never gets one, and costs no
// allocation.
struct alignas(64) TopicShard {
    TopicShard() = default;
    TopicShard(const TopicShard&) = delete;
    TopicShard& operator=(const TopicShard&) = delete;
    // REQUIRES: no publish running.
    ~TopicShard();

    // mutex protects the following state.
    ShortLock mutex;
    // Set by findOrAdd for the length of its insertion only, so that no
    // later rehash can take it for another key at the same address.
    PendingHash pendingHash BUSPORT_GUARDED_BY(mutex);
    // Each topic's subscribers in subscription order; the bucket count is
    // the one the map's default constructor starts with.
    TopicMap subscribers BUSPORT_GUARDED_BY(mutex){kInitialBuckets, TopicHash{&pendingHash}};
    // Spare nodes, key and list emptied of meaning but not of capacity.
    static constexpr std::size_t kSpareNodes = 4;
    TopicMap::node_type spares[kSpareNodes] BUSPORT_GUARDED_BY(mutex);
    std::size_t spareCount BUSPORT_GUARDED_BY(mutex) = 0;
    // The entry that the last successful find found or findOrAdd added, with
    // its topic's hash: a topic published on again is found without a search
    // of the map (most of a publish's lookup). Forgotten at every removal, and
    // replaced at every insertion, after which another iterator may no longer
    // be valid.
    TopicMap::iterator recent BUSPORT_GUARDED_BY(mutex);
    std::size_t recentHash BUSPORT_GUARDED_BY(mutex) = 0;
    bool recentValid BUSPORT_GUARDED_BY(mutex) = false;
    // A returning topic's entry left in the map when it lost its last
    // subscriber, so that its next subscriber finds it instead of adding it
    // again; at most one per shard, which bounds what such entries keep.
    // Null when there is none.
    const TopicMap::value_type* keptEmpty BUSPORT_GUARDED_BY(mutex) = nullptr;
    // The published lists unlinked and not yet freed, newest first.
    PublishedList* retiredLists BUSPORT_GUARDED_BY(mutex) = nullptr;
    std::size_t retiredListCount BUSPORT_GUARDED_BY(mutex) = 0;
    // The slot that the next published list replaces when none is empty.
    std::size_t nextSlot BUSPORT_GUARDED_BY(mutex) = 0;
    // The hub's, which publishers hold while they read published lists.
    EpochDomain* epoch = nullptr;

    // The published lists of up to kPublishedSlots of the shard's topics, or
    // null: written under the mutex, read without it. On a line of their
    // own, which only a change of a published topic writes, not every
    // taking of the mutex.
    static constexpr std::size_t kPublishedSlots = 2;
    alignas(64) std::atomic<PublishedList*> published[kPublishedSlots] = {};

    // The published list of `topic`, or null. Needs no lock; the list stays
    // readable while the caller's section of the hub's epoch lasts.
    // REQUIRES: the caller in a section of `epoch`.
    // `slot` tells where it was found.
    const PublishedList* findPublished(const std::string& topic, std::size_t hash, std::size_t& slot) const noexcept {
        for (slot = 0; slot < kPublishedSlots; ++slot) {
            const PublishedList* const list = published[slot].load(std::memory_order_acquire);
            if (list != nullptr && list->isFor(topic, hash)) {
                return list;
            }
        }
        return nullptr;
    }

    // To be called at every change of the entry's list, and when the topic
    // becomes hot or leaves the map: unlinks its published list, if it has
    // one, and counts its quiet publishes from zero again. (A change of a
    // stripe's list takes the list out itself, under the stripe's lock: see
    // HotTopic::takePublished and retireTakenHot.)
    void changed(TopicMap::value_type& entry) noexcept BUSPORT_REQUIRES(mutex) {
        entry.second.quietPublishes = 0;
        if (!entry.second.mayBePublished) {
            return;
        }
        entry.second.mayBePublished = false;
        for (std::atomic<PublishedList*>& slot : published) {
            PublishedList* const list = slot.load(std::memory_order_relaxed);
            if (list != nullptr && list->owner() == &entry) {
                unlink(slot);
            }
        }
        if (entry.second.hot && entry.second.hot->published.load(std::memory_order_relaxed) != nullptr) {
            unlink(entry.second.hot->published);
        }
    }

    // To be called when a publish has copied the list of the entry (not a
    // hot one): the second such copy with no change in between gives the
    // topic a published list, for the publishes after it.
    void copiedForPublish(TopicMap::value_type& entry, std::size_t hash) noexcept BUSPORT_REQUIRES(mutex) {
        if (++entry.second.quietPublishes == kQuietPublishesToPublish) {
            publish(entry, hash);
        }
    }

    // The same for a hot topic, whose stripes change without this lock:
    // whether it is time to publish `subscribers` (its whole copy, in
    // order) as its list, with publishHot(). A join since the last copy
    // (the topic's sequence moved) counts as a change.
    bool copiedHotForPublish(TopicMap::value_type& hot) noexcept BUSPORT_REQUIRES(mutex) {
        TopicEntry& entry = hot.second;
        const std::uint64_t sequence = entry.hot->sequence.load(std::memory_order_relaxed);
        if (sequence != entry.sequenceAtCopy) {
            entry.sequenceAtCopy = sequence;
            entry.quietPublishes = 0;
        }
        return ++entry.quietPublishes == kQuietPublishesToPublish &&
               entry.hot->published.load(std::memory_order_relaxed) == nullptr;
    }
    // Frees, through the epoch, the published list that a subscriber took
    // out of the hot topic's slot with the change of a stripe
    // (HotTopic::takePublished), if it took one, and counts the topic's
    // quiet publishes from zero again. A list found in the slot now was made
    // after that change, and stays.
    void retireTakenHot(TopicMap::value_type& hot, PublishedList* taken) noexcept BUSPORT_REQUIRES(mutex) {
        hot.second.quietPublishes = 0;
        if (taken != nullptr) {
            retire(taken);
        }
    }
    // REQUIRES: the locks of the stripes in `lockedStripes` held too, those
    // of all the stripes that `subscribers` was copied from.
    void publishHot(TopicMap::value_type& hot, const Listed* subscribers, std::size_t count,
                    std::uint32_t lockedStripes) noexcept BUSPORT_REQUIRES(mutex);

    TopicMap::iterator find(const std::string& topic, std::size_t hash) BUSPORT_REQUIRES(mutex) {
        if (recentValid && recentHash == hash && TopicEquals()(recent->first, topic)) {
            return recent;
        }
        const auto found = subscribers.find(topic, KnownHash{hash}, TopicEquals());
        if (found != subscribers.end()) {
            recent = found;
            recentHash = hash;
            recentValid = true;
        }
        return found;
    }

    // The entry of `topic`, made if there is none (from a spare node when
    // there is one). On failure nothing changed.
    TopicMap::iterator findOrAdd(const std::string& topic, std::size_t hash) BUSPORT_REQUIRES(mutex);

    // Removes an entry whose list is empty, keeping its node when there is
    // room, and shrinks the map's buckets when most topics have gone (the
    // map never gives them back by itself). Shrinking allocates the smaller
    // table of buckets, so it is skipped when memory is short.
    void remove(TopicMap::iterator emptied) noexcept BUSPORT_REQUIRES(mutex);

private:
    static constexpr std::size_t kInitialBuckets = 11;
    // Never shrunk below this, so that a shard whose few topics come and go
    // (reply topics) keeps its buckets.
    static constexpr std::size_t kKeptBuckets = 64;
    static constexpr unsigned kQuietPublishesToPublish = 2;
    // Unlinked lists waiting for the epoch beyond this make the shard move
    // the epoch on; twice as many, and no list is published until some are
    // freed (a publish that stays in a sink for hours holds the epoch, and
    // what waits for it must stay bounded).
    static constexpr std::size_t kRetiredListsToAdvance = 4;
    static constexpr std::size_t kMostRetiredLists = 2 * kRetiredListsToAdvance;

    void publish(TopicMap::value_type& entry, std::size_t hash) noexcept BUSPORT_REQUIRES(mutex);
    // Empties the slot and retires the list it held, if any (a hot topic's
    // slot may have been emptied meanwhile by a subscriber, which holds only
    // a stripe's lock).
    void unlink(std::atomic<PublishedList*>& slot) noexcept BUSPORT_REQUIRES(mutex);
    // Frees an unlinked list once no publish can still read it.
    void retire(PublishedList* list) noexcept BUSPORT_REQUIRES(mutex);
    // Frees the unlinked lists that no publish can reach any more, moving
    // the epoch on when enough of them wait.
    void reclaimLists() noexcept BUSPORT_REQUIRES(mutex);
};

// The hub's hot topics (see HotTopic): a few slots, filled from the front and
// never emptied, that publishers and subscribers search without any lock.
class HotTopics {
public:
    // The entry of a hot topic, found without any lock, or null.
    TopicMap::value_type* find(const std::string& topic, std::size_t hash) const {
        for (const std::atomic<TopicMap::value_type*>& slot : slots_) {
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

    // Makes the topic hot, if memory and a place among the hot topics allow;
    // otherwise it stays as it is.
    // REQUIRES: the mutex of the topic's shard held.
    void makeHot(TopicMap::value_type& entry, std::size_t hash) noexcept;

private:
    static constexpr std::size_t kMaxHotTopics = 8;

    // Filled from the front, never emptied.
    std::atomic<TopicMap::value_type*> slots_[kMaxHotTopics] = {};
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_TOPIC_SHARD_H
