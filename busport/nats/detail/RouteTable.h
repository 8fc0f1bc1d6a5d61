// RouteTable: where replies to the reply topics of requests received from
// other processes go.
//
// Internal to busport::nats. A request that arrives from another process
// names the requester's reply inbox; the table remembers, for the request's
// reply topic, that inbox subject, so that a reply published here later
// reaches the requester. It holds at most `capacity` routes, the most
// recently used (remembered or found) first; a new route past the bound
// pushes out the least recently used one. Remembering a known reply topic
// again replaces its inbox. A capacity of 0 remembers nothing.
//
// Thread safety: internally synchronised; any thread may call it.
#ifndef BUSPORT_NATS_DETAIL_ROUTETABLE_H
#define BUSPORT_NATS_DETAIL_ROUTETABLE_H

#include <cstddef>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"

namespace busport {
namespace detail {

class RouteTable {
public:
    explicit RouteTable(std::size_t capacity) : capacity_(capacity) {}

    RouteTable(const RouteTable&) = delete;
    RouteTable& operator=(const RouteTable&) = delete;

    // Replies to `replyTopic` go to `inbox` from now on.
    void remember(const std::string& replyTopic, std::string_view inbox) BUSPORT_EXCLUDES(mutex_);

    // Sets `inbox` to the route of `replyTopic` and returns true when one is
    // remembered; returns false, leaving `inbox` alone, when none is.
    bool find(const std::string& replyTopic, std::string& inbox) BUSPORT_EXCLUDES(mutex_);

    std::size_t size() const BUSPORT_EXCLUDES(mutex_);

private:
    using Entry = std::pair<std::string, std::string>;  // reply topic, inbox subject

    const std::size_t capacity_;
    // mutex_ protects the following state.
    mutable Mutex mutex_;
    std::list<Entry> order_ BUSPORT_GUARDED_BY(mutex_);  // most recently used first
    // Keys view order_'s topics.
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_ BUSPORT_GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_ROUTETABLE_H
