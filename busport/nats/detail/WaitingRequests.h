// WaitingRequests: the requests of this process now waiting for a reply, as
// the dispatcher sees them.
//
// Internal to busport::nats. A request waits through a sink subscribed to
// its reply topic (DispatcherHelper's blocking sendAndWait and sendMessage,
// and asynchronous requests alike), from before it is published until the
// sink unsubscribes: when its reply has come, its time is up or it is
// given up. So the dispatcher counts the (sink, reply topic) pairs
// subscribed: subscribed() after the hub accepted one, unsubscribed() after
// the hub accepted an unsubscribe, of one reply topic or of all a sink's
// topics (an empty topic). A sink on the same reply topic twice counts
// once, as the hub delivers to it once.
//
// Thread safety: internally synchronised; any thread may call it.
#ifndef BUSPORT_NATS_DETAIL_WAITINGREQUESTS_H
#define BUSPORT_NATS_DETAIL_WAITINGREQUESTS_H

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <utility>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"

class IMessageSink;

namespace busport {
namespace detail {

class WaitingRequests {
public:
    void subscribed(const IMessageSink* sink, const std::string& replyTopic) BUSPORT_EXCLUDES(mutex_);
    // `topic` is a reply topic, or empty for every topic of the sink.
    void unsubscribed(const IMessageSink* sink, const std::string& topic) BUSPORT_EXCLUDES(mutex_);

    std::size_t count() const BUSPORT_EXCLUDES(mutex_);

private:
    using Entry = std::pair<const IMessageSink*, std::string>;
    // By sink first (std::less, which orders any pointers), so that a
    // sink's pairs are one range, its empty topic first.
    struct BySinkThenTopic {
        bool operator()(const Entry& a, const Entry& b) const {
            if (a.first != b.first) {
                return std::less<const IMessageSink*>()(a.first, b.first);
            }
            return a.second < b.second;
        }
    };

    // mutex_ protects the following state.
    mutable Mutex mutex_;
    std::set<Entry, BySinkThenTopic> waiting_ BUSPORT_GUARDED_BY(mutex_);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_WAITINGREQUESTS_H
