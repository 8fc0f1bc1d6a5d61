#include "platform/dispatcher/detail/TopicShard.h"

#include <new>
#include <utility>

namespace busport {
namespace detail {

TopicMap::iterator TopicShard::findOrAdd(const std::string& topic, std::size_t hash) {
    const auto found = find(topic, hash);
    if (found != subscribers.end()) {
        return found;
    }
    recentValid = false;  // the insertion may rehash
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

void TopicShard::remove(TopicMap::iterator emptied) noexcept {
    recentValid = false;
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
