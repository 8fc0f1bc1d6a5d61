// What the index frees, when, and what a change costs: a removed class's
// callables live on while a delivery may still call them and are freed by
// the changes that follow (a batch of them, or one after a short wait), a
// walk keeps its place while its class grows under it, and a callback that
// removes its own class costs the same whatever else the index holds
// (counted in the index's own steps, not timed).
#include "busport/registry/detail/ClassIndex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "tests/support/BecomesTrue.h"
#include "tests/support/Gate.h"

namespace {

using busport::detail::AddressView;
using busport::detail::ClassIndex;
using busport::detail::Registration;
using busport_test::Gate;

std::unique_ptr<Registration> entryFor(const std::string& topic, MessageCallback callback) {
    return std::make_unique<Registration>(MessageAddress(topic, "Type"), std::move(callback));
}

AddressView keyOf(const std::string& topic) { return AddressView{topic, "Type"}; }

// One delivery of `topic`: each entry's callable copied and called, as the
// table does.
void deliver(const ClassIndex& index, const std::string& topic) {
    index.deliver(keyOf(topic), [](const Registration& entry) {
        MessageCallback callable(entry.callback);
        callable(boost::shared_ptr<LocalMessage>());
    });
}

// A callable that holds `token` and does nothing else.
MessageCallback holding(const std::shared_ptr<int>& token) {
    return [token](boost::shared_ptr<LocalMessage>) {};
}

// One change that retires one object: a class made and removed again.
void churn(ClassIndex& index) {
    index.add(entryFor("churn", holding(nullptr)));
    index.remove(keyOf("churn"));
}

// Such changes until `done` holds, a few batches' worth at most (a change
// slowed past the longest wait frees early, and the batch starts again);
// how many ran.
template <typename Done>
std::size_t churnUntil(ClassIndex& index, Done done) {
    std::size_t changes = 0;
    while (!done() && changes < 4 * ClassIndex::kRetiredBeforeAdvance) {
        churn(index);
        ++changes;
    }
    return changes;
}

// With no delivery running, what a removal retired goes with the batch of
// changes after it.
TEST(ClassIndexReclamationTest, RemovalWithNoDeliveryRunningIsFreedByTheBatchOfChangesAfterIt) {
    ClassIndex index;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    index.add(entryFor("t", holding(token)));
    token.reset();

    index.remove(keyOf("t"));
    churnUntil(index, [&watch] { return watch.expired(); });
    EXPECT_TRUE(watch.expired());
    // What the changes retired themselves waits for the next batch.
    EXPECT_LT(index.retiredCount(), ClassIndex::kRetiredBeforeAdvance);
}

// Fewer changes than a batch free it too, the first after the longest wait.
TEST(ClassIndexReclamationTest, RemovalIsFreedByAChangeAfterTheLongestWait) {
    ClassIndex index;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    index.add(entryFor("t", holding(token)));
    token.reset();

    const auto removed = std::chrono::steady_clock::now();
    index.remove(keyOf("t"));
    // Each change makes a class and retires nothing, or a table now and then:
    // far fewer retired objects than a batch.
    for (int change = 0; change < 40 && !watch.expired(); ++change) {
        std::this_thread::sleep_for(ClassIndex::kLongestWaitBeforeAdvance / 10);
        index.add(entryFor("class/" + std::to_string(change), holding(nullptr)));
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_GE(std::chrono::steady_clock::now() - removed, ClassIndex::kLongestWaitBeforeAdvance);
}

// A delivery on another thread stands inside a callback of the class that
// the main thread removes, and two batches of changes follow: the removed
// callables stay until that delivery has ended, and the next batch of
// changes frees them.
TEST(ClassIndexReclamationTest, RemovedCallablesLiveUntilTheDeliveriesThatMayCallThemEnd) {
    ClassIndex index;
    Gate entered;
    Gate release;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    index.add(entryFor("t", [&entered, &release](boost::shared_ptr<LocalMessage>) {
        entered.open();
        release.wait();
    }));
    index.add(entryFor("t", holding(token)));
    token.reset();

    std::thread delivering([&index] { deliver(index, "t"); });
    entered.wait();
    index.remove(keyOf("t"));
    for (std::size_t change = 0; change < 2 * ClassIndex::kRetiredBeforeAdvance; ++change) {
        churn(index);
    }
    EXPECT_FALSE(watch.expired()) << "freed while a delivery could still call it";
    EXPECT_GT(index.retiredCount(), 0u);

    release.open();
    delivering.join();
    EXPECT_FALSE(watch.expired()) << "nothing has changed since";
    churnUntil(index, [&watch] { return watch.expired(); });
    EXPECT_TRUE(watch.expired());
    // What the changes retired themselves waits for the next batch.
    EXPECT_LT(index.retiredCount(), ClassIndex::kRetiredBeforeAdvance);
}

// A change made inside a callback never waits for the delivery around it:
// what it retires stays until changes after that delivery.
TEST(ClassIndexReclamationTest, RemovalFromInsideTheDeliveryFreesAfterItEnds) {
    ClassIndex index;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    bool aliveAfterRemoval = false;
    index.add(entryFor("t", [&](boost::shared_ptr<LocalMessage>) {
        index.remove(keyOf("t"));
        index.add(entryFor("other", holding(nullptr)));
        aliveAfterRemoval = !watch.expired();
    }));
    index.add(entryFor("t", holding(token)));
    token.reset();

    deliver(index, "t");
    EXPECT_TRUE(aliveAfterRemoval);
    EXPECT_EQ(index.find(keyOf("t")), nullptr);
    index.remove(keyOf("other"));
    churnUntil(index, [&watch] { return watch.expired(); });
    EXPECT_TRUE(watch.expired());
    // What the changes retired themselves waits for the next batch.
    EXPECT_LT(index.retiredCount(), ClassIndex::kRetiredBeforeAdvance);
}

// Entries appended under the walked key while the walk runs outgrow the
// class's array several times; the walk reaches each once, in order.
TEST(ClassIndexReclamationTest, WalkReachesEntriesAppendedWhileItsClassGrows) {
    ClassIndex index;
    std::vector<int> calls;
    constexpr int kAppended = 40;
    index.add(entryFor("t", [&](boost::shared_ptr<LocalMessage>) {
        calls.push_back(0);
        if (calls.size() == 1) {
            for (int i = 1; i <= kAppended; ++i) {
                index.add(entryFor("t", [&calls, i](boost::shared_ptr<LocalMessage>) { calls.push_back(i); }));
            }
        }
    }));

    deliver(index, "t");
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kAppended + 1));
    for (int i = 0; i <= kAppended; ++i) {
        EXPECT_EQ(calls[static_cast<std::size_t>(i)], i);
    }
}

// Several threads deliver all the time while one thread adds and removes:
// nothing retired is left once the deliveries have stopped and one more
// batch of changes has run.
TEST(ClassIndexReclamationTest, ConstantDeliveriesDoNotKeepRetiredObjectsForEver) {
    ClassIndex index;
    std::atomic<int> calls{0};
    index.add(entryFor("steady", [&calls](boost::shared_ptr<LocalMessage>) { ++calls; }));
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000000 && !stop.load(); ++i) {
                deliver(index, "steady");
                deliver(index, "t");
            }
        });
    }
    // The changes begin once every reader delivers: on a machine that runs
    // one thread at a time (valgrind), they could otherwise all be over
    // before the first delivery.
    EXPECT_TRUE(busport_test::becomesTrueWithin(std::chrono::seconds(60), [&] { return calls.load() >= 3; }));
    for (int change = 0; change < 20000; ++change) {
        index.add(entryFor("t", holding(token)));
        if (change % 3 == 0) {
            index.remove(keyOf("t"));
        }
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    token.reset();
    index.remove(keyOf("t"));
    churnUntil(index, [&watch] { return watch.expired(); });
    EXPECT_TRUE(watch.expired()) << "a callable retired while the deliveries ran is still alive";
    EXPECT_LT(index.retiredCount(), ClassIndex::kRetiredBeforeAdvance);
    EXPECT_GT(calls.load(), 0);
}

// N addresses, then one-shot callbacks under fresh addresses, each removing
// its own address when it runs: the steps of each such delivery (the
// removal and what it frees) do not grow with N.
TEST(ClassIndexReclamationTest, SelfRemovingCallbackCostsTheSameWhateverTheIndexHolds) {
    constexpr int kOneShots = 200;
    double stepsPerDelivery[2] = {};
    const std::size_t sizes[2] = {1000, 10000};
    for (int run = 0; run < 2; ++run) {
        ClassIndex index;
        for (std::size_t i = 0; i < sizes[run]; ++i) {
            index.add(entryFor("address/" + std::to_string(i), holding(nullptr)));
        }
        std::size_t steps = 0;
        int ran = 0;
        for (int shot = 0; shot < kOneShots; ++shot) {
            const std::string topic = "one-shot/" + std::to_string(shot);
            index.add(entryFor(topic, [&index, &ran, topic](boost::shared_ptr<LocalMessage>) {
                ++ran;
                index.remove(keyOf(topic));
            }));
            const std::size_t before = index.stepsTaken();
            deliver(index, topic);
            steps += index.stepsTaken() - before;
            ASSERT_EQ(index.find(keyOf(topic)), nullptr);
        }
        EXPECT_EQ(ran, kOneShots);
        EXPECT_EQ(index.size(), sizes[run]);
        stepsPerDelivery[run] = static_cast<double>(steps) / kOneShots;
    }
    // A lookup and a few objects freed, against 1,000 and 10,000 classes
    // for a removal that visited the whole index.
    EXPECT_LT(stepsPerDelivery[0], 32) << "with " << sizes[0] << " addresses";
    EXPECT_LT(stepsPerDelivery[1], 32) << "with " << sizes[1] << " addresses";
    EXPECT_LT(stepsPerDelivery[1], 2 * stepsPerDelivery[0] + 4);
}

}  // namespace
