// A hot topic's stripes: threads take the stripes in turn; a copy of the
// stripes gathers every live subscriber with its join sequence, locks the
// joined stripes in index order, leaves those never joined alone, and keeps
// each locked until all are copied, so that a copy made while others join is
// always a prefix of the join order.
#include "platform/dispatcher/detail/HotTopic.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <gtest/gtest.h>

#include "platform/dispatcher/detail/HubProbe.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SubscriberList.h"
#include "tests/stress/StressScale.h"

class IMessageSink;

namespace {

using busport::detail::copyStripes;
using busport::detail::HotTopic;
using busport::detail::HubPoint;
using busport::detail::Listed;
using busport::detail::ShortLock;
using busport::detail::ShortLockGuard;
using busport::detail::SinkRecord;
using busport::detail::stripeOfThisThread;
using busport::detail::Subscriber;

using Copy = boost::container::small_vector<Listed, 8>;

// The copies only carry the record's address; no record is reached.
SinkRecord* recordAt(std::uintptr_t address) { return reinterpret_cast<SinkRecord*>(address); }

// Joins `stripe` as the hub does: the sequence drawn under the stripe's lock,
// so that each stripe's list stays in sequence order.
std::uint64_t join(HotTopic& topic, std::uint32_t stripe, std::uintptr_t record) {
    busport::detail::Stripe& joined = topic.stripeToJoin(stripe);
    const ShortLockGuard lock(joined.mutex);
    const std::uint64_t sequence = topic.sequence.fetch_add(1);
    joined.list.add(sequence, Subscriber{recordAt(record), 1, nullptr});
    return sequence;
}

// Whether `lock` is free: taken and given back at once if it is.
bool isFreeNow(ShortLock& lock) {
    if (lock.try_lock()) {
        lock.unlock();
        return true;
    }
    return false;
}

TEST(HotTopicTest, ThreadsTakeTheStripesInTurn) {
    std::set<std::uint32_t> taken;
    for (std::uint32_t i = 0; i < HotTopic::kStripes; ++i) {
        std::uint32_t first = 0;
        std::uint32_t again = 0;
        // One thread after another, each new to the stripes.
        std::thread([&] {
            first = stripeOfThisThread();
            again = stripeOfThisThread();
        }).join();
        EXPECT_LT(first, HotTopic::kStripes);
        EXPECT_EQ(again, first);
        taken.insert(first);
    }
    EXPECT_EQ(taken.size(), HotTopic::kStripes);
}

TEST(HotTopicTest, CopyGathersTheLiveSubscribersOfEveryStripe) {
    auto topic = std::make_unique<HotTopic>(42);
    std::vector<std::uint64_t> live;
    // Stripes 0, 3 and the last; the others stay empty.
    for (const std::uint32_t stripe : {3U, 0U, HotTopic::kStripes - 1, 3U, 0U}) {
        live.push_back(join(*topic, stripe, 0x100 + live.size()));
    }
    const std::uint64_t gone = join(*topic, 3, 0x999);
    {
        const ShortLockGuard lock(topic->stripes[3].mutex);
        topic->stripes[3].list.remove(gone);
    }

    Copy copy;
    copyStripes(*topic, copy);
    std::vector<std::uint64_t> copied;
    for (const Listed& listed : copy) {
        copied.push_back(listed.sequence);
        EXPECT_EQ(listed.subscriber.record, recordAt(static_cast<std::uintptr_t>(0x100 + listed.sequence)));
    }
    std::sort(copied.begin(), copied.end());
    EXPECT_EQ(copied, live);
    for (auto& stripe : topic->stripes) {
        EXPECT_TRUE(isFreeNow(stripe.mutex)) << "a stripe stayed locked after the copy";
    }
}

// Seen by the hook below: the topic being copied, the stripes joined in it
// in index order, and how many of them were copied so far. The hook runs on
// the copying thread only.
HotTopic* observedTopic = nullptr;
std::vector<std::uint32_t> joinedStripes;
std::uint32_t stripesCopied = 0;
bool lockedOutOfOrder = false;

void checkLocksHeld(HubPoint point, const IMessageSink* /*sink*/) {
    if (point != HubPoint::StripeCopied) {
        return;
    }
    ++stripesCopied;
    for (std::uint32_t index = 0; index < HotTopic::kStripes; ++index) {
        const auto at = std::find(joinedStripes.begin(), joinedStripes.end(), index);
        const bool copiedAlready =
            at != joinedStripes.end() && static_cast<std::uint32_t>(at - joinedStripes.begin()) < stripesCopied;
        // Those copied so far stay locked; the next ones are not taken yet,
        // and those never joined not at all.
        if (isFreeNow(observedTopic->stripes[index].mutex) == copiedAlready) {
            lockedOutOfOrder = true;
        }
    }
}

TEST(HotTopicTest, CopyLocksTheJoinedStripesInOrderAndHoldsThemUntilDone) {
    auto topic = std::make_unique<HotTopic>(7);
    joinedStripes = {2, 5, HotTopic::kStripes - 1};
    // Joined out of index order; stripe 5's only subscriber has left again,
    // and the stripe is copied all the same.
    join(*topic, joinedStripes[2], 0x100);
    const std::uint64_t gone = join(*topic, joinedStripes[1], 0x101);
    join(*topic, joinedStripes[0], 0x102);
    {
        const ShortLockGuard lock(topic->stripes[5].mutex);
        topic->stripes[5].list.remove(gone);
    }
    observedTopic = topic.get();
    stripesCopied = 0;
    lockedOutOfOrder = false;
    const auto previous = busport::detail::installedTestHook.exchange(&checkLocksHeld);
    Copy copy;
    copyStripes(*topic, copy);
    busport::detail::installedTestHook.store(previous);
    EXPECT_EQ(stripesCopied, joinedStripes.size());
    EXPECT_FALSE(lockedOutOfOrder);
    EXPECT_EQ(copy.size(), 2U);
    for (auto& stripe : topic->stripes) {
        EXPECT_TRUE(isFreeNow(stripe.mutex)) << "a stripe stayed locked after the copy";
    }
}

// Threads join stripes of their own while another copies again and again:
// every copy holds the sequences 0 .. n-1 without a gap. (A copy that let go
// of a stripe before it had copied the rest could miss an earlier joiner of
// that stripe and have a later one of a stripe further on.)
TEST(HotTopicTest, CopyMadeWhileOthersJoinIsAPrefixOfTheJoinOrder) {
    constexpr std::uint32_t kJoiners = 3;
    const int joins = busport_test::scaledIterations(3000);
    auto topic = std::make_unique<HotTopic>(9);
    std::atomic<std::uint32_t> finished{0};
    std::vector<std::thread> joiners;
    for (std::uint32_t t = 0; t < kJoiners; ++t) {
        joiners.emplace_back([&, t] {
            for (int i = 0; i < joins; ++i) {
                // Alternating between a low and a high stripe, so that
                // consecutive sequences land before and behind one another.
                const std::uint32_t stripe = (i % 2 == 0) ? t : HotTopic::kStripes - 1 - t;
                join(*topic, stripe, 0x1000 + t);
            }
            finished.fetch_add(1);
        });
    }
    int gaps = 0;
    int copies = 0;
    for (bool last = false; !last; ++copies) {
        last = finished.load() == kJoiners;
        Copy copy;
        copyStripes(*topic, copy);
        std::vector<std::uint64_t> sequences;
        for (const Listed& listed : copy) {
            sequences.push_back(listed.sequence);
        }
        std::sort(sequences.begin(), sequences.end());
        for (std::size_t i = 0; i < sequences.size(); ++i) {
            gaps += sequences[i] != i ? 1 : 0;
        }
        if (last) {
            EXPECT_EQ(sequences.size(), static_cast<std::size_t>(kJoiners) * static_cast<std::size_t>(joins));
        }
    }
    for (std::thread& joiner : joiners) {
        joiner.join();
    }
    EXPECT_EQ(gaps, 0) << "in " << copies << " copies";
}

}  // namespace
