// The hub's lock for short critical sections, and its scoped guard.
//
// Internal to the built-in hub (platform/dispatcher): not installed, its
// symbols not exported; in the hub's static library, which its tests
// link as well.
//
// Thread safety: a ShortLock is a mutex, for any threads; it is not
// recursive. A ShortLockGuard is used on the thread that made it.
#ifndef BUSPORT_PLATFORM_DISPATCHER_DETAIL_SHORT_LOCK_H
#define BUSPORT_PLATFORM_DISPATCHER_DETAIL_SHORT_LOCK_H

#include <atomic>
#include <cstdint>

#include "busport/ThreadSafety.h"

class IMessageSink;

namespace busport {
namespace detail {

// A mutex for critical sections of a few dozen nanoseconds: one atomic word
// that a thread takes with one compare-and-swap and gives back with one
// exchange, spinning briefly when it is taken, and blocking only after that
// (the waiters mark the word, so that the holder knows to wake them). Every
// request's handler joins and leaves the hub's shards, and putting a thread
// to sleep and waking it costs far more than the work done under a shard's
// lock.
class BUSPORT_CAPABILITY("mutex") ShortLock {
public:
    void lock() BUSPORT_ACQUIRE() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        if (!try_lock()) {
            lockTaken();
        }
    }
    bool try_lock() BUSPORT_TRY_ACQUIRE(true) BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        std::uint32_t expected = kFree;
        return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void unlock() BUSPORT_RELEASE() BUSPORT_NO_THREAD_SAFETY_ANALYSIS {
        if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) {
            wakeWaiters();
        }
    }

    // Whether a thread has marked the lock as waited for: it holds the lock,
    // or has parked, or is about to, until the holder wakes it. A moment's
    // view, for tests that must know a waiter has gone to sleep.
    bool waitedFor() const noexcept { return state_.load(std::memory_order_relaxed) == kWaitedFor; }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kWaitedFor = 2;  // taken, and a thread may wait
    static constexpr int kSpins = 100;

    // Spins, then parks in the lock's slot until the word is free. Out of
    // line: the uncontended path is the compare-and-swap above.
    void lockTaken() BUSPORT_NO_THREAD_SAFETY_ANALYSIS;
    void wakeWaiters();

    std::atomic<std::uint32_t> state_{kFree};
};

// Holds a ShortLock for its lifetime.
class BUSPORT_SCOPED_CAPABILITY ShortLockGuard {
public:
    explicit ShortLockGuard(ShortLock& lock) BUSPORT_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
    // Also tells whether another thread held the lock when it was asked for.
    ShortLockGuard(ShortLock& lock, bool& contended) BUSPORT_ACQUIRE(lock) : lock_(lock) {
        contended = !lock_.try_lock();
        if (contended) {
            lock_.lock();
        }
    }
    // Calls `beforeWaiting` first when another thread holds the lock.
    template <typename BeforeWaiting>
    ShortLockGuard(ShortLock& lock, BeforeWaiting beforeWaiting) BUSPORT_ACQUIRE(lock) : lock_(lock) {
        if (!lock_.try_lock()) {
            beforeWaiting();
            lock_.lock();
        }
    }
    ~ShortLockGuard() BUSPORT_RELEASE() { lock_.unlock(); }
    ShortLockGuard(const ShortLockGuard&) = delete;
    ShortLockGuard& operator=(const ShortLockGuard&) = delete;

private:
    ShortLock& lock_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_PLATFORM_DISPATCHER_DETAIL_SHORT_LOCK_H
