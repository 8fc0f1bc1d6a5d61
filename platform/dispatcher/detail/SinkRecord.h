// The record the hub keeps of a subscribed sink (SinkRecord), and the
// counting in and out of its deliveries (DeliveryScope).
//
// How the built-in hub keeps its promises.
//
// A subscribed sink has one live record, found by the sink's address. A record
// that is done with goes back to its shard's free list and serves a later
// sink, under a new generation number, or, past the few that each shard
// keeps, is freed once no publish can still reach it (see the end of this
// comment). A record's `serving` word holds its generation and whether it is
// live, so that one load tells both. Topic lists hold (record, serving word
// at joining, sink) triples, each under the join sequence by which it leaves
// (see SubscriberList), and publish copies a topic's list before it calls
// anyone, so a record can be reached by a publisher for a while after the sink
// left that topic, even after the record serves another sink. Each delivery
// counts itself into the record (inFlight) and only then compares the serving
// word with its copy; unsubscribe(sink, "") clears the live bit and then waits
// for the count to drain. All of these steps are sequentially consistent, so
// either the unsubscriber sees the delivery counted and waits for it, or the
// delivery sees the record inactive, or serving another generation, and skips
// the sink. (Were generation and liveness two words, a delivery could read the
// old generation, the record could then serve a new sink at the same
// address, and the delivery would read it live.)
//
// A record whose sink made its final unsubscribe is retired: it leaves the
// address-to-record table at once and is never active in that generation
// again. A new sink that the allocator places at the same address therefore
// always starts a fresh generation of some record, and a publisher still
// holding a copy of an old topic list can only ever reach an old generation,
// which it skips. Retired records stay listed per shard only while they
// matter: while an unsubscribe waits for their deliveries (a subscribe for
// that address is then refused, so that a delivery being waited for cannot
// bring back the sink its owner is about to destroy), and while deliveries
// started before the retirement may still run (a second unsubscribe of the
// same sink waits for those too). Once an unsubscribe from outside the sink's
// deliveries has waited them out, no delivery of that generation can reach
// the sink again, and the record goes back to the free list.
//
// A sink that unsubscribes itself inside one of its own deliveries does not
// wait (it cannot wait for itself, and waiting for its deliveries on other
// threads could close a cycle); it may subscribe again at once, with a fresh
// record, and the unsubscribe its owner makes later waits for the deliveries
// of every record of that address.
//
// Freeing a record needs one more step: a publisher may still hold a copy of
// a topic list that names it, made before it left, and counting itself into
// the record would then touch freed memory. So each publish holds a section
// of the hub's epoch domain (busport/detail/EpochDomain.h) from before it
// copies a list until after its last delivery. A record that becomes free is
// tagged with the epoch of that moment; the epoch moves on only once no
// publish that entered the one before is still running, so once it is two
// past the tag, no publish that could have copied a list naming the record is
// left, and the record may be deleted. Nothing waits for that: unsubscribe
// deletes what has become old enough, keeping a few records per shard for
// the next sinks, and moves the epoch on (a process-wide fence) once a batch
// of records waits for it. A record made later in the same memory is a new
// record, with its generations counted afresh: no publisher can hold the
// old one.
//
// Nothing on the way of a request allocates in the steady state: records come
// from the free list, a topic that loses its last subscriber hands its map
// node to the next new topic of its shard, and a sink's topics and the live
// table keep their capacity while they are small. After a burst, the live
// tables and the topic maps shrink when they are mostly empty; shrinking
// allocates the smaller table, so it is skipped when memory is short
// (unsubscribe runs in destructors and must not fail).
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; the platform tests compile it in.
//
// Thread safety: a record's atomics may be used from any thread; the rest of
// it is guarded by its shard's mutex.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

#include "platform/dispatcher/detail/SinkTopics.h"
#include "platform/dispatcher/detail/SubscriberList.h"

class IMessageSink;

namespace busport {
namespace detail {

struct SinkShard;

// What the hub knows of one subscription of a sink, from its first subscribe
// to its final unsubscribe (see the top of this file), and afterwards, for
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
    // Where unsubscribers wait for the record's deliveries to finish.
    std::mutex drainMutex;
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
    // Free only: its place in the shard's free list, and the publish epoch
    // in which it became free.
    SinkRecord* nextFree = nullptr;
    std::uint64_t freeSince = 0;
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
            const std::lock_guard<std::mutex> lock(record.drainMutex);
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
    std::unique_lock<std::mutex> lock(record.drainMutex);
    record.drained.wait(lock, [&record] { return record.inFlight.load() == 0; });
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SINK_RECORD_H
