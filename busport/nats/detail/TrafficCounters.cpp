#include "busport/nats/detail/TrafficCounters.h"

namespace busport {
namespace detail {

namespace {

// The threads given a slot so far; constant-initialised, so loading the
// library runs nothing for it. 64 bits wide, so that it never wraps back to
// the owned slots, which would give one of them a second writer.
std::atomic<std::uint64_t> slotsGiven{0};

}  // namespace

std::size_t TrafficCounters::slotIndexOfThisThread() {
    // 0 until the thread first counts, then its slot's index plus one.
    thread_local std::size_t slotPlusOne = 0;
    if (slotPlusOne == 0) {
        const std::uint64_t given = slotsGiven.fetch_add(1, std::memory_order_relaxed);
        slotPlusOne =
            static_cast<std::size_t>(given < kOwnedSlots ? given : kOwnedSlots + (given - kOwnedSlots) % kSharedSlots) +
            1;
    }
    return slotPlusOne - 1;
}

std::uint64_t TrafficCounters::sum(Counter counter) const {
    std::uint64_t total = 0;
    for (const Slot& slot : slots_) {
        total += slot.values[counter].load(kOrder);
    }
    return total;
}

}  // namespace detail
}  // namespace busport
