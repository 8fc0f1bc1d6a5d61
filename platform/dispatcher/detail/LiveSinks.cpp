/*
 * Resizes the probing table and takes records out of it. Both resizes allocate the new array
 * before they touch a member, then place every record anew, because its home slot depends on the
 * mask. Erasing leaves no marker but closes the gap, so that a lookup can stop at the first null
 * slot.
 */
#include "platform/dispatcher/detail/LiveSinks.h"

#include <new>

namespace busport {
namespace detail {

void LiveSinks::reserveOneMore() {
    // With 8 slots a fourth record still fits (2 * 4 <= 8); a fifth grows the table to 16.
    if (2 * (size_ + 1) <= capacity()) {
        return;
    }
    const std::size_t oldCapacity = capacity();
    const std::size_t grown = oldCapacity == 0 ? kFirstCapacity : 2 * oldCapacity;
    std::unique_ptr<SinkRecord*[]> old(new SinkRecord*[grown]());
    old.swap(slots_);
    mask_ = grown - 1;
    for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
        if (old[slot] != nullptr) {
            place(old[slot]);
        }
    }
}

void LiveSinks::erase(const IMessageSink* sink) noexcept {
    std::size_t hole = home(sink);
    while (slots_[hole]->sink != sink) {
        hole = (hole + 1) & mask_;
    }
    slots_[hole] = nullptr;
    --size_;
    // Move back the records after the hole that would otherwise not be
    // reached from their home slots.
    for (std::size_t next = (hole + 1) & mask_; slots_[next] != nullptr; next = (next + 1) & mask_) {
        const std::size_t wanted = home(slots_[next]->sink);
        // The gap can wrap: with 8 slots, hole 6 and next 1, records with homes 7, 0 and 1 stay,
        // while one with home 6 moves.
        const bool wantedInGap = hole <= next ? (hole < wanted && wanted <= next) : (hole < wanted || wanted <= next);
        if (!wantedInGap) {
            slots_[hole] = slots_[next];
            slots_[next] = nullptr;
            hole = next;
        }
    }
    if (capacity() > kKeptCapacity && 8 * size_ <= capacity()) {
        shrink();
    }
}

void LiveSinks::shrink() noexcept {
    std::size_t shrunk = capacity();
    // 20 records in 1024 slots end at 128, since 8 * 20 is over 128.
    while (shrunk > kKeptCapacity && 8 * size_ <= shrunk) {
        shrunk /= 2;
    }
    std::unique_ptr<SinkRecord*[]> old(new (std::nothrow) SinkRecord*[shrunk]());
    if (!old) {
        return;
    }
    const std::size_t oldCapacity = capacity();
    old.swap(slots_);
    mask_ = shrunk - 1;
    for (std::size_t slot = 0; slot < oldCapacity; ++slot) {
        if (old[slot] != nullptr) {
            place(old[slot]);
        }
    }
}

}  // namespace detail
}  // namespace busport
