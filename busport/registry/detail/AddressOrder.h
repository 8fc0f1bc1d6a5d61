// The concatenation order and equivalence of addresses, computed piece by
// piece.
//
// Internal to the library: MessageAddress orders with it, and the callback
// table tells a delivered message's equivalence class with it without
// copying the message's texts (ClassIndex.h finds the class).
#ifndef BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
#define BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "busport/registry/MessageAddress.h"

namespace busport {
namespace detail {

// An address seen as its two texts, without owning them.
struct AddressView {
    std::string_view topic;
    std::string_view msgType;
};

// Compares the concatenation a.topic + a.msgType with b.topic + b.msgType,
// byte by byte as unsigned values, without building either: negative when
// a's sorts first, zero when they are the same text, positive otherwise.
inline int compareConcatenations(const AddressView& a, const AddressView& b) noexcept {
    const std::string_view aParts[2] = {a.topic, a.msgType};
    const std::string_view bParts[2] = {b.topic, b.msgType};
    std::size_t aPart = 0;
    std::size_t bPart = 0;
    std::size_t aOffset = 0;
    std::size_t bOffset = 0;
    for (;;) {
        while (aPart < 2 && aOffset == aParts[aPart].size()) {
            ++aPart;
            aOffset = 0;
        }
        while (bPart < 2 && bOffset == bParts[bPart].size()) {
            ++bPart;
            bOffset = 0;
        }
        if (aPart == 2) {
            return bPart == 2 ? 0 : -1;
        }
        if (bPart == 2) {
            return 1;
        }
        const std::size_t length = std::min(aParts[aPart].size() - aOffset, bParts[bPart].size() - bOffset);
        // memcmp compares as unsigned char, which is the order wanted.
        const int order = std::memcmp(aParts[aPart].data() + aOffset, bParts[bPart].data() + bOffset, length);
        if (order != 0) {
            return order;
        }
        aOffset += length;
        bOffset += length;
    }
}

struct AddressAccess {
    static AddressView view(const MessageAddress& address) noexcept { return {address.topic, address.msgType}; }
};

// The eight bytes at `bytes` as a little-endian word, on every platform:
// one load, and a byte swap where the byte order is the other.
inline std::uint64_t loadLittleEndianWord(const void* bytes) noexcept {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

// Whether the `size` bytes at `a` and at `b` are the same, compared a word
// at a time without a call. Up to 32 bytes (most topics and types) take no
// loop and one branch: two or four words that overlap as the size needs,
// their differences or-ed together. Longer texts compare their last word
// first: texts of one service share long prefixes and differ mostly at
// their ends. Always inline: a lookup makes two such comparisons, each
// costing about what a call would.
inline __attribute__((always_inline)) bool sameBytes(const char* a, const char* b, std::size_t size) noexcept {
    constexpr std::size_t kWord = sizeof(std::uint64_t);
    const auto differenceAt = [a, b](std::size_t offset) noexcept {
        std::uint64_t x;
        std::uint64_t y;
        std::memcpy(&x, a + offset, sizeof x);
        std::memcpy(&y, b + offset, sizeof y);
        return x ^ y;
    };
    if (size >= kWord) {
        const std::size_t lastWord = size - kWord;
        if (size <= 2 * kWord) {
            return (differenceAt(0) | differenceAt(lastWord)) == 0;
        }
        if (size <= 4 * kWord) {
            return (differenceAt(0) | differenceAt(kWord) | differenceAt(lastWord - kWord) | differenceAt(lastWord)) ==
                   0;
        }
        if (differenceAt(lastWord) != 0) {
            return false;
        }
        for (std::size_t offset = 0; offset < lastWord; offset += kWord) {
            if (differenceAt(offset) != 0) {
                return false;
            }
        }
        return true;
    }
    if (size >= sizeof(std::uint32_t)) {
        // Two words that overlap when the size is below eight.
        std::uint32_t x[2];
        std::uint32_t y[2];
        std::memcpy(&x[0], a, sizeof x[0]);
        std::memcpy(&y[0], b, sizeof y[0]);
        std::memcpy(&x[1], a + size - sizeof x[1], sizeof x[1]);
        std::memcpy(&y[1], b + size - sizeof y[1], sizeof y[1]);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
    }
    for (std::size_t i = 0; i < size; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// The concatenations of two addresses split at different places, compared
// out of line: that is rare, and the byte walk kept inline would make every
// caller of sameConcatenation save and restore registers for it. The texts
// come by value, so that the caller need not keep its views in memory.
__attribute__((noinline)) inline bool sameTextSplitElsewhere(std::string_view aTopic, std::string_view aType,
                                                             std::string_view bTopic, std::string_view bType) noexcept {
    return compareConcatenations(AddressView{aTopic, aType}, AddressView{bTopic, bType}) == 0;
}

// Whether the two concatenations are the same text, that is, whether the
// addresses are equivalent. Always inline: a delivery's lookup makes this
// comparison once, and a call would cost as much as the comparison.
inline __attribute__((always_inline)) bool sameConcatenation(const AddressView& a, const AddressView& b) noexcept {
    if (a.topic.size() == b.topic.size()) {
        // Split at the same place, which is the common case: two plain
        // comparisons of equal-length texts.
        return a.msgType.size() == b.msgType.size() &&
               sameBytes(a.msgType.data(), b.msgType.data(), a.msgType.size()) &&
               sameBytes(a.topic.data(), b.topic.data(), a.topic.size());
    }
    return a.topic.size() + a.msgType.size() == b.topic.size() + b.msgType.size() &&
           sameTextSplitElsewhere(a.topic, a.msgType, b.topic, b.msgType);
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
