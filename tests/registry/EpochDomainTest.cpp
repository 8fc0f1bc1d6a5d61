// The epoch domain that the callback table and the hub free their memory by:
// a read section holds back what was unlinked while it runs, on a thread with
// a slot of its own and on one beyond them that shares a count, also nested;
// once no section runs, an advance says so; and under readers that never
// stop, a writer that keeps replacing an object frees none that a reader can
// still see.
#include "busport/detail/EpochDomain.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__linux__)
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/membarrier.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#endif

#include "tests/stress/StressScale.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/Gate.h"

namespace {

using busport::detail::EpochDomain;
using busport::detail::numberOfThisThread;
using busport_test::Gate;
using Advance = EpochDomain::Advance;

// What a writer sees while a section stays open elsewhere: the epoch moves
// at most once past the one the section began in, never far enough to free
// what was tagged meanwhile, and every later advance is refused.
void expectHeldBack(EpochDomain& domain) {
    const std::uint64_t tagged = domain.tagRetirement();
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_NE(domain.tryAdvance(), Advance::kQuiescent) << "attempt " << attempt;
    }
    EXPECT_EQ(domain.tryAdvance(), Advance::kBlocked);
    EXPECT_FALSE(domain.isPast(tagged));
}

// Once every section has ended, the first advance finds none running, and
// two steps free what was tagged before.
void expectReleased(EpochDomain& domain) {
    const std::uint64_t tagged = domain.tagRetirement();
    EXPECT_EQ(domain.tryAdvance(), Advance::kQuiescent);
    EXPECT_EQ(domain.tryAdvance(), Advance::kQuiescent);
    EXPECT_TRUE(domain.isPast(tagged));
}

// A thread that runs `body` numbered beyond the own slots: numbers are never
// given again, so once a probe thread is numbered past them, every thread
// numbered later is too.
template <typename Body>
std::thread threadBeyondOwnSlots(Body body) {
    for (std::uint32_t probes = 0; probes <= EpochDomain::kOwnSlots; ++probes) {
        std::uint32_t number = 0;
        std::thread([&number] { number = numberOfThisThread(); }).join();
        if (number >= EpochDomain::kOwnSlots) {
            break;
        }
    }
    return std::thread(body);
}

// The main thread was numbered by the first section of this binary, among
// the first threads, so it reads in a slot of its own; the checks run on
// another thread while its sections stay open.
TEST(EpochDomainTest, ASectionInAThreadsOwnSlotHoldsTheEpochNestedOrNot) {
    ASSERT_LT(numberOfThisThread(), EpochDomain::kOwnSlots);
    EpochDomain domain;
    {
        const EpochDomain::Section outer(domain);
        {
            const EpochDomain::Section nested(domain);
            std::thread([&domain] { expectHeldBack(domain); }).join();
        }
        // The nested section's end left the outer one counted.
        std::thread([&domain] { expectHeldBack(domain); }).join();
    }
    expectReleased(domain);
}

// The entry that remembers where the thread's slot is, before it knows (the
// first pass) and through what it remembered (the second), outside a plain
// section and nested in one: each holds the epoch, and a nested one's end
// does not release the outer one's.
TEST(EpochDomainTest, ASectionThroughARememberedSlotHoldsTheEpochNestedOrNot) {
    ASSERT_LT(numberOfThisThread(), EpochDomain::kOwnSlots);
    EpochDomain domain;
    std::atomic<std::uint64_t>* slot = nullptr;
    const auto heldBackElsewhere = [&domain] { std::thread([&domain] { expectHeldBack(domain); }).join(); };
    for (int pass = 0; pass < 2; ++pass) {
        {
            const EpochDomain::Section outer(domain, slot);
            {
                const EpochDomain::Section nested(domain);
                heldBackElsewhere();
            }
            heldBackElsewhere();
        }
        expectReleased(domain);
        {
            const EpochDomain::Section outer(domain);
            {
                const EpochDomain::Section nested(domain, slot);
                heldBackElsewhere();
            }
            heldBackElsewhere();
        }
        expectReleased(domain);
    }
}

// Threads past the slots of their own share counts; a section there holds
// the epoch the same way.
TEST(EpochDomainTest, ASectionOfAThreadBeyondTheOwnSlotsHoldsTheEpoch) {
    EpochDomain domain;
    Gate entered;
    Gate release;
    std::uint32_t number = 0;
    std::thread holding = threadBeyondOwnSlots([&] {
        number = numberOfThisThread();
        const EpochDomain::Section outer(domain);
        const EpochDomain::Section nested(domain);
        entered.open();
        release.wait();
    });
    entered.wait();
    EXPECT_GE(number, EpochDomain::kOwnSlots);
    expectHeldBack(domain);
    release.open();
    holding.join();
    expectReleased(domain);
}

// Readers look at the current object all the time, some in slots of their
// own and some beyond them, while one writer replaces it and frees the
// replaced ones as the domain allows (marks them dead): no reader ever sees
// a dead one.
TEST(EpochDomainTest, NoReaderSeesAnObjectFreedWhileItsSectionRuns) {
    constexpr std::uint64_t kAlive = 0xA11FE;
    constexpr std::uint64_t kDead = 0xDEAD;
    const int kReplacements = busport_test::scaledIterations(20000);
    constexpr std::size_t kWaitingBeforeAdvance = 16;
    constexpr long kHoldEvery = 1024;
    constexpr int kReplacedWhileHeld = 200;
    struct Object {
        std::atomic<std::uint64_t> state{kAlive};
    };
    EpochDomain domain;
    std::atomic<Object*> current{new Object};
    std::atomic<bool> stop{false};
    std::atomic<int> replacements{0};
    std::atomic<long> reads{0};
    std::atomic<long> deadSeen{0};
    const auto read = [&] {
        for (long i = 0; i < 50000000 && !stop.load(std::memory_order_relaxed); ++i) {
            const EpochDomain::Section section(domain);
            const Object* seen = current.load(std::memory_order_acquire);
            // Now and then looked at until the epoch has moved on three
            // times (which this section must prevent) or the writer has
            // replaced the object many times over, so that a free while the
            // section runs would be seen.
            const bool holding = (i + 1) % kHoldEvery == 0;
            const std::uint64_t epoch = domain.current();
            const int until = replacements.load() + kReplacedWhileHeld;
            do {
                if (seen->state.load(std::memory_order_relaxed) != kAlive) {
                    deadSeen.fetch_add(1);
                    break;
                }
                if (holding) {
                    std::this_thread::yield();
                }
            } while (holding && domain.current() < epoch + 3 && replacements.load() < until && !stop.load());
            reads.fetch_add(1, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back(read);
    }
    // Two more beyond the own slots.
    for (int r = 0; r < 2; ++r) {
        readers.push_back(threadBeyondOwnSlots(read));
    }
    EXPECT_TRUE(busport_test::becomesTrueWithin(std::chrono::seconds(60), [&] { return reads.load() >= 3; }));

    struct Retired {
        Object* object;
        std::uint64_t tag;
    };
    std::deque<Retired> waiting;
    // Freeing is marking dead: the memory itself is kept to the end, so that
    // the allocator cannot hand it out again as a live object.
    std::vector<std::unique_ptr<Object>> graveyard;
    graveyard.reserve(static_cast<std::size_t>(kReplacements));
    const auto release = [&graveyard](const Retired& retired) {
        retired.object->state.store(kDead, std::memory_order_relaxed);
        graveyard.emplace_back(retired.object);
    };
    long freed = 0;
    // Past kReplacements the writer goes on until most have been freed: a
    // reader descheduled inside a section on a loaded machine holds every
    // advance back for as long as it is off the processor, and the writer
    // must not run out of replacements meanwhile. Bounded all the same.
    const int kMostReplacements = 50 * kReplacements;
    for (int replacement = 0;
         replacement < kReplacements || (freed <= kReplacements / 2 && replacement < kMostReplacements);
         ++replacement) {
        // A turn for the readers, so that the two overlap also where threads
        // take turns on one processor (valgrind).
        std::this_thread::yield();
        Object* replaced = current.exchange(new Object, std::memory_order_acq_rel);
        replacements.store(replacement + 1);
        waiting.push_back(Retired{replaced, domain.tagRetirement()});
        if (waiting.size() >= kWaitingBeforeAdvance) {
            const std::size_t before = waiting.size();
            if (domain.tryAdvance() == Advance::kQuiescent) {
                for (std::size_t i = 0; i < before; ++i) {
                    release(waiting.front());
                    waiting.pop_front();
                    ++freed;
                }
            }
        }
        while (!waiting.empty() && domain.isPast(waiting.front().tag)) {
            release(waiting.front());
            waiting.pop_front();
            ++freed;
        }
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (const Retired& retired : waiting) {
        release(retired);
    }
    delete current.load();

    EXPECT_EQ(deadSeen.load(), 0) << "of " << reads.load() << " reads";
    // The readers kept reading, yet the epoch moved on: most were freed
    // while the readers ran.
    EXPECT_GT(freed, kReplacements / 2);
}

#if defined(__linux__) && defined(__NR_membarrier)
// Whether this build orders sections by the process-wide fence at all: a
// ThreadSanitizer build does not, nor a kernel without the expedited fence.
bool ordersByTheProcessWideFence() {
#if defined(__SANITIZE_THREAD__)
    return false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return false;
#endif
#endif
    const long supported = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return supported >= 0 && (supported & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0;
}

// Makes every later expedited fence of this process fail with ENOMEM, as the
// kernel does when it cannot allocate its CPU mask (or a sandbox installed
// after start-up does with an error of its own). Irreversible: child only.
bool refuseTheExpeditedFence() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOMEM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Readers rely on the writer's process-wide fence for the order of their
// entry: when the kernel refuses it, an advance must not happen, or a reader
// on another thread could read what it frees. Run in a child, whose filter
// dies with it; exit code 0 when every advance was refused.
TEST(EpochDomainTest, NoAdvanceWhenTheProcessWideFenceIsRefused) {
    if (!ordersByTheProcessWideFence()) {
        GTEST_SKIP() << "sections here do not rely on the process-wide fence";
    }
    {
        // The fence mode is fixed at the first section, here before the
        // fork, so that the child inherits it.
        EpochDomain decides;
        const EpochDomain::Section section(decides);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!refuseTheExpeditedFence()) {
            _exit(2);
        }
        EpochDomain domain;
        // A thread that may enter a section at any moment, as a delivery
        // thread does; it waits at the gate instead.
        Gate go;
        std::thread reader([&] {
            go.wait();
            const EpochDomain::Section section(domain);
        });
        const std::uint64_t tagged = domain.tagRetirement();
        int advanced = 0;
        for (int attempt = 0; attempt < 3; ++attempt) {
            advanced += domain.tryAdvance() != Advance::kBlocked ? 1 : 0;
        }
        const bool past = domain.isPast(tagged);
        go.open();
        reader.join();
        _exit(advanced == 0 && !past ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    ASSERT_NE(WEXITSTATUS(status), 2) << "the child could not install its filter";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the epoch moved on without the fence readers rely on";
}
#endif

}  // namespace
