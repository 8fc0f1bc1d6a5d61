// A keyed hash of the concatenation topic + type of an address, computed
// piece by piece.
//
// Internal to the library: the callback table finds a message's equivalence
// class with it. Topics and types may come from outside the process, so the
// hash is SipHash keyed with a secret 128-bit key: without the key nobody can
// compute texts that collide, as they can for an unkeyed hash, or for a
// multiply-xor-rotate hash whose collisions do not depend on its seed. The
// table uses SipHash-1-3; the round counts are parameters so that the
// construction can be checked against the published SipHash-2-4 values.
//
// Every function here is pure; a SipHash object is used by one thread.
#ifndef BUSPORT_REGISTRY_DETAIL_CONCATENATIONHASH_H
#define BUSPORT_REGISTRY_DETAIL_CONCATENATIONHASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "busport/registry/detail/AddressOrder.h"

namespace busport {
namespace detail {

// A SipHash key: the two 64-bit halves of 128 secret bits.
struct HashKey {
    std::uint64_t k0;
    std::uint64_t k1;
};

// SipHash with `CompressionRounds` rounds per word and `FinalRounds` at the
// end, over the bytes of all pieces added, in order, as one text: the
// split into pieces does not change the value. The text is taken as
// consecutive little-endian words of eight bytes whatever the split; a word
// that straddles two pieces is put together in a register from the end of
// one and the start of the next. The last, partial word carries the length.
template <int CompressionRounds, int FinalRounds>
class SipHash {
public:
    explicit SipHash(const HashKey& key) noexcept
        : v0_(key.k0 ^ 0x736f6d6570736575ULL),
          v1_(key.k1 ^ 0x646f72616e646f6dULL),
          v2_(key.k0 ^ 0x6c7967656e657261ULL),
          v3_(key.k1 ^ 0x7465646279746573ULL) {}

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
            compress(pending_ | (loadLittleEndianWord(bytes) << (8 * pendingBytes_)));
            bytes += needed;
            left -= needed;
        }
        for (; left >= kWordBytes; left -= kWordBytes, bytes += kWordBytes) {
            compress(loadLittleEndianWord(bytes));
        }
        // Keep the last bytes for the next word: the piece's last eight
        // bytes, shifted down to the ones not taken yet.
        pendingBytes_ = left;
        pending_ = left == 0 ? 0 : loadLittleEndianWord(bytes + left - kWordBytes) >> (8 * (kWordBytes - left));
    }

    // The hash of everything added so far; the object is left unchanged.
    std::uint64_t value() const noexcept {
        SipHash last = *this;
        last.compress(last.pending_ | (static_cast<std::uint64_t>(length_) << 56));
        last.v2_ ^= 0xff;
        for (int pass = 0; pass < FinalRounds; ++pass) {
            last.round();
        }
        return last.v0_ ^ last.v1_ ^ last.v2_ ^ last.v3_;
    }

private:
    static constexpr std::size_t kWordBytes = 8;

    static std::uint64_t rotate(std::uint64_t word, int bits) noexcept {
        return (word << bits) | (word >> (64 - bits));
    }

    void round() noexcept {
        v0_ += v1_;
        v1_ = rotate(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotate(v0_, 32);
        v2_ += v3_;
        v3_ = rotate(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotate(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotate(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotate(v2_, 32);
    }
    void compress(std::uint64_t word) noexcept {
        v3_ ^= word;
        for (int i = 0; i < CompressionRounds; ++i) {
            round();
        }
        v0_ ^= word;
    }
    void takeByte(unsigned char byte) noexcept {
        pending_ |= static_cast<std::uint64_t>(byte) << (8 * pendingBytes_);
        if (++pendingBytes_ == kWordBytes) {
            compress(pending_);
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }

    std::uint64_t v0_;
    std::uint64_t v1_;
    std::uint64_t v2_;
    std::uint64_t v3_;
    std::size_t length_ = 0;
    // The bytes of the word begun but not complete, in its low bytes.
    std::uint64_t pending_ = 0;
    std::size_t pendingBytes_ = 0;
};

// The hash that the callback table uses.
typedef SipHash<1, 3> ConcatenationHash;

// The hash of the concatenation address.topic + address.msgType under `key`,
// the same for every split of one text.
inline std::size_t hashConcatenation(const AddressView& address, const HashKey& key) noexcept {
    ConcatenationHash hash(key);
    hash.add(address.topic);
    hash.add(address.msgType);
    return static_cast<std::size_t>(hash.value());
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_CONCATENATIONHASH_H
