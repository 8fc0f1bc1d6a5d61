// The table of a sink shard's live records: every listed sink is found after
// any mix of inserts and erases (an erase moves back the records that its
// hole would cut off from their home slots), the table stays at most half
// full as it grows, and shrinks after a burst without dropping below the
// size that a shard's few coming and going sinks keep.
#include "platform/dispatcher/detail/LiveSinks.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatcher/detail/SinkRecord.h"
#include "platform/dispatcher/detail/SinkShard.h"

class IMessageSink;

namespace {

using busport::detail::LiveSinks;
using busport::detail::SinkRecord;
using busport::detail::SinkShard;

// The table only compares sinks' addresses; the sinks are never called.
IMessageSink* sinkAt(std::uintptr_t address) { return reinterpret_cast<IMessageSink*>(address); }

// Where a heap might place sinks: high on a 64-bit target, whose sinks differ
// in the high bits the table's hash spreads.
constexpr std::uintptr_t kHeap =
    sizeof(std::uintptr_t) == 8 ? static_cast<std::uintptr_t>(0x7f0000000000ULL) : std::uintptr_t{0x10000000U};

class LiveSinksTest : public ::testing::Test {
protected:
    // A record for `sink`, owned by the fixture.
    SinkRecord* record(IMessageSink* sink) {
        records_.push_back(std::make_unique<SinkRecord>(owner_));
        records_.back()->sink = sink;
        return records_.back().get();
    }

    void insert(IMessageSink* sink) {
        table_.reserveOneMore();
        table_.insert(record(sink));
        listed_.insert(sink);
    }

    void erase(IMessageSink* sink) {
        table_.erase(sink);
        listed_.erase(sink);
    }

    // Every listed sink is found under its own record, each exactly once in
    // a walk of the table, the erased ones are not found, and the table is
    // at most half full.
    void expectListsExactly(const std::vector<IMessageSink*>& everOffered) {
        for (IMessageSink* sink : everOffered) {
            SinkRecord* const found = table_.find(sink);
            if (listed_.count(sink) != 0) {
                ASSERT_NE(found, nullptr) << "lost sink " << sink;
                EXPECT_EQ(found->sink, sink);
            } else {
                EXPECT_EQ(found, nullptr) << "erased sink still found " << sink;
            }
        }
        std::multiset<IMessageSink*> walked;
        table_.forEach([&walked](const SinkRecord* listed) { walked.insert(listed->sink); });
        EXPECT_EQ(walked, std::multiset<IMessageSink*>(listed_.begin(), listed_.end()));
        EXPECT_LE(2 * listed_.size(), table_.capacity());
    }

    SinkShard owner_;
    std::vector<std::unique_ptr<SinkRecord>> records_;
    LiveSinks table_;
    std::set<IMessageSink*> listed_;
};

TEST_F(LiveSinksTest, EmptyTableFindsNothingAndHasNoSlots) {
    EXPECT_EQ(table_.find(sinkAt(0x1000)), nullptr);
    EXPECT_EQ(table_.capacity(), 0U);
}

// Sinks as one heap places them (64 bytes apart) and as scattered addresses,
// in tables small enough that runs of collisions wrap round the end: after
// each erase, in a shuffled order, every other sink must still be found.
struct EraseCase {
    const char* name;
    std::size_t sinks;      // how many are inserted before the erasing starts
    std::uintptr_t stride;  // 0: random addresses
    int trials;             // each with its own order of erasing
};

std::ostream& operator<<(std::ostream& out, const EraseCase& c) { return out << c.name; }

class LiveSinksEraseTest : public LiveSinksTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(LiveSinksEraseTest, EveryOtherSinkIsFoundAfterEachErase) {
    const EraseCase& c = GetParam();
    std::mt19937_64 random(20260101);
    for (int trial = 0; trial < c.trials; ++trial) {
        std::vector<IMessageSink*> sinks;
        for (std::size_t i = 0; i < c.sinks; ++i) {
            const std::uintptr_t address =
                c.stride != 0 ? kHeap + 0x1000U + i * c.stride : static_cast<std::uintptr_t>(random() | 1U);
            sinks.push_back(sinkAt(address));
        }
        for (IMessageSink* sink : sinks) {
            insert(sink);
        }
        ASSERT_NO_FATAL_FAILURE(expectListsExactly(sinks));
        std::vector<IMessageSink*> order = sinks;
        std::shuffle(order.begin(), order.end(), random);
        for (IMessageSink* sink : order) {
            erase(sink);
            ASSERT_NO_FATAL_FAILURE(expectListsExactly(sinks)) << c.name << ", trial " << trial;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tables, LiveSinksEraseTest,
    ::testing::Values(EraseCase{"one sink", 1, 64, 4}, EraseCase{"half of the first table", 4, 0, 300},
                      EraseCase{"heap neighbours", 4, 64, 50}, EraseCase{"grown, random", 40, 0, 40},
                      EraseCase{"grown, heap neighbours", 300, 64, 3}, EraseCase{"page apart", 100, 4096, 3}),
    [](const ::testing::TestParamInfo<EraseCase>& info) {
        std::string name = info.param.name;
        for (char& c : name) {
            c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
        }
        return name;
    });

TEST_F(LiveSinksTest, InsertAgainAfterEraseReusesTheSlots) {
    std::vector<IMessageSink*> sinks;
    for (std::uintptr_t i = 0; i < 6; ++i) {
        sinks.push_back(sinkAt(0x5000 + i * 64));
    }
    for (int round = 0; round < 20; ++round) {
        for (IMessageSink* sink : sinks) {
            insert(sink);
        }
        for (IMessageSink* sink : sinks) {
            erase(sink);
        }
    }
    ASSERT_NO_FATAL_FAILURE(expectListsExactly(sinks));
    EXPECT_EQ(table_.capacity(), 16U);  // grew once for six sinks, never again
}

// Growing keeps the table at most half full; a burst's table shrinks when at
// most an eighth full, but never below the size a quiet shard keeps (64), so
// that a few sinks coming and going resize nothing.
TEST_F(LiveSinksTest, GrowsWithTheSinksAndShrinksAfterABurst) {
    std::vector<IMessageSink*> sinks;
    for (std::uintptr_t i = 0; i < 1000; ++i) {
        sinks.push_back(sinkAt(kHeap + i * 64));
        insert(sinks.back());
        ASSERT_LE(2 * listed_.size(), table_.capacity());
    }
    EXPECT_EQ(table_.capacity(), 2048U);

    std::size_t smallest = table_.capacity();
    for (std::size_t i = 0; i + 10 < sinks.size(); ++i) {
        erase(sinks[i]);
        smallest = std::min(smallest, table_.capacity());
        // Shrunk to between a quarter and an eighth full, never below 64.
        ASSERT_TRUE(table_.capacity() == 64 || 8 * listed_.size() > table_.capacity())
            << listed_.size() << " sinks in " << table_.capacity() << " slots";
    }
    EXPECT_EQ(table_.capacity(), 64U);
    EXPECT_EQ(smallest, 64U);
    ASSERT_NO_FATAL_FAILURE(expectListsExactly(sinks));

    for (std::size_t i = sinks.size() - 10; i < sinks.size(); ++i) {
        erase(sinks[i]);
    }
    EXPECT_EQ(table_.capacity(), 64U);
    ASSERT_NO_FATAL_FAILURE(expectListsExactly(sinks));
}

}  // namespace
