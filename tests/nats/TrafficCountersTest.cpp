// TrafficCounters: what threads count is all in the sums, whether each
// thread owns a slot or, past kOwnedSlots threads, shares one; and
// the counters of one dispatcher are not another's.
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/detail/TrafficCounters.h"

namespace {

using busport::detail::TrafficCounters;

TEST(TrafficCountersTest, SumsWhatEveryThreadCountedWhenThreadsShareSlots) {
    constexpr std::size_t kThreads = TrafficCounters::kSlots * 2 + 3;
    constexpr std::uint64_t kAdds = 2000;
    TrafficCounters counters;
    TrafficCounters other;
    // Started all at once, so that the threads live together and those past
    // kOwnedSlots really share a slot with a running one, while the owners
    // count too.
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&counters] {
            for (std::uint64_t i = 0; i < kAdds; ++i) {
                counters.add(TrafficCounters::Published, 1, TrafficCounters::BytesOut, 10);
                counters.add(TrafficCounters::Received, 2);
            }
        });
    }
    other.add(TrafficCounters::Published, 5);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(counters.sum(TrafficCounters::Published), kThreads * kAdds);
    EXPECT_EQ(counters.sum(TrafficCounters::BytesOut), kThreads * kAdds * 10);
    EXPECT_EQ(counters.sum(TrafficCounters::Received), kThreads * kAdds * 2);
    EXPECT_EQ(counters.sum(TrafficCounters::PublishRefused), 0U);
    EXPECT_EQ(counters.sum(TrafficCounters::BytesIn), 0U);
    EXPECT_EQ(other.sum(TrafficCounters::Published), 5U);
}

}  // namespace
