// Texts that collide under every multiply-xor-rotate hash of one shape, for
// tests and benchmarks of the callback table's hash.
//
// Such a hash mixes each eight-byte little-endian word w of a text into its
// state s as s = rotl((s ^ w) * K, r) for an odd K. Flipping the top bit of
// one word adds 2^63 to the product, which flips exactly bit (63 + r) % 64 of
// the state after the rotation, whatever the state was before; flipping that
// bit of the next word undoes it. So for each pair of words the pair may be
// flipped or not without changing the state after it: a text of `pairs`
// pairs has 2^pairs variants that hash alike whatever the hash's seed or
// initial state, and whatever it does after the words (length, finaliser).
// A seed alone does not help such a hash; a keyed hash must spread them.
#ifndef BUSPORT_TESTS_SUPPORT_MULTIPLYROTATECOLLISIONS_H
#define BUSPORT_TESTS_SUPPORT_MULTIPLYROTATECOLLISIONS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace busport_test {

// The first `count` variants of a text of `pairs` word pairs (count at most
// 2^pairs), each 16 * pairs bytes long, for a hash that rotates by
// `rotation`. They collide when they follow one and the same prefix whose
// length is a multiple of eight bytes.
inline std::vector<std::string> multiplyRotateCollisions(unsigned pairs, std::size_t count, unsigned rotation = 31) {
    const std::uint64_t firstFlip = std::uint64_t(1) << 63;
    const std::uint64_t secondFlip = std::uint64_t(1) << ((63 + rotation) % 64);
    std::vector<std::string> texts;
    texts.reserve(count);
    for (std::size_t variant = 0; variant < count; ++variant) {
        std::string text;
        for (unsigned pair = 0; pair < pairs; ++pair) {
            // Printable base words, different in every pair.
            std::uint64_t first = 0x6161616161616161ULL + pair;
            std::uint64_t second = 0x6262626262626262ULL + pair;
            if (((variant >> pair) & 1) != 0) {
                first ^= firstFlip;
                second ^= secondFlip;
            }
            for (const std::uint64_t word : {first, second}) {
                for (unsigned byte = 0; byte < 8; ++byte) {
                    text.push_back(static_cast<char>((word >> (8 * byte)) & 0xff));
                }
            }
        }
        texts.push_back(text);
    }
    return texts;
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_MULTIPLYROTATECOLLISIONS_H
