// The text form of NATS NKeys: Ed25519 keys and seeds as the NATS tools and
// servers write them.
//
// Internal to busport::nats (compiled into its tests, whose key maker builds
// on it). A key's text is the base32 (RFC 4648 alphabet, no padding) of its
// prefix, its 32 raw bytes and a CRC-16 (XModem) of both, low byte first.
// The prefix of a public key is one byte whose top five bits name its kind,
// so the text starts with a telling letter ('U' a user, 'A' an account, 'O'
// an operator); a seed (the private half) has two prefix bytes, the seed
// kind 'S' and then the kind of its key, so a user seed reads "SU...".
//
// Decoding checks the length, the alphabet, the checksum and the kind, so
// that a mistyped or truncated key is refused rather than used.
//
// Thread safety: pure functions.
#ifndef BUSPORT_NATS_DETAIL_NKEYENCODING_H
#define BUSPORT_NATS_DETAIL_NKEYENCODING_H

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace busport {
namespace detail {

// The kinds of key, as their prefix byte: the kind's letter's base32 value
// in the top five bits.
enum class NKeyKind : std::uint8_t {
    Seed = 18 << 3,      // 'S'
    Operator = 14 << 3,  // 'O'
    Account = 0,         // 'A'
    User = 20 << 3,      // 'U'
    Server = 13 << 3,    // 'N'
};

using NKeyBytes = std::array<unsigned char, 32>;

// RFC 4648 base32 without padding, and its strict inverse (false for a
// character outside the alphabet, or trailing bits that are not zero).
std::string base32Encode(const unsigned char* data, std::size_t size);
bool base32Decode(std::string_view text, std::string& bytes);

// The CRC-16 that NKeys carry: polynomial 0x1021, initial value 0.
std::uint16_t nkeyChecksum(const unsigned char* data, std::size_t size);

// The text of the public key `key` of `kind`, and of the seed `seed` of a
// key of `kind`.
std::string encodePublicKey(NKeyKind kind, const NKeyBytes& key);
std::string encodeSeed(NKeyKind kind, const NKeyBytes& seed);

// The raw bytes of `text` when it is a public key, or a seed, of `kind`;
// false (and `key` untouched) for anything else.
bool decodePublicKey(std::string_view text, NKeyKind kind, NKeyBytes& key);
bool decodeSeed(std::string_view text, NKeyKind kind, NKeyBytes& seed);

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_NKEYENCODING_H
