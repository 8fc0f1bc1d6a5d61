// The gate that remote deliveries pass: no pass once it closes, and closing
// returns only after every pass given out is back.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/detail/DeliveryGate.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport::detail::DeliveryGate;

TEST(DeliveryGateTest, PassesWhileOpenAndNoneAfterClosing) {
    DeliveryGate gate;
    {
        const DeliveryGate::Pass pass(gate);
        EXPECT_TRUE(pass);
    }
    gate.closeAndDrain();  // nothing in flight: returns at once
    EXPECT_FALSE(gate.isOpen());
    const DeliveryGate::Pass late(gate);
    EXPECT_FALSE(late);
    gate.closeAndDrain();  // a second close, with a refused pass gone by
}

TEST(DeliveryGateTest, ClosingWaitsForTheDeliveryInFlight) {
    DeliveryGate gate;
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    std::thread delivery([&] {
        const DeliveryGate::Pass pass(gate);
        ASSERT_TRUE(pass);
        entered.store(true);
        // Runs on until the closing has begun, so that a close that did not
        // wait would return before `finished` is set.
        busport_test::becomesTrueWithin(std::chrono::seconds(20), [&] { return !gate.isOpen(); });
        finished.store(true);
    });
    ASSERT_TRUE(busport_test::becomesTrueWithin(std::chrono::seconds(20), [&] { return entered.load(); }));
    gate.closeAndDrain();
    EXPECT_TRUE(finished.load());
    delivery.join();
}

TEST(DeliveryGateTest, AfterClosingNoDeliveryRunsWhateverManyThreadsTry) {
    DeliveryGate gate;
    std::atomic<int> inside{0};
    std::atomic<int> passed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200000; ++i) {
                const DeliveryGate::Pass pass(gate);
                if (!pass) {
                    return;
                }
                inside.fetch_add(1);
                passed.fetch_add(1);
                inside.fetch_sub(1);
            }
        });
    }
    ASSERT_TRUE(busport_test::becomesTrueWithin(std::chrono::seconds(20), [&] { return passed.load() > 1000; }));
    gate.closeAndDrain();
    EXPECT_EQ(inside.load(), 0);
    const int passedAtClose = passed.load();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(passed.load(), passedAtClose);
}

}  // namespace
