#include "busport/registry/detail/ProcessHashKey.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "busport/interfaces/UUId.h"

namespace {

// A key from the hexadecimal digits of an identifier's text, in order
// (anything else in the text is skipped): its 128 bits when there are 32
// digits, as in the canonical form, and a fold of them otherwise.
busport::detail::HashKey keyFromIdentifier(std::string_view text) noexcept {
    std::uint64_t halves[2] = {0, 0};
    std::size_t digits = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            continue;
        }
        // Sixteen digits fill one half; a longer text folds into the halves
        // again instead of pushing its first digits out.
        std::uint64_t& half = halves[(digits / 16) % 2];
        half = ((half << 4) | (half >> 60)) ^ static_cast<std::uint64_t>(digit);
        ++digits;
    }
    return busport::detail::HashKey{halves[0], halves[1]};
}

}  // namespace

const busport::detail::HashKey& busport::detail::processHashKey() {
    // A local static: made at the first call, thread-safely, never at load.
    static const HashKey key = keyFromIdentifier(UUId().getValue());
    return key;
}
