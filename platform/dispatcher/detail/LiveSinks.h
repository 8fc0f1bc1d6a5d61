// The table of a sink shard's live records, by their sink's address.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: none of its own; the lock of the shard guards it.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_LIVE_SINKS_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_LIVE_SINKS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/dispatcher/detail/SinkRecord.h"

class IMessageSink;

namespace busport {
namespace detail {

// The live records of one shard, found by their sink's address: an
// open-addressing table with linear probing, at most half full, so that
// adding a sink allocates only when the table grows. Removing one must not
// fail (it runs in destructors): a table left mostly empty by a burst
// shrinks, when the smaller table can be had.
class LiveSinks {
public:
    // REQUIRES: the shard's mutex held, for this and every member below.
    SinkRecord* find(const IMessageSink* sink) const noexcept {
        if (size_ == 0) {
            return nullptr;
        }
        for (std::size_t slot = home(sink); slots_[slot] != nullptr; slot = (slot + 1) & mask_) {
            if (slots_[slot]->sink == sink) {
                return slots_[slot];
            }
        }
        return nullptr;
    }

    // Makes room for one more record. On failure nothing changed.
    void reserveOneMore();

    // REQUIRES: reserveOneMore() since the last insert, and no record of
    // this sink listed.
    void insert(SinkRecord* record) noexcept {
        place(record);
        ++size_;
    }

    // REQUIRES: the sink's record listed.
    void erase(const IMessageSink* sink) noexcept;

    // The slots of the table: 0, or a power of two at least twice the
    // records listed.
    std::size_t capacity() const noexcept { return slots_ ? mask_ + 1 : 0; }

    template <typename Visit>
    void forEach(Visit visit) const noexcept {
        for (std::size_t slot = 0; slot < capacity(); ++slot) {
            if (slots_[slot] != nullptr) {
                visit(slots_[slot]);
            }
        }
    }

private:
    static constexpr std::size_t kFirstCapacity = 8;
    // Never shrunk below this: a shard whose few sinks come and go (requests)
    // keeps its table. Above it, a table shrinks when at most an eighth full,
    // to between a quarter and an eighth, so that a size going up and down
    // does not resize the table each time.
    static constexpr std::size_t kKeptCapacity = 64;

    // Moves the records to the smallest table at most a quarter full, if
    // memory for it can be had; otherwise the table stays as it is.
    void shrink() noexcept;

    // Multiplied so that all bits of the address count: sinks of one heap
    // differ mostly in their middle bits.
    std::size_t home(const IMessageSink* sink) const noexcept {
        const std::uint64_t spread =
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(sink)) * 0x9E3779B97F4A7C15ULL;
        return static_cast<std::size_t>(spread >> 32U) & mask_;
    }
    void place(SinkRecord* record) noexcept {
        std::size_t slot = home(record->sink);
        while (slots_[slot] != nullptr) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = record;
    }

    std::unique_ptr<SinkRecord*[]> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_LIVE_SINKS_H
