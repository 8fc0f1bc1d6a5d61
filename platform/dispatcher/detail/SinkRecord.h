// The record the hub keeps of a subscribed sink (SinkRecord), and the
// counting in and out of its deliveries (DeliveryScope).
//
// A record outlives its sink's subscription: publishers may still hold
// copies of topic lists that name it, so it is pooled and reused under a new
// generation, and freed only once the hub's epochs show no publish can reach
// it. How generations, the drain and the epochs together keep the hub's
// promises: docs/design.md, "The hub: sink records, generations and the
// drain".
//
// Ownership: a record belongs to its shard (SinkShard.h), through whichever
// of the shard's live table, retired list and free list holds it.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: a record's atomics may be used from any thread; the rest of
// it is guarded by its shard's mutex.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>

#include "busport/detail/Mutex.h"
#include "platform/dispatcher/detail/SinkTopics.h"
#include "platform/dispatcher/detail/SubscriberList.h"

class IMessageSink;

namespace busport {
namespace detail {

struct SinkShard;

// What the hub knows of one subscription of a sink, from its first subscribe
// to its final unsubscribe, and afterwards, for
// the publishers still holding copies of topic lists that name it: the memory
// stays a record until no publish can reach it any more (the hub's epochs).
// Owned by its shard, through whichever of the shard's live table, retired
// list and free list holds it.
struct SinkRecord {
    explicit SinkRecord(SinkShard& owner) : shard(owner) {}

    // The shard whose free list the record belongs to, for its whole life.
    SinkShard& shard;
    // The generation, advanced each time the record starts serving a sink,
    // times two, plus kLive while the record is live (from then to the final
    // unsubscribe). A publisher that copied another value skips the record.
    // A record that has served its last generation is never handed out again
    // (SinkShard::take), so the count never comes round to a value that a
    // publisher may still hold: one that stalls between copying a list and
    // counting itself in, or that spends hours in the sinks before.
    static constexpr std::uint32_t kLive = 1;
    static constexpr std::uint32_t kLastGeneration = std::numeric_limits<std::uint32_t>::max() >> 1U;
    std::atomic<std::uint32_t> serving{0};
    // Deliveries counted into the record, of any generation.
    std::atomic<int> inFlight{0};
    // Where unsubscribers wait for the record's deliveries to finish. It
    // guards no state of its own: the count is atomic, and the mutex only
    // keeps a delivery's wake-up from falling between a waiter's look at the
    // count and its sleep.
    Mutex drainMutex;
    std::condition_variable drained;

    // The rest is guarded by the shard's mutex.
    IMessageSink* sink = nullptr;
    SinkTopics topics;
    // Retired only: the unsubscribe(sink, "") calls that count on it
    // (waiting for its deliveries, or about to); whether one of them has
    // waited them all out; its place in the shard's retired list.
    bool retired = false;
    int unsubscribers = 0;
    bool drainedOut = false;
    SinkRecord* nextRetired = nullptr;
    // Free only: its place in the shard's free list, and a publish epoch no
    // earlier than the one in which it became free, or kNotTagged. A record
    // is tagged only when the shard first considers deleting it (see
    // SinkShard::reclaim): most free records are taken again first, and a
    // tag is a read-modify-write of the epoch word, which all threads share.
    static constexpr std::uint64_t kNotTagged = std::numeric_limits<std::uint64_t>::max();
    SinkRecord* nextFree = nullptr;
    std::uint64_t freeSince = kNotTagged;
};

// Counts one delivery in and out of a record, and wakes an unsubscriber that
// waits for the record's deliveries to drain.
class DeliveryScope {
public:
    explicit DeliveryScope(const Subscriber& subscriber) : subscriber_(subscriber) {
        SinkRecord& record = *subscriber_.record;
        record.inFlight.fetch_add(1);
        entered_ = record.serving.load() == subscriber_.serving;
    }
    ~DeliveryScope() {
        SinkRecord& record = *subscriber_.record;
        record.inFlight.fetch_sub(1);
        if (!stillLive()) {
            const MutexLock lock(record.drainMutex);
            record.drained.notify_all();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool entered() const { return entered_; }
    // Whether the record still serves the subscription this delivery was
    // for: otherwise an unsubscriber may wait on it, or it may be ready to
    // be made free.
    bool stillLive() const { return subscriber_.record->serving.load() == subscriber_.serving; }

private:
    const Subscriber& subscriber_;
    bool entered_;
};

// Waits until no delivery is counted into the record.
inline void waitForDrain(SinkRecord& record) {
    MutexLock lock(record.drainMutex);
    record.drained.wait(lock.native(), [&record] { return record.inFlight.load() == 0; });
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H
