/*
 * Allocates and frees a list as one block of header, subscribers and unterminated topic bytes,
 * where allocate() leaves the subscribers for make() to construct.
 */
#include "platform/dispatcher/detail/PublishedList.h"

#include <atomic>
#include <cstring>
#include <new>

namespace busport {
namespace detail {

namespace {

// The stamp of the last list made, in any hub.
std::atomic<std::uint64_t> lastStamp{0};

}  // namespace

PublishedList* PublishedList::allocate(const void* owner, const std::string& topic, std::size_t hash,
                                       std::size_t count) noexcept {
    void* const memory = ::operator new(sizeof(PublishedList) + count * sizeof(Listed) + topic.size(), std::nothrow);
    if (memory == nullptr) {
        return nullptr;
    }
    // Relaxed order is enough, since the stamp only has to be unique; the first list gets 1.
    const std::uint64_t made = lastStamp.fetch_add(1, std::memory_order_relaxed) + 1;
    auto* const list = new (memory) PublishedList(owner, made, hash, count, topic.size());
    std::memcpy(reinterpret_cast<char*>(list->subscribersToFill() + count), topic.data(), topic.size());
    return list;
}

void PublishedList::destroy(PublishedList* list) noexcept {
    if (list == nullptr) {
        return;
    }
    // The block is raw memory, so the header's destructor is called by hand; none is called for
    // the subscribers.
    list->~PublishedList();
    ::operator delete(list);
}

}  // namespace detail
}  // namespace busport
