// One shard of the hub's sinks: their live records, the retired ones that
// still matter, and the free list with its generations and reclaiming.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: the shard's mutex guards its lists and the guarded part of
// the records they hold; see each member.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_SHARD_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_SHARD_H

#include <cstddef>
#include <cstdint>

#include "busport/ThreadSafety.h"
#include "busport/detail/EpochDomain.h"
#include "platform/dispatcher/detail/LiveSinks.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SinkRecord.h"

class IMessageSink;

namespace busport {
namespace detail {

// Records that a shard gave up, deleted when this goes out of scope: made
// before the shard's lock is taken, it deletes them once the lock is given
// back. Used on one thread.
class DeletedRecords {
public:
    DeletedRecords() = default;
    ~DeletedRecords() {
        while (first_ != nullptr) {
            SinkRecord* const next = first_->nextFree;
            delete first_;
            first_ = next;
        }
    }
    DeletedRecords(const DeletedRecords&) = delete;
    DeletedRecords& operator=(const DeletedRecords&) = delete;

    void add(SinkRecord& record) noexcept {
        record.nextFree = first_;
        first_ = &record;
    }

private:
    SinkRecord* first_ = nullptr;
};

// The hub's state is split into shards, each with its own short lock, so that
// unrelated topics and sinks do not contend: every request's handler
// subscribes to and leaves the one agent event topic, while its reply topic
// and the sink itself land in shards of their own.
//
// Lock order: a sink shard's mutex, then a topic shard's, then a hot topic's
// stripe's. publish takes a topic shard's mutex, then for a hot topic the
// mutexes of its joined stripes in their order, then of those joined
// meanwhile, keeping all until it has copied them (and, for a retired record,
// its sink shard's, alone); a later stripe's mutex may so come before an
// earlier one's, which cannot deadlock, as the topic shard's mutex admits one
// such publish at a time and everyone else takes at most one stripe's mutex
// at a time; no lock is held while a sink is called.
struct alignas(64) SinkShard {
    SinkShard() = default;
    // REQUIRES: no call on the hub running or to come.
    ~SinkShard();
    SinkShard(const SinkShard&) = delete;
    SinkShard& operator=(const SinkShard&) = delete;

    // mutex protects the following state, and the guarded part of the
    // records it lists.
    ShortLock mutex;
    // The hub's, set before the shard is first used.
    busport::detail::EpochDomain* epoch = nullptr;
    // The live record of every subscribed sink of the shard.
    LiveSinks live BUSPORT_GUARDED_BY(mutex);
    // Retired records that still matter (see SinkRecord.h).
    SinkRecord* retired BUSPORT_GUARDED_BY(mutex) = nullptr;
    // Records ready to serve a new sink, in the order in which they became
    // free: the oldest first, the first to be past every publish that could
    // reach them.
    SinkRecord* free BUSPORT_GUARDED_BY(mutex) = nullptr;
    SinkRecord* lastFree BUSPORT_GUARDED_BY(mutex) = nullptr;
    std::size_t freeCount BUSPORT_GUARDED_BY(mutex) = 0;

    // A record for a new sink: from the free list, or a new one. On failure
    // nothing changed.
    SinkRecord& take(IMessageSink* sink) BUSPORT_REQUIRES(mutex);

    // Puts back a record that take() gave and that never joined a topic.
    void giveBack(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        record.serving.fetch_and(~SinkRecord::kLive);
        makeFree(record);
    }

    // REQUIRES: the record taken out of `live`, its topics left.
    void retire(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex) {
        record.serving.fetch_and(~SinkRecord::kLive);
        record.retired = true;
        record.nextRetired = retired;
        retired = &record;
    }

    // The `skip`th retired record of `sink` (from 0), or null.
    SinkRecord* retiredOf(const IMessageSink* sink, int skip = 0) const noexcept BUSPORT_REQUIRES(mutex) {
        for (SinkRecord* record = retired; record != nullptr; record = record->nextRetired) {
            if (record->sink == sink && skip-- == 0) {
                return record;
            }
        }
        return nullptr;
    }

    // Stops listing a retired record once no unsubscriber counts on it and
    // no delivery to it can still run, and makes it free. Does nothing for a
    // record that is not retired (a publisher may ask about a record that has
    // moved on to another sink meanwhile).
    void forgetIfIdle(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex);

    // Hands to `deleted` the free records beyond the few kept (and a spent
    // one) that no publish can reach any more, oldest first, moving the
    // publish epoch on when that is what keeps them. Each move makes a
    // process-wide fence, so it is tried only once a batch of records waits
    // for it, or a spent one does. Waits for nothing and allocates nothing.
    void reclaim(DeletedRecords& deleted) noexcept BUSPORT_REQUIRES(mutex);

private:
    // Free records kept for the next sinks of the shard however long they
    // wait: enough for the few requests in flight that a shard serves at
    // once, so that the steady state allocates no records.
    static constexpr std::size_t kKeptRecords = 4;
    // Records beyond those that wait for the epoch before one is tried: few
    // enough that a shard's leftovers of a burst stay small.
    static constexpr std::size_t kAdvanceBatch = 8;

    static bool isSpent(const SinkRecord& record) noexcept {
        return record.serving.load() >> 1U == SinkRecord::kLastGeneration;
    }

    // Appends the record to the free list, not yet tagged with an epoch.
    // REQUIRES: the record on no topic list, so that only publishes already
    // counted into the epoch can reach it.
    void makeFree(SinkRecord& record) noexcept BUSPORT_REQUIRES(mutex);
    // Tags the free records not tagged yet with the current epoch.
    void tagFree() noexcept BUSPORT_REQUIRES(mutex);

    void popFree() noexcept BUSPORT_REQUIRES(mutex) {
        SinkRecord* const record = free;
        free = record->nextFree;
        if (free == nullptr) {
            lastFree = nullptr;
        }
        record->nextFree = nullptr;
        --freeCount;
    }

    static void deleteChain(SinkRecord* first, SinkRecord* SinkRecord::*next) noexcept;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_SHARD_H
