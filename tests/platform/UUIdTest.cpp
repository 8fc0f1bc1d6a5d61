// Fresh identifiers: canonical version-4 text, and no repeat across the
// batches of random bytes that a thread draws from the operating system;
// identifiers rebuilt from their text.
#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "busport/interfaces/UUId.h"
#include "tests/support/UUIdText.h"

namespace {

TEST(UUIdTest, FreshIdentifiersAreDistinctCanonicalVersionFourTexts) {
    std::set<std::string> seen;
    // Several batches' worth, so that refills are crossed.
    for (int i = 0; i < 1000; ++i) {
        const UUId identifier;
        ASSERT_TRUE(busport_test::isRandomUUIdText(identifier.getValue())) << identifier.getValue();
        EXPECT_TRUE(seen.insert(identifier.getValue()).second) << "repeated " << identifier.getValue();
    }
}

// Identifiers made on many threads that each end afterwards: none repeats
// across threads, and ending a thread that made some is uneventful (nothing
// per thread is left to tear down at its exit).
TEST(UUIdTest, ThreadsThatMadeIdentifiersEndCleanlyAndNoneRepeats) {
    constexpr int kRounds = 16;
    constexpr std::size_t kThreads = 8;
    constexpr int kPerThread = 100;  // more than one batch of random bytes
    std::set<std::string> seen;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::vector<std::string>> made(kThreads);
        std::vector<std::thread> threads;
        for (std::size_t t = 0; t < kThreads; ++t) {
            threads.emplace_back([&texts = made[t]] {
                for (int i = 0; i < kPerThread; ++i) {
                    texts.push_back(UUId().getValue());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        for (const std::vector<std::string>& texts : made) {
            for (const std::string& text : texts) {
                EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
            }
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRounds) * kThreads * kPerThread);
}

TEST(UUIdTest, IdentifiersAreDistinctAcrossManyAndAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        std::vector<std::string>& mine = made[static_cast<std::size_t>(t)];
        threads.emplace_back([&mine] {
            for (int i = 0; i < kPerThread; ++i) {
                mine.push_back(UUId().getValue());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::set<std::string> distinct;
    for (int i = 0; i < kPerThread; ++i) {
        distinct.insert(UUId().getValue());
    }
    for (const auto& texts : made) {
        for (const auto& text : texts) {
            EXPECT_TRUE(busport_test::isRandomUUIdText(text)) << text;
            distinct.insert(text);
        }
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>((kThreads + 1) * kPerThread));
}

TEST(UUIdTest, CopiesCarryTheSameText) {
    const UUId original;
    const UUId copy(original);
    UUId assigned;
    const std::string before = assigned.getValue();
    assigned = original;
    EXPECT_EQ(copy.getValue(), original.getValue());
    EXPECT_EQ(assigned.getValue(), original.getValue());
    EXPECT_NE(before, original.getValue());

    assigned = UUId();
    EXPECT_NE(assigned.getValue(), original.getValue());
    EXPECT_EQ(copy.getValue(), original.getValue());
}

TEST(UUIdTest, RebuildsAnIdentifierFromItsTextAsItIs) {
    const UUId original;
    EXPECT_EQ(UUId(original.getValue()).getValue(), original.getValue());
    // Texts of other forms, including the empty one, are kept unchanged.
    for (const std::string& text : {std::string(), std::string("not-canonical"), std::string("a\0b", 3)}) {
        EXPECT_EQ(UUId(text).getValue(), text);
    }
}

}  // namespace
