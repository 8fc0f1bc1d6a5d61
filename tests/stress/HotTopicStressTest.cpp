// A sink that leaves a hot topic and joins it again from another thread while
// a publish gathers the topic's subscribers: the publish must reach it once
// at most. A hot topic keeps its later subscribers in per-thread stripes, so
// the sink moves from one stripe to another; two threads whose stripes lie
// half the stripes apart take turns moving it, and the stripes in between
// hold many other subscribers, so that a publish spends a while between the
// two.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SilentSink.h"

namespace {

using busport_test::makeMessage;
using busport_test::scaledIterations;
using busport_test::SilentSink;

const std::string kHot = "event://hot";

// Counts its deliveries; only the publishing thread delivers.
class CountingSink : public IMessageSink {
public:
    CountingSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override { ++deliveries; }
    int deliveries = 0;
};

TEST(HotTopicStressTest, ASinkMovingBetweenStripesDuringAPublishGetsTheMessageOnceAtMost) {
    constexpr int kThreads = 16;                       // one stripe each
    constexpr std::size_t kJoinedBeforeHot = 64;       // makes the topic hot
    constexpr std::size_t kSubscribersPerThread = 16;  // what a publish copies per stripe
    MessageDispatcher hub;
    std::vector<std::unique_ptr<SilentSink>> quiet;
    for (std::size_t i = 0; i < kJoinedBeforeHot + kThreads * kSubscribersPerThread; ++i) {
        quiet.push_back(std::make_unique<SilentSink>());
    }
    std::size_t next = 0;
    for (; next < kJoinedBeforeHot; ++next) {
        ASSERT_EQ(hub.subscribe(quiet[next].get(), kHot), 0);
    }

    CountingSink moving;
    std::atomic<bool> done{false};
    std::atomic<int> turn{0};  // which of the two movers moves the sink next
    std::atomic<int> moves{0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto mover = [&](int me, bool joinsFirst) {
        bool joined = false;
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            if (turn.load() != me) {
                std::this_thread::yield();
                continue;
            }
            if (joined || !joinsFirst) {
                hub.unsubscribe(&moving, kHot);
            }
            joined = true;
            EXPECT_EQ(hub.subscribe(&moving, kHot), 0);
            ++moves;
            turn.store(1 - me);
        }
    };

    // Threads take stripes in the order in which they first join a hot
    // topic, so the threads started one after another here take 16
    // consecutive stripes, and threads 0 and 8 lie half of them apart
    // whichever stripe the first one got.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        std::atomic<bool> joined{false};
        threads.emplace_back([&, t, first = next] {
            for (std::size_t i = 0; i < kSubscribersPerThread; ++i) {
                EXPECT_EQ(hub.subscribe(quiet[first + i].get(), kHot), 0);
            }
            joined = true;
            if (t == 0) {
                mover(0, true);
            } else if (t == kThreads / 2) {
                mover(1, false);
            }
        });
        next += kSubscribersPerThread;
        while (!joined.load()) {
            std::this_thread::yield();
        }
    }

    const int publishes = scaledIterations(1000000);
    int published = 0;
    int twice = 0;
    for (; published < publishes && std::chrono::steady_clock::now() < deadline; ++published) {
        const int before = moving.deliveries;
        hub.publish(makeMessage(kHot, "Event"));
        twice += moving.deliveries - before > 1 ? 1 : 0;
    }
    done = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(twice, 0) << "publishes that reached the moving sink twice, of " << published;
    EXPECT_GT(moves.load(), 1);
    hub.unsubscribe(&moving, "");
    for (const std::unique_ptr<SilentSink>& sink : quiet) {
        hub.unsubscribe(sink.get(), "");
    }
}

}  // namespace
