#include "busport/interfaces/UUId.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#if defined(_WIN32)
#include <windows.h>
// bcrypt.h needs the types of windows.h before it.
#include <bcrypt.h>
#else
#include <pthread.h>
#if defined(__linux__)
#include <sys/random.h>
#endif
#endif

namespace {

constexpr std::size_t kBatchBytes = 256 * sizeof(boost::uuids::uuid);

// Fills `out` with `size` bytes from the operating system's random source, so
// that identifiers cannot be guessed from earlier ones (reply topics are made
// from them).
void fillFromSystem(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
#if defined(_WIN32)
    // The system's preferred generator needs no algorithm handle, so nothing
    // is kept open between batches.
    const NTSTATUS status = BCryptGenRandom(nullptr, out, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status >= 0) {
        filled = size;
    }
#elif defined(__linux__)
    while (filled < size) {
        const ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got <= 0) {
            break;  // interrupted or unavailable: Boost's generator fills the rest
        }
        filled += static_cast<std::size_t>(got);
    }
#endif
    if (filled == size) {
        return;
    }
    // Boost's generator reads the same source by its own means, and throws
    // boost::uuids::entropy_error when it cannot. Made here and dropped at
    // once, it holds nothing between batches.
    boost::uuids::random_generator generator;
    while (filled < size) {
        // The system may have stopped part-way through an identifier.
        const boost::uuids::uuid fromGenerator = generator();
        const std::size_t count = std::min(sizeof fromGenerator.data, size - filled);
        std::memcpy(out + filled, fromGenerator.data, count);
        filled += count;
    }
}

// Random bytes for the identifiers made on one thread, drawn from the system
// in batches: one system call serves many identifiers instead of one each.
// Kept per thread, so taking bytes needs no lock.
//
// Plain bytes with a constant initial value: a thread's copy needs no
// construction and no destruction, so starting and ending a thread run no
// code of ours. (On mingw the thread's storage is freed before the destructor
// of a thread_local object would run.)
struct RandomBatch {
    unsigned char bytes[kBatchBytes];
    std::size_t used;
};
static_assert(std::is_trivially_destructible<RandomBatch>::value, "a thread's batch must need no destruction");

thread_local RandomBatch batchOfThisThread = {{}, kBatchBytes};

#if !defined(_WIN32)
// A forked child starts with a copy of the forking thread's batch (the only
// thread it has), so without this it would hand out the same identifiers as
// its parent, reply topics included. The child throws the copy away before it
// makes its first identifier.
void discardBatchInChild() { batchOfThisThread.used = kBatchBytes; }

// Registered when the first batch is drawn, not at load. If registering fails
// (out of memory), the error passes to the caller and the next draw tries
// again: no identifier is made from a batch that a fork could copy unnoticed.
void watchForForks() {
    static const int registered = [] {
        const int result = pthread_atfork(nullptr, nullptr, &discardBatchInChild);
        if (result != 0) {
            throw std::system_error(result, std::generic_category(), "pthread_atfork");
        }
        return result;
    }();
    static_cast<void>(registered);
}
#endif

// Draws a fresh batch into `batch`, once in 256 identifiers: out of line,
// so that taking bytes from the batch stays a few instructions.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
void refill(RandomBatch& batch) {
#if !defined(_WIN32)
    watchForForks();
#endif
    fillFromSystem(batch.bytes, kBatchBytes);
    batch.used = 0;
}

// Copies the next `size` (at most kBatchBytes) random bytes of this thread's
// batch to `out`, drawing a fresh batch when too few are left. The batch's
// address is looked up once (in a shared library each lookup is a call).
void takeRandomBytes(unsigned char* out, std::size_t size) {
    RandomBatch& batch = batchOfThisThread;
    if (kBatchBytes - batch.used < size) {
        refill(batch);
    }
    const std::size_t used = batch.used;
    std::memcpy(out, batch.bytes + used, size);
    batch.used = used + size;
}

// What an identifier holds (UUId::state). Its bytes, once drawn, and its
// text, once written, never change until the object is assigned to or moved
// from; one thread at a time draws or writes them, holding kBusy meanwhile.
constexpr unsigned char kUndrawn = 0;       // nothing yet: a fresh identifier nobody has looked at
constexpr unsigned char kBusy = 1;          // a thread is drawing the bytes or writing the text from them
constexpr unsigned char kBytes = 2;         // the bytes, not written as text yet
constexpr unsigned char kBytesAndText = 3;  // the bytes and their text
constexpr unsigned char kText = 4;          // a text alone: rebuilt from one, copied from one, or moved from

// The two lower-case hex digits of every byte value, so that the text is
// written a byte, not a digit, at a time. Constant data: nothing runs at load.
struct HexPairs {
    char digits[256][2];
};

constexpr HexPairs makeHexPairs() {
    constexpr char kHexDigits[] = "0123456789abcdef";
    HexPairs pairs{};
    for (std::size_t byte = 0; byte < 256; ++byte) {
        pairs.digits[byte][0] = kHexDigits[byte >> 4];
        pairs.digits[byte][1] = kHexDigits[byte & 0x0F];
    }
    return pairs;
}

constexpr HexPairs kHexPairs = makeHexPairs();

constexpr std::size_t kTextLength = 36;
constexpr std::size_t kIdentifierBytes = sizeof(boost::uuids::uuid::data);

// Where each byte's two digits go in the canonical text
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", whose dashes stand at 8, 13, 18, 23.
constexpr std::size_t kDigitOffsets[kIdentifierBytes] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

// Fills `bytes` with a fresh random (version 4) identifier of the standard
// variant.
void drawIdentifierBytes(unsigned char (&bytes)[kIdentifierBytes]) {
    takeRandomBytes(bytes, kIdentifierBytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
}

// The canonical text of the identifier `bytes`.
std::string identifierText(const unsigned char (&bytes)[kIdentifierBytes]) {
    char text[kTextLength];
    for (std::size_t i = 0; i < kIdentifierBytes; ++i) {
        std::memcpy(text + kDigitOffsets[i], kHexPairs.digits[bytes[i]], 2);
    }
    text[8] = text[13] = text[18] = text[23] = '-';
    return std::string(text, kTextLength);
}

// Copies an identifier's bytes, when it has any, or else its text, and
// returns the state of the copy. A copy with bytes writes its text itself
// when it is read.
unsigned char copyIdentifier(bool hasBytes, const unsigned char (&fromBytes)[kIdentifierBytes],
                             const std::string& fromText, unsigned char (&toBytes)[kIdentifierBytes],
                             std::string& toText) {
    if (hasBytes) {
        std::memcpy(toBytes, fromBytes, kIdentifierBytes);
        return kBytes;
    }
    toText = fromText;
    return kText;
}

// Hands `from`'s text to `to` and leaves `from` empty. Most identifiers that
// are moved have no text yet (undrawn, or bytes alone), and moving an empty
// string still copies its inline buffer with a call: an empty one is only
// cleared.
void moveText(std::string& to, std::string& from) noexcept {
    if (from.empty()) {
        to.clear();
        return;
    }
    to = std::move(from);
    from.clear();
}

}  // namespace

UUId::UUId() : state(kUndrawn) {}

UUId::UUId(std::string text) : value(std::move(text)), state(kText) {}

// A copy takes the bytes when there are any, drawing them first for a fresh
// source, and writes its own text only if it is read: a copied record's
// identifiers are seldom looked at.
UUId::UUId(const UUId& other) : state(copyIdentifier(other.draw(), other.bytes, other.value, bytes, value)) {}

UUId& UUId::operator=(const UUId& other) {
    if (this != &other) {
        state.store(copyIdentifier(other.draw(), other.bytes, other.value, bytes, value), std::memory_order_relaxed);
    }
    return *this;
}

// An undrawn source hands over nothing: the new object draws its own
// identifier, which nobody has seen yet either way. The source is left with
// the empty text.
UUId::UUId(UUId&& other) noexcept : state(other.state.load(std::memory_order_relaxed)) {
    moveText(value, other.value);
    std::memcpy(bytes, other.bytes, sizeof bytes);
    other.state.store(kText, std::memory_order_relaxed);
}

UUId& UUId::operator=(UUId&& other) noexcept {
    if (this != &other) {
        moveText(value, other.value);
        std::memcpy(bytes, other.bytes, sizeof bytes);
        state.store(other.state.load(std::memory_order_relaxed), std::memory_order_relaxed);
        other.state.store(kText, std::memory_order_relaxed);
    }
    return *this;
}

UUId::~UUId() = default;

const std::string& UUId::getValue() const {
    unsigned char seen = state.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kBytesAndText || seen == kText) {
            return value;
        }
        if (seen == kBusy) {
            // Another thread is drawing or writing this identifier: a matter
            // of well under a microsecond.
            std::this_thread::yield();
            seen = state.load(std::memory_order_acquire);
        } else if (state.compare_exchange_weak(seen, kBusy, std::memory_order_acquire)) {
            break;
        }
    }
    if (seen == kUndrawn) {
        try {
            drawIdentifierBytes(bytes);
        } catch (...) {
            state.store(kUndrawn, std::memory_order_release);
            throw;
        }
    }
    try {
        value = identifierText(bytes);
    } catch (...) {
        state.store(kBytes, std::memory_order_release);
        throw;
    }
    state.store(kBytesAndText, std::memory_order_release);
    return value;
}

bool UUId::draw() const {
    unsigned char seen = state.load(std::memory_order_acquire);
    for (;;) {
        if (seen == kUndrawn) {
            if (state.compare_exchange_weak(seen, kBusy, std::memory_order_acquire)) {
                try {
                    drawIdentifierBytes(bytes);
                } catch (...) {
                    state.store(kUndrawn, std::memory_order_release);
                    throw;
                }
                state.store(kBytes, std::memory_order_release);
                return true;
            }
        } else if (seen == kBusy) {
            std::this_thread::yield();
            seen = state.load(std::memory_order_acquire);
        } else {
            return seen != kText;
        }
    }
}
