// A sink shard's pool of records: a record given back serves the next sink
// under a new generation, the oldest free record first; a record that has
// served its last generation is never handed out again; the free records
// beyond the few kept are deleted only once no publish that could reach them
// still runs; a retired record is made free only when nobody counts on it.
#include "platform/dispatcher/detail/SinkShard.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/detail/EpochDomain.h"
#include "platform/dispatcher/detail/ShortLock.h"
#include "platform/dispatcher/detail/SinkRecord.h"

class IMessageSink;

namespace {

using busport::detail::DeletedRecords;
using busport::detail::EpochDomain;
using busport::detail::ShortLockGuard;
using busport::detail::SinkRecord;
using busport::detail::SinkShard;

IMessageSink* sinkAt(std::uintptr_t address) { return reinterpret_cast<IMessageSink*>(address); }

std::uint32_t generationOf(const SinkRecord& record) { return record.serving.load() >> 1U; }
bool isLive(const SinkRecord& record) { return (record.serving.load() & SinkRecord::kLive) != 0; }

class SinkShardTest : public ::testing::Test {
protected:
    SinkShardTest() { shard_.epoch = &epoch_; }

    SinkRecord& take(IMessageSink* sink) {
        const ShortLockGuard lock(shard_.mutex);
        return shard_.take(sink);
    }
    void giveBack(SinkRecord& record) {
        const ShortLockGuard lock(shard_.mutex);
        shard_.giveBack(record);
    }
    // Reclaims, and deletes what was reclaimed once the lock is given back.
    void reclaim() {
        DeletedRecords deleted;
        const ShortLockGuard lock(shard_.mutex);
        shard_.reclaim(deleted);
    }
    std::size_t freeCount() {
        const ShortLockGuard lock(shard_.mutex);
        return shard_.freeCount;
    }
    // Whether `record` is on the free list.
    bool isFree(const SinkRecord& record) {
        const ShortLockGuard lock(shard_.mutex);
        for (const SinkRecord* free = shard_.free; free != nullptr; free = free->nextFree) {
            if (free == &record) {
                return true;
            }
        }
        return false;
    }

    // Before the shard, which refers to it.
    EpochDomain epoch_;
    SinkShard shard_;
};

TEST_F(SinkShardTest, TakenRecordIsLiveForItsSinkInAFreshGeneration) {
    SinkRecord& record = take(sinkAt(0x1000));
    EXPECT_EQ(record.sink, sinkAt(0x1000));
    EXPECT_EQ(&record.shard, &shard_);
    EXPECT_TRUE(isLive(record));
    EXPECT_EQ(generationOf(record), 1U);
    giveBack(record);
}

// A publisher holding the serving word of an earlier generation must find
// the record serving another value, whichever sink it serves now.
TEST_F(SinkShardTest, GivenBackRecordServesTheNextSinkUnderANewGeneration) {
    SinkRecord& first = take(sinkAt(0x1000));
    const std::uint32_t servedFirst = first.serving.load();
    giveBack(first);
    EXPECT_FALSE(isLive(first));
    EXPECT_EQ(first.sink, nullptr);
    EXPECT_EQ(freeCount(), 1U);

    SinkRecord& second = take(sinkAt(0x1000));  // the same address: a new sink all the same
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(freeCount(), 0U);
    EXPECT_TRUE(isLive(second));
    EXPECT_EQ(generationOf(second), generationOf(first));
    EXPECT_NE(second.serving.load(), servedFirst);
    EXPECT_EQ(generationOf(second), (servedFirst >> 1U) + 1);
    giveBack(second);
}

TEST_F(SinkShardTest, FreeRecordsServeAgainOldestFirst) {
    SinkRecord& a = take(sinkAt(0x1000));
    SinkRecord& b = take(sinkAt(0x2000));
    SinkRecord& c = take(sinkAt(0x3000));
    giveBack(b);
    giveBack(c);
    giveBack(a);
    EXPECT_EQ(&take(sinkAt(0x4000)), &b);
    EXPECT_EQ(&take(sinkAt(0x5000)), &c);
    EXPECT_EQ(&take(sinkAt(0x6000)), &a);
    giveBack(a);
    giveBack(b);
    giveBack(c);
}

// Were the spent record handed out again its count would come round to a
// value that a stalled publisher may still hold.
TEST_F(SinkShardTest, SpentRecordIsNeverHandedOutAgainAndIsReclaimed) {
    SinkRecord& spent = take(sinkAt(0x1000));
    // As if it had served that many sinks.
    spent.serving.store((SinkRecord::kLastGeneration << 1U) | SinkRecord::kLive);
    giveBack(spent);
    EXPECT_TRUE(isFree(spent));

    SinkRecord& next = take(sinkAt(0x2000));
    EXPECT_NE(&next, &spent);
    EXPECT_TRUE(isFree(spent));  // still waiting at the head of the list
    EXPECT_EQ(generationOf(next), 1U);

    // No publish runs: the spent record is past every reader at once, and
    // goes although fewer records are free than the shard keeps.
    reclaim();
    EXPECT_EQ(freeCount(), 0U);
    giveBack(next);
}

// Beyond the few records kept, the free ones are deleted, but only once no
// publish that could have copied a list naming them still runs.
TEST_F(SinkShardTest, FreeRecordsBeyondTheKeptOnesWaitForRunningPublishes) {
    constexpr std::size_t kRecords = 30;
    std::vector<SinkRecord*> records;
    for (std::size_t i = 0; i < kRecords; ++i) {
        records.push_back(&take(sinkAt(0x1000 + 64 * i)));
    }
    {
        // A publish that began before they were given back.
        const EpochDomain::Section publishing(epoch_);
        for (SinkRecord* record : records) {
            giveBack(*record);
        }
        reclaim();
        EXPECT_EQ(freeCount(), kRecords);
    }
    reclaim();
    const std::size_t kept = freeCount();
    EXPECT_GT(kept, 0U);
    EXPECT_LT(kept, kRecords);
    // The kept ones serve the next sinks: no new record is made for them.
    std::vector<SinkRecord*> again;
    for (std::size_t i = 0; i < kept; ++i) {
        again.push_back(&take(sinkAt(0x9000 + 64 * i)));
        EXPECT_NE(std::find(records.begin(), records.end(), again.back()), records.end());
    }
    EXPECT_EQ(freeCount(), 0U);
    for (SinkRecord* record : again) {
        giveBack(*record);
    }
}

// A retired record becomes free only when no unsubscriber counts on it and
// no delivery to it can still run (or an unsubscriber has waited them out).
struct IdleCase {
    const char* name;
    int unsubscribers;  // unsubscribe calls counting on the record
    int inFlight;       // deliveries counted into it
    bool drainedOut;    // whether an unsubscriber has waited them out
    bool madeFree;      // what forgetIfIdle should do
};

std::ostream& operator<<(std::ostream& out, const IdleCase& c) { return out << c.name; }

class SinkShardIdleTest : public SinkShardTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(SinkShardIdleTest, RetiredRecordIsMadeFreeOnlyWhenIdle) {
    const IdleCase& c = GetParam();
    IMessageSink* const sink = sinkAt(0x1000);
    SinkRecord& record = take(sink);
    {
        const ShortLockGuard lock(shard_.mutex);
        shard_.retire(record);
        EXPECT_FALSE(isLive(record));
        EXPECT_EQ(shard_.retiredOf(sink), &record);
        record.unsubscribers = c.unsubscribers;
        record.inFlight.store(c.inFlight);
        record.drainedOut = c.drainedOut;
        shard_.forgetIfIdle(record);
        EXPECT_EQ(shard_.retiredOf(sink) == nullptr, c.madeFree);
    }
    EXPECT_EQ(isFree(record), c.madeFree);
    if (!c.madeFree) {
        // What the last unsubscriber or delivery does on leaving.
        const ShortLockGuard lock(shard_.mutex);
        record.unsubscribers = 0;
        record.inFlight.store(0);
        shard_.forgetIfIdle(record);
        EXPECT_EQ(shard_.retiredOf(sink), nullptr);
    }
    EXPECT_TRUE(isFree(record));
    // Asking again about a record that is no longer retired changes nothing.
    {
        const ShortLockGuard lock(shard_.mutex);
        shard_.forgetIfIdle(record);
        EXPECT_EQ(shard_.freeCount, 1U);
    }
}

INSTANTIATE_TEST_SUITE_P(Retired, SinkShardIdleTest,
                         ::testing::Values(IdleCase{"Idle", 0, 0, false, true},
                                           IdleCase{"UnsubscriberWaiting", 1, 0, false, false},
                                           IdleCase{"UnsubscriberWaitingAfterDrain", 1, 0, true, false},
                                           IdleCase{"DeliveryRunning", 0, 1, false, false},
                                           IdleCase{"DeliveryRunningButWaitedOut", 0, 1, true, true}),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

}  // namespace
