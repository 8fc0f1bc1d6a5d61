// Fuzz target for MessageAddress::operator<.
//
// The input is cut into up to eight addresses whose texts may hold any byte,
// those of 128 and above included. For every pair and triple the target
// checks that operator< is a strict weak ordering (irreflexive, asymmetric,
// transitive, with transitive equivalence), that two addresses are equivalent
// exactly when the concatenations of topic and type are the same text, and
// that a < b holds exactly when b's concatenation sorts before a's, byte by
// byte as unsigned values with a proper prefix first. A sorted vector and a
// multimap keyed by the order must agree with the same reference. Any
// difference aborts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "busport/registry/MessageAddress.h"

namespace {

[[noreturn]] void mismatch(const char* what) {
    std::fprintf(stderr, "MessageAddress order mismatch: %s\n", what);
    std::abort();
}

// -1, 0 or 1: the reference order of two byte strings, unsigned bytes, a
// proper prefix first.
int compareBytes(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

std::string concatenation(const MessageAddress& address) { return address.getTopic() + address.getMsgType(); }

bool equivalent(const MessageAddress& a, const MessageAddress& b) { return !(a < b) && !(b < a); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::vector<MessageAddress> addresses;
    while (addresses.size() < 8 && input.remaining_bytes() > 0) {
        // Short texts, so that equal concatenations split differently are
        // common; a flag reuses an earlier address's concatenation re-split.
        if (!addresses.empty() && input.ConsumeBool()) {
            const std::string whole =
                concatenation(addresses[input.ConsumeIntegralInRange<std::size_t>(0, addresses.size() - 1)]);
            const std::size_t cut = input.ConsumeIntegralInRange<std::size_t>(0, whole.size());
            addresses.emplace_back(whole.substr(0, cut), whole.substr(cut));
            continue;
        }
        const std::string topic = input.ConsumeRandomLengthString(6);
        const std::string type = input.ConsumeRandomLengthString(6);
        addresses.emplace_back(topic, type);
    }

    for (const MessageAddress& a : addresses) {
        if (a < a) {
            mismatch("an address is ordered before itself");
        }
        for (const MessageAddress& b : addresses) {
            const int reference = compareBytes(concatenation(a), concatenation(b));
            if ((a < b) != (reference > 0)) {
                mismatch("a < b does not hold exactly when b's concatenation sorts first");
            }
            if (equivalent(a, b) != (reference == 0)) {
                mismatch("equivalence is not equality of the concatenations");
            }
            if ((a < b) && (b < a)) {
                mismatch("the order is not asymmetric");
            }
            if ((a == b) && !equivalent(a, b)) {
                mismatch("equal addresses are not equivalent");
            }
            for (const MessageAddress& c : addresses) {
                if ((a < b) && (b < c) && !(a < c)) {
                    mismatch("the order is not transitive");
                }
                if (equivalent(a, b) && equivalent(b, c) && !equivalent(a, c)) {
                    mismatch("equivalence is not transitive");
                }
            }
        }
    }

    // Ascending by the order is descending by concatenation.
    std::vector<MessageAddress> sorted = addresses;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (compareBytes(concatenation(sorted[i - 1]), concatenation(sorted[i])) < 0) {
            mismatch("sorting does not give descending concatenations");
        }
    }

    // A multimap groups exactly the addresses with equal concatenations.
    std::multimap<MessageAddress, std::size_t> keyed;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        keyed.emplace(addresses[i], i);
    }
    for (const MessageAddress& a : addresses) {
        const auto range = keyed.equal_range(a);
        std::size_t found = 0;
        std::size_t previous = 0;
        for (auto entry = range.first; entry != range.second; ++entry, ++found) {
            if (concatenation(addresses[entry->second]) != concatenation(a)) {
                mismatch("a multimap range holds an address with another concatenation");
            }
            if (found > 0 && entry->second <= previous) {
                mismatch("equivalent keys did not keep their insertion order");
            }
            previous = entry->second;
        }
        const auto expected =
            static_cast<std::size_t>(std::count_if(addresses.begin(), addresses.end(), [&](const MessageAddress& b) {
                return concatenation(b) == concatenation(a);
            }));
        if (found != expected) {
            mismatch("a multimap range misses an equivalent address");
        }
    }
    return 0;
}
