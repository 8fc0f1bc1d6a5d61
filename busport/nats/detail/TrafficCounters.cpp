#include "busport/nats/detail/TrafficCounters.h"

namespace busport {
namespace detail {

namespace {

// The next slot to hand out; constant-initialised, so loading the library
// runs nothing for it.
std::atomic<std::size_t> nextSlot{0};

}  // namespace

std::size_t TrafficCounters::slotIndexOfThisThread() {
    // 0 until the thread first counts, then its slot's index plus one.
    thread_local std::size_t slotPlusOne = 0;
    if (slotPlusOne == 0) {
        slotPlusOne = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots + 1;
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
