/*
 * Pairs a list that owns the route strings with an index of views and iterators into it, both
 * changed under one lock.
 */
#include "busport/nats/detail/RouteTable.h"

namespace busport {
namespace detail {

void RouteTable::remember(const std::string& replyTopic, std::string_view inbox) {
    if (capacity_ == 0) {
        return;
    }
    const MutexLock lock(mutex_);
    const auto known = index_.find(replyTopic);
    if (known != index_.end()) {
        known->second->second.assign(inbox.data(), inbox.size());
        // Splicing relinks the node without moving it, so the index's iterator and key view stay
        // valid.
        order_.splice(order_.begin(), order_, known->second);
        return;
    }
    order_.emplace_front(replyTopic, std::string(inbox));
    try {
        // The key must view the node's own string, since the caller's may be gone after the call.
        index_.emplace(order_.front().first, order_.begin());
    } catch (...) {
        order_.pop_front();
        throw;
    }
    if (order_.size() > capacity_) {
        // Erased before the node is popped, because the index key views that node's string.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
}

bool RouteTable::find(const std::string& replyTopic, std::string& inbox) {
    const MutexLock lock(mutex_);
    const auto known = index_.find(replyTopic);
    if (known == index_.end()) {
        return false;
    }
    order_.splice(order_.begin(), order_, known->second);
    inbox = known->second->second;
    return true;
}

std::size_t RouteTable::size() const {
    const MutexLock lock(mutex_);
    return order_.size();
}

}  // namespace detail
}  // namespace busport
