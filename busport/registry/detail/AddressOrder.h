// The concatenation order and equivalence of addresses, computed piece by
// piece, and the callback table's index.
//
// Internal to the library: MessageAddress orders with it, and the callback
// table tells a delivered message's equivalence class with it without
// copying the message's texts (ConcatenationHash.h finds the class).
#ifndef BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
#define BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H

#include <algorithm>
#include <cstddef>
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

// The callback table: equivalence classes keyed by the keyed hash of their
// concatenation (ConcatenationHash.h). Classes whose hashes collide are separate elements under
// one key and are told apart by comparing concatenations.
typedef std::unordered_multimap<std::size_t, EquivalenceClass> RegistrationIndex;

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
