// The callback table's keyed hash: SipHash, the same for every split of one
// text, and dependent on its key, so that texts crafted to collide under one
// key, or under an unkeyed or merely seeded hash, spread under the key that
// the process draws.
#include "busport/registry/detail/ConcatenationHash.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/MultiplyRotateCollisions.h"

namespace {

using busport::detail::AddressView;
using busport::detail::hashConcatenation;
using busport::detail::HashKey;

// The key of the published SipHash values: the bytes 00 to 0f.
constexpr HashKey kReferenceKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
constexpr HashKey kOneKey{0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
constexpr HashKey kAnotherKey{0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};

// The bytes 00, 01, ... of the given length: the messages of the published
// values.
std::string countingBytes(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text.push_back(static_cast<char>(i));
    }
    return text;
}

std::uint64_t sipHash24(const std::vector<std::string>& pieces) {
    busport::detail::SipHash<2, 4> hash(kReferenceKey);
    for (const std::string& piece : pieces) {
        hash.add(piece);
    }
    return hash.value();
}

TEST(ConcatenationHashTest, GivesThePublishedSipHash24ValuesForEverySplit) {
    // SipHash-2-4 of the counting bytes under the counting key, as published
    // with the algorithm; the table's SipHash-1-3 is the same construction
    // with other round counts.
    const std::map<std::size_t, std::uint64_t> published = {{0, 0x726fdb47dd0e0e31ULL},
                                                            {1, 0x74f839c593dc67fdULL},
                                                            {8, 0x93f5f5799a932462ULL},
                                                            {15, 0xa129ca6149be45e5ULL},
                                                            {63, 0x958a324ceb064572ULL}};
    for (const auto& value : published) {
        const std::string text = countingBytes(value.first);
        SCOPED_TRACE("length " + std::to_string(text.size()));
        EXPECT_EQ(sipHash24({text}), value.second);
        for (std::size_t split = 0; split <= text.size(); ++split) {
            EXPECT_EQ(sipHash24({text.substr(0, split), text.substr(split)}), value.second) << "split at " << split;
        }
        std::vector<std::string> bytes;
        for (const char byte : text) {
            bytes.emplace_back(1, byte);
        }
        EXPECT_EQ(sipHash24(bytes), value.second) << "byte by byte";
    }
}

TEST(ConcatenationHashTest, EverySplitOfAnAddressHashesAlikeAndOneByteMoreDoesNot) {
    const std::string text =
        "event://Client/Service/Agent\x80\xff"
        "AgentStarted";
    const std::size_t whole = hashConcatenation(AddressView{text, ""}, kOneKey);
    for (std::size_t split = 0; split <= text.size(); ++split) {
        const std::string topic = text.substr(0, split);
        const std::string type = text.substr(split);
        EXPECT_EQ(hashConcatenation(AddressView{topic, type}, kOneKey), whole) << "split at " << split;
        const std::string longer = type + '\0';
        EXPECT_NE(hashConcatenation(AddressView{topic, longer}, kOneKey), whole) << "split at " << split;
    }
}

TEST(ConcatenationHashTest, TextsCollidingUnderOneKeyDoNotUnderAnother) {
    // Search, as an attacker who knew the key would, for topics whose hashes
    // under one key share their low 12 bits: one bucket of a table with 4096
    // buckets.
    constexpr std::size_t kWanted = 16;
    constexpr std::size_t kBucketMask = 0xfff;
    const std::string type = "UnitStatus";
    std::vector<std::string> colliding;
    std::size_t bucket = 0;
    for (std::size_t unit = 0; colliding.size() < kWanted && unit < 1000000; ++unit) {
        const std::string topic = "event://Client/Service/Unit" + std::to_string(unit);
        const std::size_t hash = hashConcatenation(AddressView{topic, type}, kOneKey);
        if (colliding.empty()) {
            bucket = hash & kBucketMask;
        }
        if ((hash & kBucketMask) == bucket) {
            colliding.push_back(topic);
        }
    }
    ASSERT_EQ(colliding.size(), kWanted);

    // Under another key they land in different buckets; 16 random values
    // among 4096 share one now and then, not more.
    std::set<std::size_t> buckets;
    for (const std::string& topic : colliding) {
        buckets.insert(hashConcatenation(AddressView{topic, type}, kAnotherKey) & kBucketMask);
    }
    EXPECT_GE(buckets.size(), kWanted - 2);
}

// The state of a seeded multiply-xor-rotate hash (the shape that
// MultiplyRotateCollisions.h defeats) after the words of `text`, whose
// length is a multiple of eight.
std::uint64_t multiplyRotateState(std::uint64_t seed, const std::string& text) {
    std::uint64_t state = seed;
    for (std::size_t offset = 0; offset + 8 <= text.size(); offset += 8) {
        std::uint64_t word = 0;
        for (std::size_t byte = 0; byte < 8; ++byte) {
            word |= static_cast<std::uint64_t>(static_cast<unsigned char>(text[offset + byte])) << (8 * byte);
        }
        state = (state ^ word) * 0x9e3779b97f4a7c15ULL;
        state = (state << 31) | (state >> 33);
    }
    return state;
}

TEST(ConcatenationHashTest, TextsCollidingUnderEverySeedOfAMultiplyRotateHashSpreadUnderEveryKey) {
    const std::string topic = "crafted://topic/";  // sixteen bytes
    const std::vector<std::string> types = busport_test::multiplyRotateCollisions(12, 4096);
    // The fixture is what it claims: whatever the seed, the states agree.
    for (const std::uint64_t seed : {0ULL, 1ULL, 0x0123456789abcdefULL}) {
        const std::uint64_t first = multiplyRotateState(seed, topic + types.front());
        for (const std::string& type : types) {
            ASSERT_EQ(multiplyRotateState(seed, topic + type), first);
        }
    }

    // Under the keyed hash no two share a value, and in a table with a
    // bucket per text (4093, a prime, as the standard containers pick) the
    // fullest bucket holds a handful, as for random values.
    constexpr std::size_t kBuckets = 4093;
    for (const HashKey& key : {kOneKey, kAnotherKey, kReferenceKey}) {
        std::set<std::size_t> values;
        std::vector<std::size_t> load(kBuckets, 0);
        for (const std::string& type : types) {
            const std::size_t hash = hashConcatenation(AddressView{topic, type}, key);
            values.insert(hash);
            ++load[hash % kBuckets];
        }
        EXPECT_EQ(values.size(), types.size());
        EXPECT_LE(*std::max_element(load.begin(), load.end()), 12u);
    }
}

}  // namespace
