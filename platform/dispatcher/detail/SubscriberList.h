// The subscribers of one topic, or of one stripe of a hot topic, as the hub
// lists them and as publishers copy them.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: none of its own; the lock of the topic's shard, or of the
// stripe, guards each list.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SUBSCRIBER_LIST_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SUBSCRIBER_LIST_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <boost/container/small_vector.hpp>

#include "platform/dispatcher/detail/HubProbe.h"

class IMessageSink;

namespace busport {
namespace detail {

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

    // Appends the live subscribers to `copy`, in order, with their
    // sequences. An empty list (most of a hot topic's stripes) costs a test,
    // not a reservation.
    template <typename Copy>
    void copyListedTo(Copy& copy) const {
        if (live_ == 0) {
            return;
        }
        copy.reserve(copy.size() + live_);
        for (const Listed& listed : entries_) {
            if (!listed.left()) {
                copy.push_back(listed);
            }
        }
    }

    // Calls `visit` with each live subscriber, in order.
    template <typename Visit>
    void forEachListed(Visit visit) const {
        for (const Listed& listed : entries_) {
            if (!listed.left()) {
                visit(listed);
            }
        }
    }

private:
    boost::container::small_vector<Listed, InPlace> entries_;
    std::size_t live_ = 0;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SUBSCRIBER_LIST_H
