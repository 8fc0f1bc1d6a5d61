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
#include "platform/dispatcher/detail/PublishedList.h"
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
// A publish locks the stripes that were ever joined, in index order, and
// keeps each locked until it has copied them all; then it looks again for
// stripes joined for the first time meanwhile, and copies those the same
// way, until it finds none new. So a publish sees a prefix of the
// subscription order: a sink whose subscribe returned before another's began
// is in every copy that has the other. (A joiner marks its stripe as joined
// before it takes the stripe's lock. Had a publish passed over a stripe not
// yet joined and not looked again, a sink could join that stripe, its
// subscribe return, and a later sink join a stripe that the publish copies
// next: the later sink would get the message and the earlier one not. The
// second look, made after the lock of the later sink's stripe was taken,
// sees the earlier sink's mark.) Stripes never joined, most of them, cost a
// publish nothing.
struct alignas(64) Stripe {
    // mutex protects the following state.
    ShortLock mutex;
    SubscriberList<4> list BUSPORT_GUARDED_BY(mutex);
};

struct HotTopic {
    static constexpr std::uint32_t kStripes = kHubStripes;
    static_assert(kStripes <= 32, "the joined stripes are the bits of one word");

    explicit HotTopic(std::size_t topicHash) : hash(topicHash) {}

    // The stripe `index`, marked as joined first: every subscriber joins a
    // stripe through here, before it takes the stripe's lock.
    Stripe& stripeToJoin(std::uint32_t index) noexcept {
        const std::uint32_t bit = std::uint32_t{1} << index;
        // Read first: the word is shared by every publisher, and written
        // once per stripe. The mark is ordered before the joiner's look at
        // the published list (see HotTopic::published).
        if ((joinedStripes.load(std::memory_order_acquire) & bit) == 0) {
            joinedStripes.fetch_or(bit, std::memory_order_seq_cst);
        }
        return stripes[index];
    }

    // The published list taken out of its slot, or null when there is none;
    // for the caller to retire through the topic's shard. REQUIRES: the lock
    // of the stripe just changed still held. Taken out within the change,
    // not after it: a publish that copies the stripe once the lock is given
    // back delivers to the change, and must not find, at its next publish,
    // a list made before it (a sink that joined would miss that one message
    // between two that reached it).
    PublishedList* takePublished() noexcept {
        // Read first: most changes find no list, and the exchange would
        // write the line that every publisher reads.
        if (published.load(std::memory_order_seq_cst) == nullptr) {
            return nullptr;
        }
        return published.exchange(nullptr, std::memory_order_seq_cst);
    }

    const std::size_t hash;
    // The stripes ever joined, a bit each, never cleared; beside the hash,
    // which is read-only, away from the sequence, which every joiner writes.
    std::atomic<std::uint32_t> joinedStripes{0};
    // The topic's subscribers as publishers read them with no lock (see
    // PublishedList), or null; owned by the topic's shard, stored under its
    // mutex. It is made by a publish that holds the shard's lock and those
    // of all joined stripes; a subscriber that joins or leaves a stripe
    // takes it out of the slot (takePublished) before it gives the stripe's
    // lock back, and hands it to the shard to be freed afterwards. A stripe
    // joined for the first time while the list was made: the joiner's mark
    // comes before its look, the maker's store of the list before its second
    // look at the marks, so one of them sees the other, and unlinks the
    // list.
    std::atomic<PublishedList*> published{nullptr};
    alignas(64) std::atomic<std::uint64_t> sequence{0};
    Stripe stripes[kStripes];
};

// The stripe that the calling thread joins hot topics in: threads take turns,
// so that a few threads each have one of their own.
std::uint32_t stripeOfThisThread();

// Appends the lists of the topic's joined stripes to `joined`, locking them
// in index order and keeping each locked until all are copied, then those
// joined for the first time meanwhile (see Stripe); then calls
// `whileLocked` with the stripes locked, a bit each, before it gives them
// back. The thread-safety
// analysis cannot follow a set of locks taken in one function and given back
// in another. Always inlined into the hub's one caller: as a call, saving
// and restoring the registers it uses was a sixth of its cost.
template <typename Copy, typename WhileLocked>
inline __attribute__((always_inline)) void copyStripes(HotTopic& topic, Copy& joined,
                                                       WhileLocked whileLocked) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
    // The stripes locked so far, a bit each, unlocked at the end or when a
    // copy throws: one word instead of a lock object per stripe.
    class Locked {
    public:
        explicit Locked(HotTopic& topic) : topic_(topic) {}
        ~Locked() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
            for (std::uint32_t left = mask_; left != 0; left &= left - 1) {
                topic_.stripes[__builtin_ctz(left)].mutex.unlock();
            }
        }
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;
        Stripe& lock(std::uint32_t index) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
            Stripe& stripe = topic_.stripes[index];
            stripe.mutex.lock();
            mask_ |= std::uint32_t{1} << index;
            return stripe;
        }
        std::uint32_t mask() const { return mask_; }

    private:
        HotTopic& topic_;
        std::uint32_t mask_ = 0;
    } locked(topic);
    // Ends after at most kStripes rounds: each one locks a stripe more.
    for (;;) {
        std::uint32_t fresh = topic.joinedStripes.load(std::memory_order_acquire) & ~locked.mask();
        if (fresh == 0) {
            whileLocked(locked.mask());
            return;
        }
        for (; fresh != 0; fresh &= fresh - 1) {
            Stripe& stripe = locked.lock(static_cast<std::uint32_t>(__builtin_ctz(fresh)));
            stripe.list.copyListedTo(joined);
            reach(HubPoint::StripeCopied, nullptr);
        }
    }
}

// The same with nothing to do before the stripes are given back.
template <typename Copy>
inline void copyStripes(HotTopic& topic, Copy& joined) {
    copyStripes(topic, joined, [](std::uint32_t /*lockedStripes*/) {});
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_HOT_TOPIC_H
