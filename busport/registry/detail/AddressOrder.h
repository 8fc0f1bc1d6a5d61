// The concatenation order of addresses, computed piece by piece.
//
// Internal to the library: the callback table orders its keys with it and
// looks up a delivered message's key without copying the message's texts.
#ifndef BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
#define BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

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

// The callback table's entries: an ordered multimap, so that entries with
// equivalent addresses stay in registration order.
typedef std::multimap<MessageAddress, MessageCallback, ReversedConcatenationLess> RegistrationMap;

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_ADDRESSORDER_H
