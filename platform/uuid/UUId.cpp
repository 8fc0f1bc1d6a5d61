#include "busport/interfaces/UUId.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace {

// Random bytes for the identifiers made on one thread, drawn from the
// operating system's random source in batches: identifiers cannot be guessed
// from earlier ones (reply topics are made from them), and one system call
// serves many identifiers instead of one each. Kept per thread, so taking
// bytes needs no lock.
class RandomBytes {
public:
    // Copies the next `size` (at most kBatchBytes) random bytes to `out`.
    void take(unsigned char* out, std::size_t size) {
        if (kBatchBytes - used_ < size) {
            refill();
        }
        std::memcpy(out, batch_ + used_, size);
        used_ += size;
    }

private:
    static constexpr std::size_t kBatchBytes = 64 * sizeof(boost::uuids::uuid);

    void refill() {
        std::size_t filled = 0;
#if defined(__linux__)
        while (filled < kBatchBytes) {
            const ssize_t got = getrandom(batch_ + filled, kBatchBytes - filled, 0);
            if (got <= 0) {
                break;  // interrupted or unavailable: the generator below fills the rest
            }
            filled += static_cast<std::size_t>(got);
        }
#endif
        while (filled < kBatchBytes) {
            // getrandom may have stopped part-way through an identifier.
            const boost::uuids::uuid fromGenerator = generator_();
            const std::size_t count = std::min(sizeof fromGenerator.data, kBatchBytes - filled);
            std::memcpy(batch_ + filled, fromGenerator.data, count);
            filled += count;
        }
        used_ = 0;
    }

    // Fills what getrandom could not, and the whole batch where there is none.
    boost::uuids::random_generator generator_;
    unsigned char batch_[kBatchBytes] = {};
    std::size_t used_ = kBatchBytes;
};

RandomBytes& randomBytesForThisThread() {
    thread_local RandomBytes bytes;
    return bytes;
}

std::string freshIdentifierText() {
    boost::uuids::uuid identifier;
    randomBytesForThisThread().take(identifier.data, sizeof identifier.data);
    // A random (version 4) identifier of the standard variant.
    identifier.data[6] = static_cast<unsigned char>((identifier.data[6] & 0x0F) | 0x40);
    identifier.data[8] = static_cast<unsigned char>((identifier.data[8] & 0x3F) | 0x80);
    // The canonical text, written into place (boost::uuids::to_string
    // appends one character at a time).
    static const char kHexDigits[] = "0123456789abcdef";
    char text[36];
    std::size_t length = 0;
    for (std::size_t i = 0; i < sizeof identifier.data; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[length++] = '-';
        }
        text[length++] = kHexDigits[identifier.data[i] >> 4];
        text[length++] = kHexDigits[identifier.data[i] & 0x0F];
    }
    return std::string(text, length);
}

}  // namespace

UUId::UUId() : value(freshIdentifierText()) {}

UUId::UUId(std::string value) : value(std::move(value)) {}

UUId::UUId(const UUId& other) = default;

UUId& UUId::operator=(const UUId& other) = default;

UUId::UUId(UUId&& other) noexcept = default;

UUId& UUId::operator=(UUId&& other) noexcept = default;

UUId::~UUId() = default;

const std::string& UUId::getValue() const { return value; }
