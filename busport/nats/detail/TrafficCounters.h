// TrafficCounters: the dispatcher's per-message counts (messages and bytes
// sent, refused and received), kept so that counting costs no cache line
// that other threads write.
//
// Internal to busport::nats. The counts live in a fixed array of slots, each
// on cache lines of its own; a thread counts in the slot it was given the
// first time it counted in any TrafficCounters. The first kOwnedSlots
// threads of the process each own a slot: nobody else ever writes it, so
// their adds are a plain load and store of the atomic, with no locked
// read-modify-write (a publish counts twice, and a locked instruction
// stalls the thread until its earlier stores are out). Later threads take
// the kSharedSlots remaining slots in turn and add atomically, so nothing
// they count is lost. A read sums the slots: while threads count, a sum
// may miss the adds in flight, and two sums read one after the other are
// not one instant.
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
    // Slots taken by threads past the owners', shared and added to
    // atomically.
    static constexpr std::size_t kSharedSlots = 8;
    static constexpr std::size_t kOwnedSlots = kSlots - kSharedSlots;

    TrafficCounters() = default;
    TrafficCounters(const TrafficCounters&) = delete;
    TrafficCounters& operator=(const TrafficCounters&) = delete;

    // Adds `count` to `counter`, and `bytes` to `bytesCounter`, in the
    // calling thread's slot.
    void add(Counter counter, std::uint64_t count) {
        const std::size_t index = slotIndexOfThisThread();
        bump(slots_[index].values[counter], count, index < kOwnedSlots);
    }
    void add(Counter counter, std::uint64_t count, Counter bytesCounter, std::uint64_t bytes) {
        const std::size_t index = slotIndexOfThisThread();
        Slot& slot = slots_[index];
        bump(slot.values[counter], count, index < kOwnedSlots);
        bump(slot.values[bytesCounter], bytes, index < kOwnedSlots);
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

    // An owner's add needs no atomic read-modify-write: readers only load,
    // and no other thread stores to the value.
    static void bump(std::atomic<std::uint64_t>& value, std::uint64_t by, bool owned) {
        if (owned) {
            value.store(value.load(kOrder) + by, kOrder);
        } else {
            value.fetch_add(by, kOrder);
        }
    }

    static std::size_t slotIndexOfThisThread();

    Slot slots_[kSlots];
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_TRAFFICCOUNTERS_H
