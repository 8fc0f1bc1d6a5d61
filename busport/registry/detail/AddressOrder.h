// The concatenation order, equivalence and hash of addresses, computed piece
// by piece.
//
// Internal to the library: MessageAddress orders with it, and the callback
// table finds a delivered message's equivalence class with it without
// copying the message's texts.
#ifndef BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
#define BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"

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

// MessageAddress::operator< as a transparent comparator: a key is "less"
// when the other's concatenation sorts strictly before its own.
struct ReversedConcatenationLess {
    using is_transparent = void;

    static AddressView view(const MessageAddress& address) noexcept { return AddressAccess::view(address); }
    static AddressView view(const AddressView& address) noexcept { return address; }

    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return compareConcatenations(view(b), view(a)) < 0;
    }
};

// Whether the two concatenations are the same text, that is, whether the
// addresses are equivalent.
inline bool sameConcatenation(const AddressView& a, const AddressView& b) noexcept {
    if (a.topic.size() == b.topic.size()) {
        // Split at the same place, which is the common case: two plain
        // comparisons of equal-length texts.
        return a.topic == b.topic && a.msgType == b.msgType;
    }
    return a.topic.size() + a.msgType.size() == b.topic.size() + b.msgType.size() && compareConcatenations(a, b) == 0;
}

// A hash of the concatenation topic + msgType, fed piece by piece, so that
// equivalent addresses hash alike however their texts split. The text is
// taken as consecutive little-endian words of eight bytes (the last one
// padded with zeros) whatever the split: a word that straddles two pieces is
// put together in a register from the end of one and the start of the next.
// Each word goes into a multiply-rotate state; the length and a final
// avalanche step spread every byte over the whole value.
class ConcatenationHash {
public:
    void add(std::string_view piece) noexcept {
        length_ += piece.size();
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
        std::size_t left = piece.size();
        if (left < kWordBytes) {
            for (; left != 0; --left) {
                takeByte(*bytes++);
            }
            return;
        }
        if (pendingBytes_ != 0) {
            // Complete the word begun by the previous piece with this
            // piece's first bytes.
            const std::size_t needed = kWordBytes - pendingBytes_;
            mix(pending_ | (loadWord(bytes) << (8 * pendingBytes_)));
            bytes += needed;
            left -= needed;
        }
        for (; left >= kWordBytes; left -= kWordBytes, bytes += kWordBytes) {
            mix(loadWord(bytes));
        }
        // Keep the last bytes for the next word: the piece's last eight
        // bytes, shifted down to the ones not taken yet.
        pendingBytes_ = left;
        pending_ = left == 0 ? 0 : loadWord(bytes + left - kWordBytes) >> (8 * (kWordBytes - left));
    }

    std::size_t value() const noexcept {
        std::uint64_t state = state_;
        if (pendingBytes_ != 0) {
            state = mixed(state, pending_);
        }
        state = mixed(state, static_cast<std::uint64_t>(length_));
        // The avalanche step of MurmurHash3's 64-bit finaliser.
        state ^= state >> 33;
        state *= 0xff51afd7ed558ccdULL;
        state ^= state >> 33;
        state *= 0xc4ceb9fe1a85ec53ULL;
        state ^= state >> 33;
        return static_cast<std::size_t>(state);
    }

private:
    static constexpr std::size_t kWordBytes = 8;

    // Spelled byte by byte so that every platform reads the same word; the
    // compiler turns it into one load where the byte order allows.
    static std::uint64_t loadWord(const unsigned char* bytes) noexcept {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < kWordBytes; ++i) {
            word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        }
        return word;
    }
    static std::uint64_t mixed(std::uint64_t state, std::uint64_t word) noexcept {
        state = (state ^ word) * 0x9e3779b97f4a7c15ULL;
        return (state << 31) | (state >> 33);
    }
    void mix(std::uint64_t word) noexcept { state_ = mixed(state_, word); }
    void takeByte(unsigned char byte) noexcept {
        pending_ |= static_cast<std::uint64_t>(byte) << (8 * pendingBytes_);
        if (++pendingBytes_ == kWordBytes) {
            mix(pending_);
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }

    std::uint64_t state_ = 0;
    std::size_t length_ = 0;
    // The bytes of the word begun but not complete, in its low bytes.
    std::uint64_t pending_ = 0;
    std::size_t pendingBytes_ = 0;
};

inline std::size_t hashConcatenation(const AddressView& address) noexcept {
    ConcatenationHash hash;
    hash.add(address.topic);
    hash.add(address.msgType);
    return hash.value();
}

// One registration: its own copy of the address and of the callable. A
// callable left empty marks an entry removed during a delivery, waiting to
// be erased.
struct Registration {
    MessageAddress address;
    MessageCallback callback;
};

// The entries of one equivalence class, in registration order. Each entry
// stays where it was allocated until it is erased: growing the class and
// erasing removed entries move only the pointers. A stored callable is never
// moved, which matters because boost::function "moves" a small callable kept
// in its own buffer by copying it, and a copy can throw; erasing runs at the
// end of a delivery, in a destructor, where nothing may throw.
typedef std::vector<std::unique_ptr<Registration>> ClassEntries;

// One equivalence class: the address under which it was made, which lookups
// compare (every address of the class is equivalent to it, and it sits in
// the index's own node, one step closer than an entry's), and its entries.
struct EquivalenceClass {
    MessageAddress key;
    ClassEntries entries;
};

// The callback table: equivalence classes keyed by the hash of their
// concatenation. Classes whose hashes collide are separate elements under
// one key and are told apart by comparing concatenations.
typedef std::unordered_multimap<std::size_t, EquivalenceClass> RegistrationIndex;

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
