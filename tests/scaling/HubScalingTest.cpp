// How the hub's bookkeeping grows with the number of topics one sink joins
// (an adapter may register callbacks on tens of thousands), and with the
// number of sinks on one topic: measured in bytes allocated on the calling
// thread (see CountingAllocations.h), and in the steps of the hub's searches
// (HubPoint::Probe).
#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "tests/support/CountingAllocations.h"
#include "tests/support/LibraryAllocationsCounted.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"
#include "tests/support/SilentSink.h"

namespace {

using busport_test::bytesAllocatedOnThisThread;
using busport_test::makeMessage;
using busport_test::SilentSink;

std::vector<std::string> topicNames(std::size_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back("app://registry/topic/" + std::to_string(i));
    }
    return names;
}

// Bytes that subscribing one sink to every name allocates, and then
// subscribing it to every name again.
struct SubscribeCost {
    std::uint64_t first;
    std::uint64_t again;
};

SubscribeCost subscribeCost(std::size_t topics) {
    const std::vector<std::string> names = topicNames(topics);
    MessageDispatcher hub;
    SilentSink sink;
    const std::uint64_t start = bytesAllocatedOnThisThread();
    for (const std::string& name : names) {
        EXPECT_EQ(hub.subscribe(&sink, name), 0);
    }
    const std::uint64_t subscribed = bytesAllocatedOnThisThread();
    for (const std::string& name : names) {
        EXPECT_EQ(hub.subscribe(&sink, name), 0);
    }
    const SubscribeCost cost{subscribed - start, bytesAllocatedOnThisThread() - subscribed};
    hub.unsubscribe(&sink, "");
    return cost;
}

TEST(HubScalingTest, OneSinkJoiningNTopicsAllocatesInProportionToN) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    const SubscribeCost small = subscribeCost(2000);
    const SubscribeCost large = subscribeCost(8000);
    // Four times the topics: about four times the bytes. A list that grows
    // one slot at a time copies itself on every subscription, sixteen times.
    EXPECT_LT(large.first, 6 * small.first) << "2,000 topics: " << small.first << " bytes, 8,000: " << large.first;
    EXPECT_EQ(small.again, 0u);
    EXPECT_EQ(large.again, 0u);
}

// unsubscribe runs in destructors, where nothing may fail: it allocates
// nothing, whether it ends one topic or all of them, with a few topics or
// with enough for the sink's topic index.
TEST(HubScalingTest, UnsubscribeAllocatesNothing) {
    SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED();
    struct Case {
        const char* name;
        std::size_t topics;
        bool all;
    };
    for (const Case& c : {Case{"one of 3 topics", 3, false}, Case{"one of 40 topics", 40, false},
                          Case{"all of 3 topics", 3, true}, Case{"all of 40 topics", 40, true}}) {
        const std::vector<std::string> names = topicNames(c.topics);
        MessageDispatcher hub;
        SilentSink sink;
        SilentSink other;
        for (const std::string& name : names) {
            ASSERT_EQ(hub.subscribe(&sink, name), 0);
            ASSERT_EQ(hub.subscribe(&other, name), 0);
        }
        const std::string allTopics;
        const std::uint64_t start = bytesAllocatedOnThisThread();
        hub.unsubscribe(&sink, c.all ? allTopics : names.front());
        EXPECT_EQ(bytesAllocatedOnThisThread() - start, 0u) << c.name;
        hub.unsubscribe(&sink, allTopics);
        hub.unsubscribe(&other, allTopics);
    }
}

// Counts the steps of the hub's searches while it lives (one at a time).
class ProbeCount {
public:
    ProbeCount() : previous_(busport::detail::setHubTestHook(&ProbeCount::reached)) { probes().store(0); }
    ~ProbeCount() { busport::detail::setHubTestHook(previous_); }
    ProbeCount(const ProbeCount&) = delete;
    ProbeCount& operator=(const ProbeCount&) = delete;

    std::uint64_t taken() const { return probes().load(); }

private:
    static std::atomic<std::uint64_t>& probes() {
        static std::atomic<std::uint64_t> count{0};
        return count;
    }
    static void reached(busport::detail::HubPoint point, const IMessageSink* /*sink*/) {
        if (point == busport::detail::HubPoint::Probe) {
            probes().fetch_add(1, std::memory_order_relaxed);
        }
    }

    const busport::detail::HubTestHook previous_;
};

struct LeaveCase {
    const char* name;  // for the failure message
    bool hot;          // whether the shared topic becomes hot (its later subscribers in a stripe)
    bool all;          // whether the sinks leave with the empty topic, or name the shared one
};

std::ostream& operator<<(std::ostream& out, const LeaveCase& c) { return out << c.name; }

// The steps that `sinks` sinks, subscribed to one topic, take to leave it,
// in a shuffled order.
std::uint64_t leaveSteps(std::size_t sinks, const LeaveCase& c) {
    const std::string shared = "event://shared";
    busport_test::SeamHub hub;
    std::vector<SilentSink> all(sinks);
    // A hub has room for a few hot topics; with these taken, the shared
    // topic stays an ordinary one however many subscribers it has.
    std::vector<SilentSink> fillers(c.hot ? 0 : 64);
    for (int filled = 0; !c.hot && filled < 8; ++filled) {
        for (SilentSink& filler : fillers) {
            EXPECT_EQ(hub.subscribe(&filler, "event://filler/" + std::to_string(filled)), 0);
        }
    }
    for (SilentSink& sink : all) {
        EXPECT_EQ(hub.subscribe(&sink, shared), 0);
    }
    std::vector<SilentSink*> leaving;
    for (SilentSink& sink : all) {
        leaving.push_back(&sink);
    }
    std::shuffle(leaving.begin(), leaving.end(), std::mt19937(7));

    const std::string allTopics;
    const ProbeCount probes;
    for (SilentSink* sink : leaving) {
        hub.unsubscribe(sink, c.all ? allTopics : shared);
    }
    const std::uint64_t steps = probes.taken();
    for (SilentSink* sink : leaving) {
        hub.unsubscribe(sink, allTopics);
    }
    for (SilentSink& filler : fillers) {
        hub.unsubscribe(&filler, allTopics);
    }
    return steps;
}

class HubLeaveScalingTest : public ::testing::TestWithParam<LeaveCase> {};

// Each leave finds its entry by a binary search, and the list drops the
// entries of those that left in batches: ten times the sinks take about
// 10 log(100,000) / log(10,000) = 12.5 times the steps. A linear search per
// leave takes a hundred times as many.
TEST_P(HubLeaveScalingTest, SinksLeavingASharedTopicTakeStepsAlmostInProportionToTheirNumber) {
    const std::uint64_t small = leaveSteps(10000, GetParam());
    const std::uint64_t large = leaveSteps(100000, GetParam());
    EXPECT_GT(small, 0u);
    EXPECT_LT(large, 15 * small) << "10,000 sinks: " << small << " steps, 100,000: " << large;
}

INSTANTIATE_TEST_SUITE_P(Cases, HubLeaveScalingTest,
                         ::testing::Values(LeaveCase{"OrdinaryTopicNamed", false, false},
                                           LeaveCase{"OrdinaryTopicAll", false, true},
                                           LeaveCase{"HotTopicNamed", true, false},
                                           LeaveCase{"HotTopicAll", true, true}),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) { return std::string(info.param.name); });

// Topics that all have one hash under libstdc++'s std::hash<std::string> on
// a 64-bit machine: MurmurHash64A-like, with a fixed seed, over 8-byte words.
// Each word enters the state as h = (h ^ f(word)) * m, where f is a product,
// a shift-xor and a product again, all of them invertible. So for any first
// word there is a second word that brings the state to one chosen value, and
// two-word topics made so have the same hash whatever their first word.
class StdHashCollisions {
public:
    // Whether std::hash<std::string> is the hash modelled here.
    static bool apply() {
#if defined(__GLIBCXX__)
        return sizeof(std::size_t) == 8;
#else
        return false;
#endif
    }

    // The `i`th topic: 16 bytes, the first eight the digits of i.
    static std::string topic(std::uint32_t i) {
        char first[9];
        std::snprintf(first, sizeof first, "%08u", static_cast<unsigned>(i % 100000000U));
        std::uint64_t firstWord = 0;
        std::memcpy(&firstWord, first, 8);
        const std::uint64_t afterFirst = ((kSeed ^ (16 * kMul)) ^ mixed(firstWord)) * kMul;
        const std::uint64_t secondWord = unmixed(afterFirst ^ (kTarget * inverse(kMul)));
        std::string text(16, '\0');
        std::memcpy(&text[0], &firstWord, 8);
        std::memcpy(&text[8], &secondWord, 8);
        return text;
    }

private:
    static constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ULL;
    static constexpr std::uint64_t kSeed = 0xc70f6907ULL;
    static constexpr std::uint64_t kTarget = 0x0123456789abcdefULL;  // any value

    static std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47U); }  // its own inverse
    // The inverse of an odd number modulo 2^64, by Newton's iteration.
    static std::uint64_t inverse(std::uint64_t odd) {
        std::uint64_t x = odd;  // right in the lowest 3 bits
        for (int i = 0; i < 5; ++i) {
            x *= 2 - odd * x;  // doubles the bits that are right
        }
        return x;
    }
    static std::uint64_t mixed(std::uint64_t word) { return shiftMix(word * kMul) * kMul; }
    static std::uint64_t unmixed(std::uint64_t value) { return shiftMix(value * inverse(kMul)) * inverse(kMul); }
};

// Topics of the same shape that do not collide: the digits, then 8 bytes
// drawn from a fixed seed.
std::vector<std::string> ordinaryTopics(std::size_t count) {
    std::mt19937_64 draw(11);
    std::vector<std::string> topics;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = StdHashCollisions::topic(static_cast<std::uint32_t>(i));
        const std::uint64_t word = draw();
        std::memcpy(&text[8], &word, 8);
        topics.push_back(text);
    }
    return topics;
}

// The steps that the hub's searches take while two sinks join every topic,
// one message goes to each, one sink leaves them one by one and the other
// all at once.
std::uint64_t topicSteps(const std::vector<std::string>& topics) {
    busport_test::SeamHub hub;
    SilentSink one;
    SilentSink other;
    const ProbeCount probes;
    for (const std::string& topic : topics) {
        EXPECT_EQ(hub.subscribe(&one, topic), 0);
        EXPECT_EQ(hub.subscribe(&other, topic), 0);
    }
    for (const std::string& topic : topics) {
        EXPECT_EQ(hub.publish(makeMessage(topic, "Event")), 0);
    }
    for (const std::string& topic : topics) {
        hub.unsubscribe(&one, topic);
    }
    hub.unsubscribe(&other, "");
    return probes.taken();
}

// Topics from outside that collide under an unkeyed hash: a hub that used it
// would put them all in one bucket of its topic table and under one key of a
// sink's topic index, and every subscribe, publish and unsubscribe would walk
// through all of them. Under the hub's keyed hash they spread like any.
TEST(HubTopicHashTest, TopicsThatCollideUnderStdHashCostNoMoreStepsThanOthers) {
    if (!StdHashCollisions::apply()) {
        GTEST_SKIP() << "the crafted topics collide under libstdc++'s 64-bit std::hash only";
    }
    constexpr std::size_t kTopics = 2000;
    std::vector<std::string> crafted;
    for (std::uint32_t i = 0; i < kTopics; ++i) {
        crafted.push_back(StdHashCollisions::topic(i));
    }
    const std::hash<std::string> stdHash;
    for (const std::string& topic : crafted) {
        ASSERT_EQ(stdHash(topic), stdHash(crafted.front())) << "the crafted topics do not collide";
    }
    ASSERT_EQ(std::set<std::string>(crafted.begin(), crafted.end()).size(), kTopics);

    const std::uint64_t ordinary = topicSteps(ordinaryTopics(kTopics));
    const std::uint64_t colliding = topicSteps(crafted);
    EXPECT_GT(ordinary, 0u);
    EXPECT_LT(colliding, 2 * ordinary) << "ordinary topics: " << ordinary << " steps, crafted: " << colliding;
}

}  // namespace
