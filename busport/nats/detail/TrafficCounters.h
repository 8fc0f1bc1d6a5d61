// TrafficCounters: the dispatcher's per-message counts (messages and bytes
// sent, refused and received), kept so that counting costs no cache line
// that other threads write.
//
// Internal to busport::nats. The counts live in a fixed array of slots, each
// on cache lines of its own; a thread counts in the slot it was given the
// first time it counted in any TrafficCounters, the threads of the process
// taking the slots in turn. So up to kSlots threads each write their own
// lines, and threads past that share a slot with an earlier one (the adds
// are atomic, so nothing is lost). A read sums the slots: while threads
// count, a sum may miss the adds in flight, and two sums read one after the
// other are not one instant.
//
// The slot index is a trivially destructible thread_local, so a thread's
// end runs none of this library's code and the library has no thread
// storage to construct.
//
// Thread safety: any thread may count and read at any time.
#ifndef BUSPORT_NATS_DETAIL_TRAFFICCOUNTERS_H
#define BUSPORT_NATS_DETAIL_TRAFFICCOUNTERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace busport {
namespace detail {

class TrafficCounters {
public:
    enum Counter { Published, PublishRefused, BytesOut, Received, BytesIn, kCounters };

    static constexpr std::size_t kSlots = 64;

    TrafficCounters() = default;
    TrafficCounters(const TrafficCounters&) = delete;
    TrafficCounters& operator=(const TrafficCounters&) = delete;

    // Adds `count` to `counter`, and `bytes` to `bytesCounter`, in the
    // calling thread's slot.
    void add(Counter counter, std::uint64_t count) { slotOfThisThread().values[counter].fetch_add(count, kOrder); }
    void add(Counter counter, std::uint64_t count, Counter bytesCounter, std::uint64_t bytes) {
        Slot& slot = slotOfThisThread();
        slot.values[counter].fetch_add(count, kOrder);
        slot.values[bytesCounter].fetch_add(bytes, kOrder);
    }

    // The sum of `counter` over every slot.
    std::uint64_t sum(Counter counter) const;

private:
    // Two cache lines: some processors fetch lines in adjacent pairs, and a
    // slot must not share a pair with its neighbour either.
    static constexpr std::size_t kSlotAlignment = 128;
    // The counts only ever grow and no other memory is published through
    // them.
    static constexpr std::memory_order kOrder = std::memory_order_relaxed;

    struct alignas(kSlotAlignment) Slot {
        std::atomic<std::uint64_t> values[kCounters] = {};
    };

    Slot& slotOfThisThread() { return slots_[slotIndexOfThisThread()]; }
    static std::size_t slotIndexOfThisThread();

    Slot slots_[kSlots];
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_TRAFFICCOUNTERS_H
