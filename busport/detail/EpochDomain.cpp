#include "busport/detail/EpochDomain.h"

#include <algorithm>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

// ThreadSanitizer does not see the process-wide fence, and GCC warns that it
// does not see std::atomic_thread_fence either: its build orders a section's
// entry with a read-modify-write instead.
#if defined(__SANITIZE_THREAD__)
#define BUSPORT_EPOCH_FENCE_BY_EXCHANGE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BUSPORT_EPOCH_FENCE_BY_EXCHANGE 1
#endif
#endif

namespace busport {
namespace detail {

namespace {

std::atomic<std::uint32_t> threadsNumbered{0};

}  // namespace

#if !defined(BUSPORT_EPOCH_FENCE_BY_EXCHANGE)

// Asks the kernel once; the process registers for the expedited fence
// before any reader can rely on it.
EpochDomain::FenceMode EpochDomain::decideFenceMode() noexcept {
    static const FenceMode decided = []() noexcept {
#if defined(__linux__) && defined(__NR_membarrier)
        const long supported = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (supported >= 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
            syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0) {
            return FenceMode::kProcessWide;
        }
#endif
        return FenceMode::kEachSection;
    }();
    fenceMode_.store(decided, std::memory_order_relaxed);
    return decided;
}

EpochDomain::FenceMode EpochDomain::currentFenceMode() noexcept {
    const FenceMode mode = fenceMode_.load(std::memory_order_relaxed);
    return mode != FenceMode::kUndecided ? mode : decideFenceMode();
}

#endif

// Publishes a section's epoch in its thread's slot, ordered before every read
// the section makes: an advance then either sees the slot, or made its fence
// before the section's reads, which therefore see everything unlinked before
// that advance.
void EpochDomain::enterSlot(std::atomic<std::uint64_t>& slot, std::uint64_t epoch) noexcept {
#if defined(BUSPORT_EPOCH_FENCE_BY_EXCHANGE)
    slot.exchange(epoch, std::memory_order_seq_cst);
#else
    slot.store(epoch, std::memory_order_relaxed);
    if (currentFenceMode() == FenceMode::kProcessWide) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
#endif
}

// The writer's half: after it, the slots read show every section whose reads
// could miss what was unlinked before it. False when the process-wide fence
// could not be made: readers then are not ordered, and nothing may be freed.
bool EpochDomain::fenceEveryThread(std::atomic<std::uint64_t>& epoch) noexcept {
#if defined(BUSPORT_EPOCH_FENCE_BY_EXCHANGE)
    epoch.fetch_add(0, std::memory_order_seq_cst);
    return true;
#else
    static_cast<void>(epoch);
    bool fenced = true;
#if defined(__linux__) && defined(__NR_membarrier)
    if (currentFenceMode() == FenceMode::kProcessWide &&
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        // Refused with EPERM to a process that is not registered, which a
        // child of fork() may not be on every kernel: register it, then
        // fence again. The kernel may also fail it for want of memory
        // (ENOMEM), or a filter installed since may refuse it; readers rely
        // on this fence, so without it the advance is refused.
        syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0);
        fenced = syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
    }
#endif
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return fenced;
#endif
}

std::uint32_t numberOfThisThread() noexcept {
    if (threadNumberPlusOne == 0) {
        threadNumberPlusOne = threadsNumbered.fetch_add(1, std::memory_order_seq_cst) + 1;
    }
    return threadNumberPlusOne - 1;
}

EpochDomain::Entry EpochDomain::enterSlowly(std::uint32_t& numberPlusOne) noexcept {
    const std::uint32_t number = numberOfThisThread();
    numberPlusOne = number + 1;
    if (number < kOwnSlots) {
        std::atomic<std::uint64_t>& slot = own_[number].entered;
        if (slot.load(std::memory_order_relaxed) != kNotEntered) {
            return Entry{nullptr, false};  // nested: the outer section holds an epoch no later
        }
        // A stale epoch only holds the advance back. A fresh one is what
        // orders the section's reads when an advance sees it in the slot and
        // lets it pass: it was written by read-modify-writes after the tags
        // of what that advance will free, so this acquire load sees the
        // unlinks before them.
        enterSlot(slot, current_.load(std::memory_order_acquire));
        return Entry{&slot, false};
    }
    SharedCounts& counts = shared_[number % kSharedCounts];
    for (;;) {
        // Counted under the epoch's parity once the epoch is seen not to
        // have moved meanwhile: an advance that comes later checks this
        // parity's count (all of this is sequentially consistent).
        const std::uint64_t epoch = current_.load(std::memory_order_seq_cst);
        std::atomic<std::uint64_t>& running = counts.running[epoch & 1U];
        running.fetch_add(1, std::memory_order_seq_cst);
        if (current_.load(std::memory_order_seq_cst) == epoch) {
            return Entry{&running, true};
        }
        running.fetch_sub(1, std::memory_order_release);
    }
}

// Remembers the thread's slot only where the inline entry may use it: a
// slot of the thread's own, with the process-wide fence (decided by the
// entry just made, and fixed from then on; never in a build that orders
// sections by an exchange, where the mode stays undecided).
EpochDomain::Entry EpochDomain::enterRememberingSlot(std::atomic<std::uint64_t>*& ownSlot) noexcept {
    const Entry entry = enterSlowly(threadNumberPlusOne);
    const std::uint32_t number = threadNumberPlusOne - 1;
    if (number < kOwnSlots && fenceMode_.load(std::memory_order_relaxed) == FenceMode::kProcessWide) {
        ownSlot = &own_[number].entered;
    }
    return entry;
}

EpochDomain::Sections EpochDomain::sectionsRunning(std::uint64_t epoch) const noexcept {
    Sections found{false, false};
    // A thread numbered after this read enters after the caller's fence, and
    // so reads everything unlinked before it.
    const std::uint32_t owners = std::min(threadsNumbered.load(std::memory_order_seq_cst), kOwnSlots);
    for (std::uint32_t owner = 0; owner < owners; ++owner) {
        const std::uint64_t entered = own_[owner].entered.load(std::memory_order_acquire);
        if (entered != kNotEntered) {
            found.any = true;
            if (entered < epoch) {
                found.older = true;
                return found;
            }
        }
    }
    for (const SharedCounts& counts : shared_) {
        if (counts.running[(epoch - 1) & 1U].load(std::memory_order_seq_cst) != 0) {
            found.any = true;
            found.older = true;
            return found;
        }
        found.any = found.any || counts.running[epoch & 1U].load(std::memory_order_seq_cst) != 0;
    }
    return found;
}

EpochDomain::Advance EpochDomain::tryAdvance() noexcept {
    std::uint64_t epoch = current_.load(std::memory_order_acquire);
    // A section of an earlier epoch seen without the fence is one that the
    // fence would show too (or one that has just ended): the advance would
    // most likely be refused, so the dear fence is not made for it.
    if (sectionsRunning(epoch).older) {
        return Advance::kBlocked;
    }
    if (!fenceEveryThread(current_)) {
        return Advance::kBlocked;
    }
    const Sections running = sectionsRunning(epoch);
    if (running.older) {
        return Advance::kBlocked;
    }
    // Failing means another thread moved the epoch on from here: as good.
    current_.compare_exchange_strong(epoch, epoch + 1, std::memory_order_acq_rel);
    return running.any ? Advance::kAdvanced : Advance::kQuiescent;
}

}  // namespace detail
}  // namespace busport
