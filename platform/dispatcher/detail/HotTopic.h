// The stripes of a hot topic: where its later subscribers join, one stripe
// per thread, each with a lock of its own.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: each stripe's list is guarded by the stripe's mutex; the
// topic's sequence is atomic. The topic's shard owns the HotTopic.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_HOT_TOPIC_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_HOT_TOPIC_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "busport/ThreadSafety.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SubscriberList.h"

class IMessageSink;

namespace busport {
namespace detail {

// A topic that many threads join and leave at once (every request's handler
// joins the agent event topic), or that has many subscribers: later
// subscribers go to per-thread stripes,
// each with a lock of its own, numbered by one sequence, instead of all
// queuing for the topic's shard and one list. A publish to the topic, which
// is rare, gathers the stripes and delivers in sequence order, after those
// that joined before the topic became hot. A hot topic stays hot, and its
// entry stays in its shard, while the hub lives.
//
// A publish locks every stripe, empty or not, in index order, and keeps
// each locked until it has copied them all. So a publish sees a prefix of
// the subscription order: a sink whose subscribe returned before another's
// began is in every copy that has the other. (Were an empty stripe passed
// over unlocked, a sink could join it just after, its subscribe return, and
// a later sink join a stripe further on that the publish copies next: the
// later sink would get the message and the earlier one not.)
struct alignas(64) Stripe {
    // mutex protects the following state.
    ShortLock mutex;
    SubscriberList<4> list BUSPORT_GUARDED_BY(mutex);
};

struct HotTopic {
    static constexpr std::uint32_t kStripes = kHubStripes;

    explicit HotTopic(std::size_t topicHash) : hash(topicHash) {}

    const std::size_t hash;
    alignas(64) std::atomic<std::uint64_t> sequence{0};
    Stripe stripes[kStripes];
};

// The stripe that the calling thread joins hot topics in: threads take turns,
// so that a few threads each have one of their own.
std::uint32_t stripeOfThisThread();

// Appends the lists of the topic's stripes to `joined`, locking every
// stripe in index order, empty ones too, and keeping each locked until
// all are copied (see Stripe). The thread-safety analysis cannot follow a
// range of locks taken in one function and given back in another.
template <typename Copy>
void copyStripes(HotTopic& topic, Copy& joined) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
    // The stripes locked so far, [first, end), unlocked at the end or when
    // a copy throws: one pointer instead of a lock object per stripe.
    class Locked {
    public:
        explicit Locked(Stripe* first) : first_(first), end_(first) {}
        ~Locked() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
            for (Stripe* stripe = first_; stripe != end_; ++stripe) {
                stripe->mutex.unlock();
            }
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        void lock(Stripe& next) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
            next.mutex.lock();
            end_ = &next + 1;
        }

    private:
        Stripe* const first_;
        Stripe* end_;
    } locked(topic.stripes);
    for (Stripe& stripe : topic.stripes) {
        locked.lock(stripe);
        stripe.list.copyListedTo(joined);
        reach(HubPoint::StripeCopied, nullptr);
    }
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_HOT_TOPIC_H
