// The hub's short lock: it excludes, a thread that finds it taken parks once
// its spinning is over, and an unlock wakes the parked threads, including
// those of other locks that share their parking slot, without losing one.
#include "platform/dispatcher/detail/ShortLock.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/stress/StressScale.h"
#include "tests/support/Gate.h"

namespace {

using busport::detail::ShortLock;
using busport::detail::ShortLockGuard;
using busport_test::Gate;

constexpr std::chrono::seconds kGenerous{20};

// Waits, bounded, until `lock` is marked as waited for: a thread has gone
// (or is about to go) to sleep on it. Whether it was.
bool waitUntilWaitedFor(const ShortLock& lock) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!lock.waitedFor()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(ShortLockTest, ExcludesUnderContention) {
    constexpr int kThreads = 4;
    const int rounds = busport_test::scaledIterations(20000);
    ShortLock lock;
    // Plain, so that a second thread inside would lose updates (and
    // ThreadSanitizer would name the race).
    long counter = 0;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                const ShortLockGuard guard(lock);
                if (inside.fetch_add(1) != 0) {
                    overlapped = true;
                }
                ++counter;
                inside.fetch_sub(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(counter, static_cast<long>(kThreads) * rounds);
}

TEST(ShortLockTest, TryLockFailsWhileTakenAndSucceedsAfter) {
    ShortLock lock;
    ASSERT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
}

// Every round, a waiter finds the lock held, parks (the holder sees the word
// marked), and must be woken by the unlock: a lost wakeup leaves it asleep
// and the round's gate shut.
TEST(ShortLockTest, ParkedWaiterIsWokenByEveryUnlock) {
    const int rounds = busport_test::scaledIterations(200);
    ShortLock lock;
    for (int round = 0; round < rounds; ++round) {
        lock.lock();
        Gate acquired;
        std::thread waiter([&] {
            const ShortLockGuard guard(lock);
            acquired.open();
        });
        ASSERT_TRUE(waitUntilWaitedFor(lock)) << "round " << round;
        EXPECT_FALSE(acquired.isOpen());
        lock.unlock();
        const bool woken = acquired.opensWithin(kGenerous);
        waiter.join();
        ASSERT_TRUE(woken) << "round " << round;
    }
}

// Several threads parked on one lock all get it in turn: the first woken
// takes it as "waited for", so that its unlock wakes the rest.
TEST(ShortLockTest, AllParkedWaitersGetTheLock) {
    constexpr int kWaiters = 4;
    ShortLock lock;
    lock.lock();
    std::atomic<int> started{0};
    std::atomic<int> acquired{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            started.fetch_add(1);
            const ShortLockGuard guard(lock);
            acquired.fetch_add(1);
        });
    }
    ASSERT_TRUE(waitUntilWaitedFor(lock));
    EXPECT_EQ(acquired.load(), 0);
    lock.unlock();
    for (std::thread& waiter : waiters) {
        waiter.join();  // a waiter left asleep hangs here, and ctest's timeout fails the test
    }
    EXPECT_EQ(acquired.load(), kWaiters);
}

// Two locks whose addresses fall on the same parking slot: unlocking one
// wakes the waiters of both, and the waiter of the lock still held goes back
// to sleep until that one is unlocked too.
TEST(ShortLockTest, LocksSharingAParkingSlotWakeOnlyTheirOwnWaiters) {
    // Slots are chosen by address / 64 modulo 64: 4096 bytes apart share one.
    constexpr std::size_t kSameSlot = 64 * 64;
    alignas(64) static unsigned char storage[2 * kSameSlot];
    ShortLock* const first = new (&storage[0]) ShortLock();
    ShortLock* const second = new (&storage[kSameSlot]) ShortLock();
    first->lock();
    second->lock();
    Gate firstAcquired;
    Gate secondAcquired;
    std::thread firstWaiter([&] {
        const ShortLockGuard guard(*first);
        firstAcquired.open();
    });
    std::thread secondWaiter([&] {
        const ShortLockGuard guard(*second);
        secondAcquired.open();
    });
    ASSERT_TRUE(waitUntilWaitedFor(*first));
    ASSERT_TRUE(waitUntilWaitedFor(*second));

    first->unlock();
    EXPECT_TRUE(firstAcquired.opensWithin(kGenerous));
    firstWaiter.join();
    EXPECT_FALSE(secondAcquired.isOpen());  // its lock is still held
    ASSERT_TRUE(waitUntilWaitedFor(*second));

    second->unlock();
    EXPECT_TRUE(secondAcquired.opensWithin(kGenerous));
    secondWaiter.join();
    first->~ShortLock();
    second->~ShortLock();
}

// The guard's two ways of telling that it had to wait: the flag, and the
// call made before waiting. Neither reports a lock that was free.
TEST(ShortLockTest, GuardTellsWhetherItFoundTheLockTaken) {
    ShortLock lock;
    {
        bool contended = true;
        const ShortLockGuard guard(lock, contended);
        EXPECT_FALSE(contended);
    }
    {
        int calls = 0;
        const ShortLockGuard guard(lock, [&calls] { ++calls; });
        EXPECT_EQ(calls, 0);
    }

    lock.lock();
    bool contended = false;
    std::atomic<int> calls{0};
    std::thread flagged([&] { const ShortLockGuard guard(lock, contended); });
    ASSERT_TRUE(waitUntilWaitedFor(lock));
    lock.unlock();
    flagged.join();
    EXPECT_TRUE(contended);

    lock.lock();
    std::thread called([&] { const ShortLockGuard guard(lock, [&calls] { calls.fetch_add(1); }); });
    ASSERT_TRUE(waitUntilWaitedFor(lock));
    EXPECT_EQ(calls.load(), 1);  // called before it waited, not after
    lock.unlock();
    called.join();
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
