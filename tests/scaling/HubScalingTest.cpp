// How the hub's bookkeeping grows with the number of topics one sink joins
// (an adapter may register callbacks on tens of thousands): measured in
// bytes allocated on the calling thread (see CountingAllocations.h).
#include "busport/interfaces/MessageDispatcher.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "tests/support/CountingAllocations.h"
#include "tests/support/SilentSink.h"

namespace {

using busport_test::bytesAllocatedOnThisThread;
using busport_test::SilentSink;

// A program's own operator new reaches the allocations of the libraries it
// links where symbols are resolved process-wide (ELF); a Windows DLL keeps
// the operator new it was linked with, so the hub's bytes are not seen there.
#if defined(_WIN32)
#define SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED() \
    GTEST_SKIP() << "the hub's allocations inside its DLL are not counted on Windows"
#else
#define SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED() static_cast<void>(0)
#endif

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

}  // namespace
