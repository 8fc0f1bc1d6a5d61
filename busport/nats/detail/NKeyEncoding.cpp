/*
 * Converts 32-byte keys and seeds to checksummed base32 text and back. Encoding puts the prefix in
 * front, appends the checksum and turns the whole into letters; decoding runs those steps
 * backwards and compares the kind only once length and checksum have passed. The base32 decoder
 * knows nothing of keys, but wipes its scratch buffer because seeds pass through it.
 */
#include "busport/nats/detail/NKeyEncoding.h"

#include <algorithm>

namespace busport {
namespace detail {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char character) {
    if (character >= 'A' && character <= 'Z') {
        return character - 'A';
    }
    if (character >= '2' && character <= '7') {
        return character - '2' + 26;
    }
    // Lower case, '=' padding, spaces and the digits 0, 1, 8 and 9 all end up here, so callers
    // must trim the text first.
    return -1;
}

// Wipes a buffer that held a seed. The volatile writes keep the compiler
// from dropping stores to memory that is about to be freed.
void wipe(std::string& bytes) {
    volatile char* data = bytes.data();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        data[i] = 0;
    }
}

std::string withChecksum(std::string bytes) {
    const std::uint16_t checksum = nkeyChecksum(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    bytes += static_cast<char>(checksum & 0xFF);
    bytes += static_cast<char>(checksum >> 8);
    return bytes;
}

// The raw bytes of `text`, `prefixSize` prefix bytes and 32 key bytes,
// when its length and checksum are right.
bool decodeChecked(std::string_view text, std::size_t prefixSize, std::string& raw) {
    // A public key is 1 + 32 + 2 = 35 bytes (56 letters), a seed 36 bytes (58 letters). A wrong
    // length or checksum still leaves the decoded bytes in `raw`, so a caller decoding a seed must
    // wipe it on failure too.
    if (!base32Decode(text, raw) || raw.size() != prefixSize + 32 + 2) {
        return false;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(raw.data());
    const std::size_t body = raw.size() - 2;
    const auto carried = static_cast<std::uint16_t>(data[body] | (data[body + 1] << 8));
    return nkeyChecksum(data, body) == carried;
}

}  // namespace

std::string base32Encode(const unsigned char* data, std::size_t size) {
    std::string text;
    text.reserve((size * 8 + 4) / 5);
    unsigned buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Bits already written are never cleared; they shift out of the top, and the mask below
        // picks just the five wanted.
        buffer = (buffer << 8) | data[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            text += kAlphabet[(buffer >> bits) & 31];
        }
    }
    if (bits > 0) {
        // Fills the last letter with zero bits on the right: 36 bytes are 288 bits, which make 57
        // letters and leave 3 bits to shift up by 2.
        text += kAlphabet[(buffer << (5 - bits)) & 31];
    }
    return text;
}

bool base32Decode(std::string_view text, std::string& bytes) {
    std::string decoded;
    // Reserved in full because growing would move the bytes and leave behind a copy that wipe()
    // cannot reach.
    decoded.reserve(text.size() * 5 / 8);
    unsigned buffer = 0;
    int bits = 0;
    for (const char character : text) {
        const int value = base32Value(character);
        if (value < 0) {
            wipe(decoded);
            return false;
        }
        buffer = (buffer << 5) | static_cast<unsigned>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            decoded += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // What is left over is padding: fewer than a byte's bits, all zero.
    if (bits >= 5 || (buffer & ((1U << bits) - 1)) != 0) {
        wipe(decoded);
        return false;
    }
    // Reached only on success, so a failed decode leaves `bytes` as it was; after the swap, the
    // wipe clears the caller's previous contents.
    bytes.swap(decoded);
    wipe(decoded);
    return true;
}

std::uint16_t nkeyChecksum(const unsigned char* data, std::size_t size) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            // For the single byte 0x01, crc starts at 0x0100, reaches 0x8000 after seven shifts,
            // and the eighth gives 0x1021.
            crc = static_cast<std::uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

std::string encodePublicKey(NKeyKind kind, const NKeyBytes& key) {
    std::string raw(1, static_cast<char>(kind));
    raw.append(reinterpret_cast<const char*>(key.data()), key.size());
    raw = withChecksum(std::move(raw));
    return base32Encode(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string encodeSeed(NKeyKind kind, const NKeyBytes& seed) {
    // The two prefix bytes hold the seed kind's five bits, then the key
    // kind's five, so that both letters show in the text.
    const auto kindBits = static_cast<unsigned>(kind);
    std::string raw;
    // For a user, 0xA0 >> 5 is 5, so the bytes are 0x95 and 0x00; read in fives they begin 18, 20,
    // which is "SU".
    raw += static_cast<char>(static_cast<unsigned>(NKeyKind::Seed) | (kindBits >> 5));
    raw += static_cast<char>((kindBits & 31) << 3);
    raw.append(reinterpret_cast<const char*>(seed.data()), seed.size());
    std::string checked = withChecksum(raw);
    wipe(raw);
    std::string text = base32Encode(reinterpret_cast<const unsigned char*>(checked.data()), checked.size());
    wipe(checked);
    return text;
}

bool decodePublicKey(std::string_view text, NKeyKind kind, NKeyBytes& key) {
    std::string raw;
    // The length check inside decodeChecked() must come first, as it guarantees that raw[0] and
    // the 32 bytes copied below exist.
    if (!decodeChecked(text, 1, raw) || static_cast<unsigned char>(raw[0]) != static_cast<unsigned>(kind)) {
        return false;
    }
    std::copy(raw.begin() + 1, raw.begin() + 33, key.begin());
    return true;
}

bool decodeSeed(std::string_view text, NKeyKind kind, NKeyBytes& seed) {
    std::string raw;
    bool valid = decodeChecked(text, 2, raw);
    if (valid) {
        const auto first = static_cast<unsigned char>(raw[0]);
        const auto second = static_cast<unsigned char>(raw[1]);
        // Rejoins the kind split by encodeSeed(): 0x95 and 0x00 give 5 << 5 = 0xA0, a user.
        const unsigned kindBits = ((first & 7U) << 5) | ((second & 0xF8U) >> 3);
        valid = (first & 0xF8U) == static_cast<unsigned>(NKeyKind::Seed) && kindBits == static_cast<unsigned>(kind);
    }
    if (valid) {
        std::copy(raw.begin() + 2, raw.begin() + 34, seed.begin());
    }
    // Runs on failure as well, since a seed with a bad checksum or of another kind has been
    // decoded by now.
    wipe(raw);
    return valid;
}

}  // namespace detail
}  // namespace busport
