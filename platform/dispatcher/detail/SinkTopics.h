// The topics that one sink's record has joined.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: none of its own; the lock of the record's sink shard
// guards it.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_TOPICS_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_TOPICS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include <boost/container/small_vector.hpp>
#include <boost/unordered_map.hpp>

#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/TopicShard.h"

class IMessageSink;

namespace busport {
namespace detail {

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

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_TOPICS_H
