#include "platform/dispatcher/detail/TopicShard.h"

#include <new>
#include <utility>

namespace busport {
namespace detail {

namespace {

// Hands the map the hash of the key being inserted, from `key`'s address,
// until the insertion is over (or has thrown).
class PendingHashScope {
public:
    PendingHashScope(PendingHash& pending, const std::string& key, std::size_t hash) noexcept : pending_(pending) {
        pending_.key = &key;
        pending_.hash = hash;
    }
    ~PendingHashScope() { pending_.key = nullptr; }
    PendingHashScope(const PendingHashScope&) = delete;
    PendingHashScope& operator=(const PendingHashScope&) = delete;

private:
    PendingHash& pending_;
};

}  // namespace

TopicMap::iterator TopicShard::findOrAdd(const std::string& topic, std::size_t hash) {
    const auto found = find(topic, hash);
    if (found != subscribers.end()) {
        return found;
    }
    recentValid = false;  // the insertion may rehash
    TopicMap::iterator added;
    if (spareCount == 0) {
        const PendingHashScope pending(pendingHash, topic, hash);
        added = subscribers.try_emplace(topic).first;
    } else {
        TopicMap::node_type& spare = spares[spareCount - 1];
        const bool returning = spare.key() == topic;
        if (!returning) {
            spare.key() = topic;  // the spare's text keeps its capacity
        }
        spare.mapped().contendedJoins = 0;
        spare.mapped().returning = returning;
        const PendingHashScope pending(pendingHash, spare.key(), hash);
        added = subscribers.insert(std::move(spare)).position;
        --spareCount;
    }
    // The iterator that the insertion returns stays valid until the next
    // one; the new topic is the one the next find most likely looks for (the
    // reply, when its topic is a request's reply topic; its leaving).
    recent = added;
    recentHash = hash;
    recentValid = true;
    return added;
}

TopicShard::~TopicShard() {
    for (const TopicMap::value_type& entry : subscribers) {
        if (entry.second.hot) {
            PublishedList::destroy(entry.second.hot->published.load(std::memory_order_relaxed));
        }
    }
    for (std::atomic<PublishedList*>& slot : published) {
        PublishedList::destroy(slot.load(std::memory_order_relaxed));
    }
    for (PublishedList* list = retiredLists; list != nullptr;) {
        PublishedList* const next = list->nextRetired;
        PublishedList::destroy(list);
        list = next;
    }
}

void TopicShard::remove(TopicMap::iterator emptied) noexcept {
    changed(*emptied);
    recentValid = false;
    if (keptEmpty == &*emptied) {
        keptEmpty = nullptr;
    }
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

void TopicShard::publish(TopicMap::value_type& entry, std::size_t hash) noexcept {
    if (retiredListCount > 0) {
        reclaimLists();
    }
    if (entry.second.hot || entry.second.list.empty() || retiredListCount >= kMostRetiredLists) {
        return;
    }
    PublishedList* const list = PublishedList::make(&entry, entry.first, hash, entry.second.list);
    if (list == nullptr) {
        return;  // publishes go on copying the list under the lock
    }
    std::atomic<PublishedList*>* target = nullptr;
    for (std::atomic<PublishedList*>& slot : published) {
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            target = &slot;
            break;
        }
    }
    if (target == nullptr) {
        target = &published[nextSlot];
        nextSlot = (nextSlot + 1) % kPublishedSlots;
        unlink(*target);
    }
    // Filled in before it is seen.
    target->store(list, std::memory_order_release);
    entry.second.mayBePublished = true;
}

void TopicShard::publishHot(TopicMap::value_type& hot, const Listed* subscribers, std::size_t count,
                            std::uint32_t lockedStripes) noexcept {
    if (retiredListCount > 0) {
        reclaimLists();
    }
    if (count == 0 || retiredListCount >= kMostRetiredLists) {
        return;
    }
    PublishedList* const list = PublishedList::make(&hot, hot.first, hot.second.hot->hash, subscribers, count);
    if (list == nullptr) {
        return;
    }
    HotTopic& topic = *hot.second.hot;
    topic.published.store(list, std::memory_order_seq_cst);
    hot.second.mayBePublished = true;
    // A stripe joined for the first time since the copy: its joiner may
    // have looked before the store, and the list lacks it.
    if ((topic.joinedStripes.load(std::memory_order_seq_cst) & ~lockedStripes) != 0) {
        unlink(topic.published);
    }
}

void TopicShard::unlink(std::atomic<PublishedList*>& slot) noexcept {
    PublishedList* const list = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (list != nullptr) {
        retire(list);
    }
}

void TopicShard::retire(PublishedList* list) noexcept {
    // Tagged after the unlink: a publish that began after the tag cannot
    // find the list.
    list->retiredAt = epoch->tagRetirement();
    list->nextRetired = retiredLists;
    retiredLists = list;
    ++retiredListCount;
    reclaimLists();
}

void TopicShard::reclaimLists() noexcept {
    bool allPast = false;
    // Every list waiting was unlinked in the current epoch or before: two
    // steps on, all are past.
    for (int advances = 0;; ++advances) {
        for (PublishedList** link = &retiredLists; *link != nullptr;) {
            PublishedList* const list = *link;
            if (allPast || epoch->isPast(list->retiredAt)) {
                *link = list->nextRetired;
                --retiredListCount;
                PublishedList::destroy(list);
            } else {
                link = &list->nextRetired;
            }
        }
        if (retiredListCount < kRetiredListsToAdvance || advances == 2) {
            return;
        }
        const EpochDomain::Advance advanced = epoch->tryAdvance();
        if (advanced == EpochDomain::Advance::kBlocked) {
            return;
        }
        // With no publish running at all, every list waiting (each unlinked
        // before that call) is out of reach already.
        allPast = advanced == EpochDomain::Advance::kQuiescent;
    }
}

void HotTopics::makeHot(TopicMap::value_type& entry, std::size_t hash) noexcept {
    entry.second.hot.reset(new (std::nothrow) HotTopic(hash));
    if (!entry.second.hot) {
        return;
    }
    for (std::atomic<TopicMap::value_type*>& slot : slots_) {
        TopicMap::value_type* expected = nullptr;
        if (slot.compare_exchange_strong(expected, &entry, std::memory_order_acq_rel)) {
            return;
        }
    }
    entry.second.hot.reset();  // nobody has seen it: the shard is still locked
}

}  // namespace detail
}  // namespace busport
