// When memory that lock-free readers may still reach can be freed: an epoch
// number, and for each reading thread the epoch in which its read section
// began.
//
// Internal to the library. Readers (a delivery walking the callback table, a
// hub publish copying a topic's subscribers) hold a Section for as long as
// they may touch what they found. A writer unlinks an object so that no new
// reader can find it, tags it with tagRetirement(), and frees it once
// isPast(tag) holds, moving the epoch on with tryAdvance() when that is what
// keeps it. The epoch moves from E to E + 1 only when no section that began
// in E - 1 or before is still running, so while a section of epoch e runs the
// epoch stays at most e + 1: what was unlinked in epoch t is out of every
// reader's reach once the epoch is t + 2. (A section that read the epoch
// just before advances passed may fill its slot with an epoch already two
// behind; no advance saw it, so the fence of the last one orders its reads
// after every unlink tagged before that advance, and from then on it holds
// the epoch like any other.) Nothing here waits or allocates; a
// reader that stays in a callback for hours only keeps the epoch where it is,
// and the memory with it.
//
// The reader's side is the hot one, and costs no atomic read-modify-write:
// the first kOwnSlots threads each have a slot of their own, on a cache line
// of its own, which a section fills with plain stores. What orders those
// stores against the writer's later reading of the slots is a fence that the
// writer makes on every thread of the process at once (Linux's
// membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED)), so that the reader needs
// only a compiler barrier. Where that call is missing (an old kernel, a
// sandbox that refuses it, Windows, a ThreadSanitizer build, which cannot see
// it) each section makes a full fence instead. Threads beyond kOwnSlots share
// a few counts of running sections, by the parity of their epoch, which costs
// an atomic addition each way. A section nested in another on the same thread
// counts on the outer one.
//
// The writer's side is dearer: each tryAdvance() makes that process-wide
// fence, a system call that interrupts every processor running one of the
// process's threads (well under a microsecond when the others are idle, tens
// of microseconds on a virtual machine whose other processors are busy).
// Writers therefore advance only when they have something to free, and a
// first look at the slots, without the fence, spares it when a section of an
// earlier epoch is seen to hold the epoch anyway.
//
// Thread safety: every member may be called from any thread at any time. A
// domain is constant-initialised and never destroyed before its readers have
// gone (the libraries keep theirs for the life of the process or of the hub).
#ifndef BUSPORT_DETAIL_EPOCHDOMAIN_H
#define BUSPORT_DETAIL_EPOCHDOMAIN_H

#include <atomic>
#include <cstdint>

namespace busport {
namespace detail {

// The calling thread's number plus one, 0 until it is given one (a
// thread_local without an initialiser starts zeroed). A plain thread_local,
// so thread start and exit run nothing; defined here so that a section's
// entry reads it without a call of its own (each read of a thread_local in a
// shared library is a call already).
inline thread_local std::uint32_t threadNumberPlusOne;

// The number of the calling thread, from 0 in the order in which threads
// first ask for one; never given to another thread.
std::uint32_t numberOfThisThread() noexcept;

class EpochDomain {
public:
    class Section;

    static constexpr std::uint32_t kOwnSlots = 64;

    // What tryAdvance() found.
    enum class Advance {
        // A section that began in the epoch before the current one still
        // runs, or the process-wide fence could not be made: the epoch
        // stays.
        kBlocked,
        // The epoch moved on, here or on another thread.
        kAdvanced,
        // As kAdvanced, and no section ran anywhere when the slots were read:
        // whatever the caller unlinked before the call is out of every
        // reader's reach already, whatever its tag.
        kQuiescent,
    };

    constexpr EpochDomain() noexcept = default;
    EpochDomain(const EpochDomain&) = delete;
    EpochDomain& operator=(const EpochDomain&) = delete;

    // The epoch to tag an object with, called after unlinking it. A
    // read-modify-write, so that the tag is ordered with every advance
    // (an advance that comes after it in the epoch's order comes after the
    // unlink).
    std::uint64_t tagRetirement() noexcept { return current_.fetch_add(0, std::memory_order_acq_rel); }

    // Whether no section running can reach what was unlinked before its tag
    // `tagged` was taken.
    bool isPast(std::uint64_t tagged) const noexcept { return current_.load(std::memory_order_acquire) >= tagged + 2; }

    // Moves the epoch on if no section of the epoch before the current one
    // is still running. Makes the process-wide fence unless a look at the
    // slots already shows such a section; never waits. kBlocked also when
    // the kernel refuses the fence (memory short, a filter): what waits for
    // the epoch then stays allocated.
    Advance tryAdvance() noexcept;

    // For tests: the epoch now.
    std::uint64_t current() const noexcept { return current_.load(std::memory_order_acquire); }

private:
    friend class Section;

    static constexpr std::uint32_t kSharedCounts = 16;
    static constexpr std::uint64_t kNotEntered = 0;

    // How a section's entry is ordered before its reads: by the writer's
    // process-wide fence (the section itself then needs only a compiler
    // barrier), or by a full fence in each section. Decided at the first
    // section or advance of the process, and fixed from then on, so that
    // readers and writers agree on it.
    enum class FenceMode : std::uint8_t { kUndecided, kProcessWide, kEachSection };
    static FenceMode currentFenceMode() noexcept;
    static FenceMode decideFenceMode() noexcept;
    // The process's mode, every domain's. Stays kUndecided in a build that
    // orders sections by an exchange instead (ThreadSanitizer's).
    inline static std::atomic<FenceMode> fenceMode_{FenceMode::kUndecided};
    // Publishes a section's epoch in its slot, ordered before the
    // section's reads.
    static void enterSlot(std::atomic<std::uint64_t>& slot, std::uint64_t epoch) noexcept;
    // The writer's half of that order; false when it could not be made.
    static bool fenceEveryThread(std::atomic<std::uint64_t>& epoch) noexcept;

    struct alignas(64) OwnSlot {
        // The epoch in which the owning thread's outermost section began, or
        // kNotEntered. Written by the owner only.
        std::atomic<std::uint64_t> entered{kNotEntered};
    };
    struct alignas(64) SharedCounts {
        std::atomic<std::uint64_t> running[2] = {};
    };

    // What a section undoes when it ends: a slot to clear, a count to take
    // one from, or nothing (a nested section).
    struct Entry {
        std::atomic<std::uint64_t>* undo;
        bool counted;
    };
    // The usual entry, inline: a numbered thread with a slot of its own,
    // the process-wide fence in use. Everything else goes to enterSlowly().
    // `numberPlusOne` is the thread's number plus one as the caller keeps it
    // (threadNumberPlusOne, or a copy in a thread_local of the caller's), 0
    // until the slow path has written it.
    Entry enter(std::uint32_t& numberPlusOne) noexcept {
        const std::uint32_t number = numberPlusOne - 1;  // an unnumbered thread's wraps
        if (number < kOwnSlots && fenceMode_.load(std::memory_order_relaxed) == FenceMode::kProcessWide) {
            return enterOwnSlot(own_[number].entered);
        }
        return enterSlowly(numberPlusOne);
    }
    // The entry through the thread's own slot, with the process-wide fence
    // in use.
    Entry enterOwnSlot(std::atomic<std::uint64_t>& slot) noexcept {
        if (slot.load(std::memory_order_relaxed) != kNotEntered) {
            return Entry{nullptr, false};  // nested: the outer section holds an epoch no later
        }
        // See enterSlowly() for why a stale epoch is harmless and a fresh
        // one orders the section's reads.
        slot.store(current_.load(std::memory_order_acquire), std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return Entry{&slot, false};
    }
    Entry enterSlowly(std::uint32_t& numberPlusOne) noexcept;
    // The usual entry for a caller that keeps, in a thread_local of its own,
    // a pointer to the calling thread's slot in this domain: null until the
    // slow path has found that the thread has a slot and the process-wide
    // fence is in use, which then stays so. One load, no arithmetic, no
    // look at the fence mode.
    Entry enter(std::atomic<std::uint64_t>*& ownSlot) noexcept {
        if (std::atomic<std::uint64_t>* const slot = ownSlot) {
            return enterOwnSlot(*slot);
        }
        return enterRememberingSlot(ownSlot);
    }
    Entry enterRememberingSlot(std::atomic<std::uint64_t>*& ownSlot) noexcept;

    // Whether sections run that began before `epoch`, and whether any run.
    struct Sections {
        bool older;
        bool any;
    };
    Sections sectionsRunning(std::uint64_t epoch) const noexcept;
    static void leave(const Entry& entry) noexcept {
        if (entry.undo == nullptr) {
            return;
        }
        // Ordered after everything the section read: a writer that sees
        // the slot cleared or the count down frees after those reads. One
        // that sees a later section of this thread in the slot instead
        // frees after them too: that relaxed store by the same thread
        // continues this release's sequence (C++17; C++20 dropped that
        // rule, and the slot's store would then have to be a release).
        if (entry.counted) {
            entry.undo->fetch_sub(1, std::memory_order_release);
        } else {
            entry.undo->store(kNotEntered, std::memory_order_release);
        }
    }

    // From 2, so that an epoch two back is never below 0, and never
    // kNotEntered.
    alignas(64) std::atomic<std::uint64_t> current_{2};
    OwnSlot own_[kOwnSlots];
    SharedCounts shared_[kSharedCounts];
};

// One read section, for the scope's lifetime: what is unlinked while it lasts
// stays allocated until it ends. Never blocks, never throws.
class EpochDomain::Section {
public:
    explicit Section(EpochDomain& domain) noexcept : entry_(domain.enter(threadNumberPlusOne)) {}
    // For a caller that keeps the thread's number in a thread_local of its
    // own, beside other state it reads anyway: one look-up serves both.
    // `numberPlusOne` belongs to the calling thread, starts at 0 and is
    // written only here.
    Section(EpochDomain& domain, std::uint32_t& numberPlusOne) noexcept : entry_(domain.enter(numberPlusOne)) {}
    // For a caller that always reads in this one domain and keeps, in a
    // thread_local of its own (a plain pointer, null at first), where the
    // calling thread's slot in it is: the cheapest entry. `ownSlot` belongs
    // to the calling thread, must only ever be used with `domain`, and is
    // written only here.
    Section(EpochDomain& domain, std::atomic<std::uint64_t>*& ownSlot) noexcept : entry_(domain.enter(ownSlot)) {}
    ~Section() { leave(entry_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

private:
    const Entry entry_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_DETAIL_EPOCHDOMAIN_H
