// What the built-in hub keeps of a burst once it is over: sinks that all
// left give back the memory of their records, of the live tables and of the
// topic maps, also with publishes running meanwhile, but never while a
// publish that may still reach a record runs; and requests after the burst
// still allocate nothing in the hub. Counted in live heap bytes and in calls
// of operator new over the whole process (see LiveHeapBytes.h), not timed.
#include "busport/interfaces/MessageDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/request/RequestTopics.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/LibraryAllocationsCounted.h"
#include "tests/support/LiveHeapBytes.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"

namespace {

using busport_test::allocationsMade;
using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::liveHeapBytes;
using busport_test::makeMessage;

// What the hub may keep after any burst, however large: for each of its
// shards a few free records, a few spare topic entries, and a small live
// table and table of buckets. About 0.6 MB on 64-bit Linux, where a burst of
// 100,000 sinks on as many topics takes some 40 MB.
constexpr std::int64_t kKeptAtMost = std::int64_t{2} * 1024 * 1024;

// Generous: CI may be a loaded machine.
constexpr std::chrono::seconds kPromptly(20);

// A sink that counts its deliveries and makes no call on the process-wide
// dispatcher.
class CountingSink : public IMessageSink {
public:
    CountingSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override {
        deliveries.fetch_add(1, std::memory_order_relaxed);
    }

    std::atomic<long> deliveries{0};
};

// Sinks each on a topic of its own, made before anything is measured.
struct Burst {
    explicit Burst(std::size_t count) : sinks(count) {
        topics.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            topics.push_back(std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "burst/" + std::to_string(i) +
                             "/0123456789abcdef");
        }
    }

    void subscribeAll(MessageDispatcher& hub) {
        std::size_t refused = 0;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (hub.subscribe(&sinks[i], topics[i]) != 0) {
                ++refused;
            }
        }
        EXPECT_EQ(refused, 0u);
    }

    // Every sink whose index is not a multiple of `keptEvery` (0: none kept).
    void unsubscribe(MessageDispatcher& hub, std::size_t keptEvery = 0) {
        const std::string allTopics;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            if (keptEvery == 0 || i % keptEvery != 0) {
                hub.unsubscribe(&sinks[i], allTopics);
            }
        }
    }

    long deliveries() const {
        long total = 0;
        for (const CountingSink& sink : sinks) {
            total += sink.deliveries.load();
        }
        return total;
    }

    std::vector<std::string> topics;
    std::vector<CountingSink> sinks;
};

TEST(HubMemoryTest, ABurstOfSinksThatLeftGivesItsMemoryBackWhilePublishesRun) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    constexpr std::size_t kSinks = 100000;
    constexpr std::size_t kKeptEvery = 100;
    constexpr long kMostPublishes = 20000000;
    Burst burst(kSinks);
    MessageDispatcher hub;
    const std::int64_t before = liveHeapBytes();
    burst.subscribeAll(hub);
    const std::int64_t peak = liveHeapBytes();

    // Publishes to the burst's topics, on another thread, while the sinks
    // leave: from before the first leaves until after the last.
    std::atomic<bool> stop{false};
    Gate delivering;
    std::thread publisher([&] {
        for (long i = 0; i < kMostPublishes && !stop.load(); ++i) {
            hub.publish(makeMessage(burst.topics[static_cast<std::size_t>(i * 7919) % kSinks], "Tick"));
            if (i == 1000) {
                delivering.open();
            }
        }
        delivering.open();
    });
    EXPECT_TRUE(delivering.opensWithin(kPromptly));
    // One sink in a hundred stays: the live tables and topic maps shrink
    // around it.
    burst.unsubscribe(hub, kKeptEvery);
    stop = true;
    publisher.join();
    EXPECT_GT(burst.deliveries(), 0) << "the publishes reached no sink";

    // Those that stayed are found, and reached, as before.
    std::size_t missed = 0;
    for (std::size_t i = 0; i < kSinks; i += kKeptEvery) {
        const long had = burst.sinks[i].deliveries.load();
        hub.publish(makeMessage(burst.topics[i], "Tick"));
        if (burst.sinks[i].deliveries.load() != had + 1) {
            ++missed;
        }
    }
    EXPECT_EQ(missed, 0u) << "of " << kSinks / kKeptEvery << " sinks that stayed";
    for (std::size_t i = 0; i < kSinks; i += kKeptEvery) {
        hub.unsubscribe(&burst.sinks[i], "");
    }

    const std::int64_t after = liveHeapBytes();
    EXPECT_GT(peak - before, 16 * kKeptAtMost) << "the burst is too small to tell";
    EXPECT_LT(after - before, kKeptAtMost)
        << "before the burst: " << before << " bytes, at its peak: " << peak << ", after it: " << after;
}

TEST(HubMemoryTest, APublishHoldingAStaleCopyKeepsTheRecordsUntilItEnds) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    constexpr std::size_t kSinks = 50000;
    // A record holds at least a mutex and a condition variable.
    constexpr std::int64_t kLeastRecordBytes = sizeof(std::mutex) + sizeof(std::condition_variable);
    const std::string heldTopic = "event://held";
    Burst burst(kSinks);
    CountingSink named[8];
    busport_test::SeamHub hub;
    const std::int64_t before = liveHeapBytes();
    for (CountingSink& sink : named) {
        ASSERT_EQ(hub.subscribe(&sink, heldTopic), 0);
    }

    // The publish has copied the topic's subscribers and stops before it
    // counts itself into the first of them.
    HubPause pause;
    pause.hold("publisher", HubPoint::BeforeCountingIn, &named[0]);
    Gate published;
    std::thread publisher([&] {
        HubPause::nameThisThread("publisher");
        hub.publish(makeMessage(heldTopic, "Tick"));
        published.open();
    });
    pause.waitUntilReached("publisher", HubPoint::BeforeCountingIn);

    // The sinks it names leave, and a burst comes and goes: none of the
    // records freed meanwhile may go while the publish can still reach them.
    for (CountingSink& sink : named) {
        hub.unsubscribe(&sink, "");
    }
    burst.subscribeAll(hub);
    burst.unsubscribe(hub);
    const std::int64_t held = liveHeapBytes();
    EXPECT_GT(held - before, static_cast<std::int64_t>(kSinks) * kLeastRecordBytes);

    // Run under ASan, a record given back too early is a use after free here.
    pause.release("publisher", HubPoint::BeforeCountingIn);
    if (!published.opensWithin(kPromptly)) {
        // It went on with memory that was given back, and is stuck there.
        ADD_FAILURE() << "the publish did not end";
        std::abort();
    }
    publisher.join();
    for (const CountingSink& sink : named) {
        EXPECT_EQ(sink.deliveries.load(), 0) << "a sink that left before the delivery began";
    }

    // Once the publish is over, a second burst gives back what the first
    // kept, and keeps nothing of its own.
    burst.subscribeAll(hub);
    burst.unsubscribe(hub);
    const std::int64_t after = liveHeapBytes();
    EXPECT_LT(after - before, kKeptAtMost) << "before the bursts: " << before << " bytes, while the publish held "
                                           << "its copy: " << held << ", after both: " << after;
}

// An adapter registered on a great many topics, then destroyed: its record
// waits in the free list for the next sink, without the room for its topics.
TEST(HubMemoryTest, ASinkThatLeftManyTopicsGivesBackTheirMemory) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    constexpr std::size_t kTopics = 100000;
    const Burst names(kTopics);
    CountingSink sink;
    MessageDispatcher hub;
    const std::int64_t before = liveHeapBytes();
    std::size_t refused = 0;
    for (const std::string& topic : names.topics) {
        if (hub.subscribe(&sink, topic) != 0) {
            ++refused;
        }
    }
    EXPECT_EQ(refused, 0u);
    const std::int64_t peak = liveHeapBytes();
    hub.unsubscribe(&sink, "");
    const std::int64_t after = liveHeapBytes();
    EXPECT_GT(peak - before, 8 * kKeptAtMost) << "too few topics to tell";
    EXPECT_LT(after - before, kKeptAtMost)
        << "before: " << before << " bytes, subscribed: " << peak << ", after: " << after;
}

// Requests after a burst: each a handler that joins the agent event topic and
// its reply topic, gets its reply, and leaves. The hub reuses what it kept.
TEST(HubMemoryTest, RequestsAfterABurstAllocateNothingInTheHub) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    constexpr std::size_t kInFlight = 8;
    constexpr int kRounds = 200;
    const std::string agentTopic = RequestTopics::AGENT_EVENT_TOPIC;
    Burst burst(20000);
    CountingSink handlers[kInFlight];
    std::vector<std::string> replyTopics;
    std::vector<boost::shared_ptr<LocalMessage>> replies;
    for (std::size_t k = 0; k < kInFlight; ++k) {
        replyTopics.push_back(std::string(RequestTopics::REPLY_TOPIC_PREFIX) + "reply/" + std::to_string(k) +
                              "/0123456789abcdef");
        replies.push_back(makeMessage(replyTopics.back(), "Reply"));
    }
    MessageDispatcher hub;
    burst.subscribeAll(hub);
    burst.unsubscribe(hub);

    const std::string allTopics;
    const auto requests = [&](int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t k = 0; k < kInFlight; ++k) {
                hub.subscribe(&handlers[k], agentTopic);
                hub.subscribe(&handlers[k], replyTopics[k]);
            }
            for (const boost::shared_ptr<LocalMessage>& reply : replies) {
                hub.publish(reply);
            }
            for (CountingSink& handler : handlers) {
                hub.unsubscribe(&handler, allTopics);
            }
        }
    };
    requests(2);  // the first new topics after the burst make the maps' buckets again
    const std::uint64_t made = allocationsMade();
    requests(kRounds);
    EXPECT_EQ(allocationsMade() - made, 0u);
    for (const CountingSink& handler : handlers) {
        EXPECT_EQ(handler.deliveries.load(), kRounds + 2);
    }
}

}  // namespace
