// A topic's subscribers as publishers read them without the topic's shard
// lock: an immutable copy of the topic's list, with the topic's text and
// hash, made for a topic that is published on again and again while its
// subscribers stay as they are.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Ownership: a list is made and destroyed only by its topic's shard
// (TopicShard), under the shard's mutex; publishers only read it, inside a
// section of the hub's epoch domain, which keeps it allocated until they are
// done. Nothing in it changes after make() returns, except the retirement
// fields, which only the shard touches. Thread safety: any thread may read a
// list that it found through the shard, while its section lasts.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISHED_LIST_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISHED_LIST_H

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "busport/registry/detail/AddressOrder.h"
#include "platform/dispatcher/detail/SubscriberList.h"

namespace busport {
namespace detail {

class PublishedList {
public:
    // A list of the live subscribers of `subscribers`, for `topic`; null
    // when memory is short. `owner` names the topic's entry, which only the
    // shard compares, under its lock. One allocation holds it all.
    template <std::size_t InPlace>
    static PublishedList* make(const void* owner, const std::string& topic, std::size_t hash,
                               const SubscriberList<InPlace>& subscribers) noexcept {
        PublishedList* const list = allocate(owner, topic, hash, subscribers.size());
        if (list != nullptr) {
            Listed* next = list->subscribersToFill();
            subscribers.forEachListed([&next](const Listed& listed) { new (next++) Listed(listed); });
        }
        return list;
    }
    // The same from a copy of `count` subscribers at `first`.
    static PublishedList* make(const void* owner, const std::string& topic, std::size_t hash, const Listed* first,
                               std::size_t count) noexcept {
        PublishedList* const list = allocate(owner, topic, hash, count);
        if (list != nullptr) {
            Listed* const to = list->subscribersToFill();
            for (std::size_t i = 0; i < count; ++i) {
                new (to + i) Listed(first[i]);
            }
        }
        return list;
    }
    static void destroy(PublishedList* list) noexcept;

    PublishedList(const PublishedList&) = delete;
    PublishedList& operator=(const PublishedList&) = delete;

    // Whether the list is `topic`'s (`hash` being its hash).
    bool isFor(const std::string& topic, std::size_t hash) const noexcept {
        return hash_ == hash && topicSize_ == topic.size() && sameBytes(text(), topic.data(), topicSize_);
    }

    const Listed* begin() const noexcept { return reinterpret_cast<const Listed*>(this + 1); }
    std::size_t size() const noexcept { return count_; }
    const void* owner() const noexcept { return owner_; }
    // Unique in the process: a list found at the address of one seen before
    // is that list only if its stamp is the same.
    std::uint64_t stamp() const noexcept { return stamp_; }

    // The shard's, while the list waits to be freed: the epoch in which it
    // was unlinked, and the next list waiting.
    std::uint64_t retiredAt = 0;
    PublishedList* nextRetired = nullptr;

private:
    PublishedList(const void* owner, std::uint64_t stamp, std::size_t hash, std::size_t count,
                  std::size_t topicSize) noexcept
        : owner_(owner), stamp_(stamp), hash_(hash), count_(count), topicSize_(topicSize) {}
    ~PublishedList() = default;

    // The list with its header and text filled in, its subscribers not.
    static PublishedList* allocate(const void* owner, const std::string& topic, std::size_t hash,
                                   std::size_t count) noexcept;
    Listed* subscribersToFill() noexcept { return reinterpret_cast<Listed*>(this + 1); }
    const char* text() const noexcept { return reinterpret_cast<const char*>(begin() + count_); }

    const void* const owner_;
    const std::uint64_t stamp_;
    const std::size_t hash_;
    const std::size_t count_;
    const std::size_t topicSize_;
    // Followed by count_ Listed, then the topic's topicSize_ bytes.
};

static_assert(sizeof(PublishedList) % alignof(Listed) == 0, "the subscribers follow the header");

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_PUBLISHED_LIST_H
