// Publishes to a hot topic racing with subscribes. A hot topic keeps its
// later subscribers in per-thread stripes, which a publish gathers one after
// another; the stripes between the two that matter hold many other
// subscribers, so that a publish spends a while between the two.
//
// A sink that leaves a hot topic and joins it again from another thread
// while a publish gathers the topic's subscribers: the publish must reach it
// once at most. Two threads whose stripes lie half the stripes apart take
// turns moving it.
//
// Two sinks that join one after the other, from threads with the first and
// the last stripe: a publish that reaches the later one reaches the earlier
// one too.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"
#include "tests/support/SilentSink.h"
#include "tests/support/TaskThread.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using busport_test::makeMessage;
using busport_test::scaledIterations;
using busport_test::SilentSink;
using busport_test::TaskThread;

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
    // The run ends after its count of publishes; the deadline only bounds a
    // machine too slow for them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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

    const int publishes = scaledIterations(20000);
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

// Keeps the calling thread, and the threads it starts meanwhile, on two
// CPUs, where a publisher and the subscribers interleave most often; puts
// the thread back where it was at the end. Elsewhere than on Linux, or with
// fewer CPUs, it changes nothing.
class OnTwoCpus {
public:
    OnTwoCpus() {
#if defined(__linux__)
        if (pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_) != 0 || CPU_COUNT(&saved_) < 2) {
            return;
        }
        cpu_set_t two;
        CPU_ZERO(&two);
        int taken = 0;
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        pinned_ = pthread_setaffinity_np(pthread_self(), sizeof(two), &two) == 0;
#endif
    }
    ~OnTwoCpus() {
#if defined(__linux__)
        if (pinned_) {
            pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_);
        }
#endif
    }
    OnTwoCpus(const OnTwoCpus&) = delete;
    OnTwoCpus& operator=(const OnTwoCpus&) = delete;

private:
#if defined(__linux__)
    cpu_set_t saved_{};
    bool pinned_ = false;
#endif
};

// Notes the first publish that reaches it (only the publishing thread
// delivers, and it says which publish runs).
class FirstPublishSink : public IMessageSink {
public:
    explicit FirstPublishSink(const std::atomic<long>& current) : current_(current) { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override {
        if (first.load() < 0) {
            first.store(current_.load());
        }
    }
    std::atomic<long> first{-1};

private:
    const std::atomic<long>& current_;
};

TEST(HotTopicStressTest, APublishThatReachesALaterSubscriberReachesAllEarlierOnes) {
    constexpr std::size_t kJoinedBeforeHot = 64;        // makes the topic hot
    constexpr std::size_t kSubscribersPerStripe = 128;  // what a publish copies per stripe between
    const OnTwoCpus pinned;
    busport_test::SeamHub hub;
    std::vector<std::unique_ptr<SilentSink>> quiet;
    const auto subscribeQuiet = [&] {
        quiet.push_back(std::make_unique<SilentSink>());
        EXPECT_EQ(hub.subscribe(quiet.back().get(), kHot), 0);
    };
    for (std::size_t i = 0; i < kJoinedBeforeHot; ++i) {
        subscribeQuiet();
    }
    // One thread per stripe: threads take stripes in turn, so these take all
    // of them. The earlier sink joins from the thread of the first stripe,
    // the later one from that of the last; those between are busy.
    std::vector<std::unique_ptr<TaskThread>> threads;
    std::vector<std::uint32_t> stripes;
    for (std::uint32_t t = 0; t < busport::detail::kHubStripes; ++t) {
        threads.push_back(std::make_unique<TaskThread>());
        stripes.push_back(0);
        threads.back()->run([&stripes, t] { stripes[t] = busport::detail::hubStripeOfThisThread(); });
    }
    const std::size_t earliest =
        static_cast<std::size_t>(std::min_element(stripes.begin(), stripes.end()) - stripes.begin());
    const std::size_t latest =
        static_cast<std::size_t>(std::max_element(stripes.begin(), stripes.end()) - stripes.begin());
    ASSERT_NE(earliest, latest);
    for (std::size_t t = 0; t < threads.size(); ++t) {
        if (t != earliest && t != latest) {
            threads[t]->run([&] {
                for (std::size_t i = 0; i < kSubscribersPerStripe; ++i) {
                    subscribeQuiet();
                }
            });
        }
    }

    std::atomic<long> current{-1};
    std::atomic<long> published{0};
    std::atomic<bool> done{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto inTime = [&deadline] { return std::chrono::steady_clock::now() < deadline; };
    std::thread publisher([&] {
        for (long n = 0; !done.load() && n < 100000000L && inTime(); ++n) {
            current.store(n);
            hub.publish(makeMessage(kHot, "Event"));
            published.store(n + 1);
        }
    });

    FirstPublishSink earlier(current);
    FirstPublishSink later(current);
    const int rounds = scaledIterations(2000);
    int round = 0;
    int missed = 0;
    for (; round < rounds && inTime(); ++round) {
        // The later subscribe begins as soon as the earlier returned, while
        // a publish may still be between their stripes.
        std::atomic<bool> earlierJoined{false};
        threads[latest]->start([&] {
            while (!earlierJoined.load() && inTime()) {
                std::this_thread::yield();
            }
            EXPECT_EQ(hub.subscribe(&later, kHot), 0);
        });
        threads[earliest]->run([&] {
            EXPECT_EQ(hub.subscribe(&earlier, kHot), 0);
            earlierJoined.store(true);
        });
        ASSERT_TRUE(threads[latest]->finishesWithin(std::chrono::seconds(20)));
        // Two publishes begun after both joined have reached both.
        const long after = published.load() + 2;
        while (published.load() <= after && inTime()) {
            std::this_thread::yield();
        }
        const long earlierFirst = earlier.first.load();
        const long laterFirst = later.first.load();
        missed += laterFirst >= 0 && (earlierFirst < 0 || earlierFirst > laterFirst) ? 1 : 0;
        // Once these return, nothing delivers to the two any more.
        hub.unsubscribe(&earlier, "");
        hub.unsubscribe(&later, "");
        earlier.first.store(-1);
        later.first.store(-1);
    }
    done = true;
    publisher.join();
    EXPECT_EQ(missed, 0) << "rounds in which a publish reached the later sink and not the earlier, of " << round;
    EXPECT_GT(round, 0);
    for (const std::unique_ptr<SilentSink>& sink : quiet) {
        hub.unsubscribe(sink.get(), "");
    }
}

}  // namespace
