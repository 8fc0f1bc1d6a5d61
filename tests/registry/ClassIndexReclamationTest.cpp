// What the index frees, when, and what a change costs: a removed class's
// callables live on exactly while a delivery may still call them, a walk
// keeps its place while its class grows under it, and a callback that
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
    index.deliver(keyOf(topic), [](const MessageCallback& stored) {
        MessageCallback callable(stored);
        callable(boost::shared_ptr<LocalMessage>());
    });
}

// A callable that holds `token` and does nothing else.
MessageCallback holding(const std::shared_ptr<int>& token) {
    return [token](boost::shared_ptr<LocalMessage>) {};
}

TEST(ClassIndexReclamationTest, RemovalWithNoDeliveryRunningFreesAtOnce) {
    ClassIndex index;
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    index.add(entryFor("t", holding(token)));
    token.reset();

    index.remove(keyOf("t"));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(index.retiredCount(), 0u);
}

// A delivery on another thread stands inside a callback of the class that
// the main thread removes, and further changes follow: the removed callables
// stay until that delivery has ended, and the first change after it frees
// them.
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
    for (int change = 0; change < 4; ++change) {
        index.add(entryFor("other", holding(nullptr)));
        index.remove(keyOf("other"));
    }
    EXPECT_FALSE(watch.expired()) << "freed while a delivery could still call it";
    EXPECT_GT(index.retiredCount(), 0u);

    release.open();
    delivering.join();
    EXPECT_FALSE(watch.expired()) << "nothing has changed since";
    index.add(entryFor("other", holding(nullptr)));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(index.retiredCount(), 0u);
}

// A change made inside a callback never waits for the delivery around it:
// what it retires stays until a change after that delivery.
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
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(index.retiredCount(), 0u);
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
// change has run.
TEST(ClassIndexReclamationTest, ConstantDeliveriesDoNotKeepRetiredObjectsForEver) {
    ClassIndex index;
    std::atomic<int> calls{0};
    index.add(entryFor("steady", [&calls](boost::shared_ptr<LocalMessage>) { ++calls; }));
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
        index.add(entryFor("t", holding(nullptr)));
        if (change % 3 == 0) {
            index.remove(keyOf("t"));
        }
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    index.remove(keyOf("t"));
    EXPECT_EQ(index.retiredCount(), 0u);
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
