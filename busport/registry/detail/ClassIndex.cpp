#include "busport/registry/detail/ClassIndex.h"

#include <utility>

#include "busport/registry/detail/ProcessHashKey.h"

namespace busport {
namespace detail {

namespace {

// The table's size when scanning stops: twice as many classes as were
// scanned fit before it grows (it keeps at least half of its slots free).
constexpr std::size_t kFirstTableSlots = 4 * ClassIndex::kScannedClasses;

}  // namespace

std::uint64_t concatenationFold(const AddressView& address) noexcept {
    const auto pieceFold = [](std::string_view piece) noexcept {
        constexpr std::size_t kWord = sizeof(std::uint64_t);
        std::uint64_t fold = 0;
        std::size_t offset = 0;
        for (; offset + kWord <= piece.size(); offset += kWord) {
            fold ^= loadLittleEndianWord(piece.data() + offset);
        }
        const std::size_t rest = piece.size() - offset;
        if (rest != 0 && piece.size() >= kWord) {
            // The last eight bytes, shifted down to the ones not taken yet.
            fold ^= loadLittleEndianWord(piece.data() + piece.size() - kWord) >> (8 * (kWord - rest));
        } else {
            for (std::size_t i = 0; i < rest; ++i) {
                fold ^= static_cast<std::uint64_t>(static_cast<unsigned char>(piece[i])) << (8 * i);
            }
        }
        return fold;
    };
    const std::uint64_t typeFold = pieceFold(address.msgType);
    const unsigned rotation = static_cast<unsigned>(8 * (address.topic.size() % sizeof(std::uint64_t)));
    const std::uint64_t rotated = rotation == 0 ? typeFold : (typeFold << rotation) | (typeFold >> (64 - rotation));
    return pieceFold(address.topic) ^ rotated;
}

ClassIndex::ClassIndex() noexcept : size_(0), scanned_(), mask_(0), hashKey_{0, 0} {}

ClassIndex::~ClassIndex() = default;

void ClassIndex::add(std::unique_ptr<Registration> entry) {
    if (EquivalenceClass* found = find(AddressAccess::view(entry->address))) {
        // On failure the vector is unchanged and `entry` still owns the entry.
        found->entries.push_back(std::move(entry));
        return;
    }
    std::unique_ptr<EquivalenceClass> made(new EquivalenceClass{entry->address, {}});
    made->entries.push_back(std::move(entry));
    reserveOneMore();
    if (slots_) {
        const std::size_t hash = hashConcatenation(AddressAccess::view(made->key), hashKey_);
        place(hash, std::move(made));
    } else {
        scanned_[size_] = ScannedClass::of(std::move(made));
    }
    ++size_;
}

EquivalenceClass* ClassIndex::findHashed(const AddressView& key) const noexcept {
    const std::size_t hash = hashConcatenation(key, hashKey_);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        const HashedSlot& candidate = slots_[slot];
        if (!candidate.equivalenceClass) {
            return nullptr;
        }
        if (candidate.hash == hash && sameConcatenation(AddressAccess::view(candidate.equivalenceClass->key), key)) {
            return candidate.equivalenceClass.get();
        }
    }
}

EquivalenceClass* ClassIndex::findAmongAlike(const AddressView& key, const ConcatenationFingerprint& fingerprint,
                                             std::size_t next) const noexcept {
    const std::uint64_t fold = concatenationFold(key);
    for (std::size_t i = next; i < size_; ++i) {
        const ScannedClass& candidate = scanned_[i];
        if (candidate.fingerprint == fingerprint && candidate.fold == fold &&
            sameConcatenation(AddressAccess::view(candidate.equivalenceClass->key), key)) {
            return candidate.equivalenceClass.get();
        }
    }
    return nullptr;
}

void ClassIndex::erase(EquivalenceClass* found) noexcept {
    if (!slots_) {
        for (std::size_t i = 0; i < size_; ++i) {
            if (scanned_[i].equivalenceClass.get() == found) {
                eraseScanned(i);
                return;
            }
        }
        return;
    }
    const std::size_t hash = hashConcatenation(AddressAccess::view(found->key), hashKey_);
    for (std::size_t slot = hash & mask_; slots_[slot].equivalenceClass; slot = (slot + 1) & mask_) {
        if (slots_[slot].equivalenceClass.get() == found) {
            eraseSlot(slot);
            scanIfSmall();
            return;
        }
    }
}

void ClassIndex::clear() noexcept {
    for (std::size_t i = 0; i < size_ && !slots_; ++i) {
        scanned_[i].equivalenceClass.reset();
    }
    slots_.reset();
    mask_ = 0;
    size_ = 0;
}

void ClassIndex::eraseScanned(std::size_t position) noexcept {
    const std::size_t last = size_ - 1;
    if (position != last) {
        scanned_[position] = std::move(scanned_[last]);
    } else {
        scanned_[position].equivalenceClass.reset();
    }
    --size_;
}

// Linear probing without tombstones: the classes after the freed slot, up
// to the next empty one, move back into the gap unless their home slot lies
// after it, so that every class stays reachable from its home slot without
// crossing an empty one.
void ClassIndex::eraseSlot(std::size_t slot) noexcept {
    slots_[slot].equivalenceClass.reset();
    --size_;
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) & mask_; slots_[next].equivalenceClass; next = (next + 1) & mask_) {
        const std::size_t home = slots_[next].hash & mask_;
        const bool homeInGap = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (!homeInGap) {
            slots_[hole] = std::move(slots_[next]);
            hole = next;
        }
    }
}

void ClassIndex::place(std::size_t hash, std::unique_ptr<EquivalenceClass> made) noexcept {
    std::size_t slot = hash & mask_;
    while (slots_[slot].equivalenceClass) {
        slot = (slot + 1) & mask_;
    }
    slots_[slot] = HashedSlot{hash, std::move(made)};
}

void ClassIndex::reserveOneMore() {
    if (!slots_) {
        if (size_ < kScannedClasses) {
            return;
        }
        // Both may throw; nothing has changed yet.
        const HashKey key = processHashKey();
        std::unique_ptr<HashedSlot[]> table(new HashedSlot[kFirstTableSlots]());
        hashKey_ = key;
        slots_ = std::move(table);
        mask_ = kFirstTableSlots - 1;
        for (std::size_t i = 0; i < size_; ++i) {
            const std::size_t hash =
                hashConcatenation(AddressAccess::view(scanned_[i].equivalenceClass->key), hashKey_);
            place(hash, std::move(scanned_[i].equivalenceClass));
        }
        return;
    }
    const std::size_t slots = mask_ + 1;
    if (2 * (size_ + 1) <= slots) {
        return;
    }
    std::unique_ptr<HashedSlot[]> table(new HashedSlot[2 * slots]());
    std::unique_ptr<HashedSlot[]> old = std::move(slots_);
    slots_ = std::move(table);
    mask_ = 2 * slots - 1;
    for (std::size_t slot = 0; slot < slots; ++slot) {
        if (old[slot].equivalenceClass) {
            place(old[slot].hash, std::move(old[slot].equivalenceClass));
        }
    }
}

void ClassIndex::scanIfSmall() noexcept {
    if (!slots_ || size_ > kScannedClasses / 2) {
        return;
    }
    std::unique_ptr<HashedSlot[]> old = std::move(slots_);
    std::size_t filled = 0;
    for (std::size_t slot = 0; slot <= mask_; ++slot) {
        if (old[slot].equivalenceClass) {
            scanned_[filled++] = ScannedClass::of(std::move(old[slot].equivalenceClass));
        }
    }
    mask_ = 0;
}

}  // namespace detail
}  // namespace busport
