/*
 * Groups registrations by the text of topic + type, so that lookups find a group without a lock
 * while changes, which must not overlap one another, rearrange them. A few classes sit in a
 * scanned array, more in a hash table with linear probing. A change fills new memory completely,
 * publishes it with a release store, and puts what it replaced or unlinked on the retired list
 * instead of deleting it. Changes then call reclaim(), which frees the part of that list the epoch
 * domain reports as past.
 */
#include "busport/registry/detail/ClassIndex.h"

#include <utility>

#include "busport/registry/detail/ProcessHashKey.h"

namespace busport {
namespace detail {

namespace {

// The table's size when scanning stops, and the least one ever made: a
// rebuilt table keeps at least three quarters of its slots free, so that
// classes made and removed one after another fill half of it before the next
// rebuild.
constexpr std::size_t kFirstTableSlots = 4 * ClassIndex::kScannedClasses;

// What a hashed slot's tombstone points to; its address is only compared.
alignas(EquivalenceClass) unsigned char tombstoneMark[1];

}  // namespace

// XORs each byte of the concatenation into the lane given by its position modulo 8, so equivalent
// addresses fold alike wherever they are split. The type is folded from lane 0 and then rotated by
// the topic's length. ("ab", "c") gives 0x6261 ^ 0x630000 and ("a", "bc") gives 0x61 ^ 0x636200,
// both 0x636261.
std::uint64_t concatenationFold(const AddressView& address) noexcept {
    const auto pieceFold = [](std::string_view piece) noexcept {
        constexpr std::size_t kWord = sizeof(std::uint64_t);
        std::uint64_t fold = 0;
        std::size_t offset = 0;
        for (; offset + kWord <= piece.size(); offset += kWord) {
            fold ^= loadLittleEndianWord(piece.data() + offset);
        }
        const std::size_t rest = piece.size() - offset;
        // For 11 bytes, rest is 3: the word at offset 3 is shifted right by 40 bits, which drops
        // bytes 3 to 7 and leaves bytes 8 to 10 in lanes 0 to 2. A piece shorter than a word goes
        // byte by byte, because such a load would read outside it.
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
    // Rotation 0 is handled apart because shifting a 64-bit value by 64 is undefined.
    const std::uint64_t rotated = rotation == 0 ? typeFold : (typeFold << rotation) | (typeFold >> (64 - rotation));
    return pieceFold(address.topic) ^ rotated;
}

// Takes the entry by reference and releases it only in the body, after the allocations: if one
// throws, the caller's pointer still owns the entry.
EquivalenceClass::EquivalenceClass(std::unique_ptr<Registration>& first)
    : key(first->address), entries_(new ClassEntries(1)), unlinked_(false) {
    entries_.load(std::memory_order_relaxed)->append(first.release());
}

// The class owns its entries, the array only points to them. That is why add() can retire an
// outgrown array without losing a registration.
EquivalenceClass::~EquivalenceClass() {
    const ClassEntries* held = entries_.load(std::memory_order_relaxed);
    for (std::size_t position = 0; position < held->size(); ++position) {
        delete held->at(position);
    }
    delete held;
}

// Zero slots means a scanned table. Otherwise the count must be a power of two, as mask_ picks the
// slot by its low bits: 32 slots give mask 31.
ClassTable::ClassTable(std::size_t hashedSlots, const HashKey& key)
    : scannedCount_(0),
      slots_(hashedSlots != 0 ? new HashedSlot[hashedSlots] : nullptr),
      mask_(hashedSlots != 0 ? hashedSlots - 1 : 0),
      occupied_(0),
      hashKey_(key) {}

EquivalenceClass* ClassTable::tombstone() noexcept {
    // Never dereferenced: a removed class's slot is told apart by this
    // address alone.
    return reinterpret_cast<EquivalenceClass*>(tombstoneMark);  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
}

// Probes from the hash's home slot until an empty one. Tombstones are stepped over, since the
// class sought may lie beyond them. The loop ends because hasRoom() keeps at least half the slots
// empty. The acquire load pairs with the release in place(), so the slot's hash is readable once
// its pointer is seen.
EquivalenceClass* ClassTable::findHashed(const AddressView& key) const noexcept {
    const std::size_t hash = hashConcatenation(key, hashKey_);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        const HashedSlot& candidate = slots_[slot];
        EquivalenceClass* held = candidate.equivalenceClass.load(std::memory_order_acquire);
        if (held == nullptr) {
            return nullptr;
        }
        if (held != tombstone() && candidate.hash == hash && sameConcatenation(AddressAccess::view(held->key), key)) {
            return held;
        }
    }
}

// Continues a scan from position next. Different texts can share a fold, so a match is still
// confirmed byte by byte; a null pointer marks a class removed from its position.
EquivalenceClass* ClassTable::findAmongAlike(const AddressView& key, const ConcatenationFingerprint& fingerprint,
                                             std::size_t next, std::size_t filled) const noexcept {
    const std::uint64_t fold = concatenationFold(key);
    for (std::size_t i = next; i < filled; ++i) {
        const ScannedClass& candidate = scanned_[i];
        if (candidate.fingerprint == fingerprint && candidate.fold == fold) {
            EquivalenceClass* held = candidate.equivalenceClass.load(std::memory_order_acquire);
            if (held != nullptr && sameConcatenation(AddressAccess::view(held->key), key)) {
                return held;
            }
        }
    }
    return nullptr;
}

// Counts used places, not live classes: unlink() gives none back, so removals also lead to a
// rebuild in time. With 32 slots, a 16th class still fits (2 * 16 <= 32) and a 17th does not.
bool ClassTable::hasRoom() const noexcept {
    if (!slots_) {
        return scannedCount_.load(std::memory_order_relaxed) < kScannedClasses;
    }
    return 2 * (occupied_ + 1) <= mask_ + 1;
}

// The caller must have made sure that there is room and that no class of this key is present;
// neither is checked here.
void ClassTable::place(EquivalenceClass* made, std::size_t& steps) noexcept {
    const AddressView key = AddressAccess::view(made->key);
    if (!slots_) {
        // Filled in full before the count publishes it.
        const std::size_t position = scannedCount_.load(std::memory_order_relaxed);
        ScannedClass& filling = scanned_[position];
        filling.fingerprint = ConcatenationFingerprint::of(key);
        filling.fold = concatenationFold(key);
        filling.equivalenceClass.store(made, std::memory_order_relaxed);
        scannedCount_.store(position + 1, std::memory_order_release);
        ++steps;
        return;
    }
    // Only a slot that never held anything: a reader may still be looking
    // at a tombstone's old class and its hash.
    const std::size_t hash = hashConcatenation(key, hashKey_);
    std::size_t slot = hash & mask_;
    for (++steps; slots_[slot].equivalenceClass.load(std::memory_order_relaxed) != nullptr; ++steps) {
        slot = (slot + 1) & mask_;
    }
    // The hash must be written before the release store, or a reader could see the class beside a
    // stale hash.
    slots_[slot].hash = hash;
    slots_[slot].equivalenceClass.store(made, std::memory_order_release);
    ++occupied_;
}

// In a hashed table the slot gets a tombstone, not null. If A sits in slot 5 and B, with the same
// home slot, in 6, a null in 5 would end the probe for B too early.
bool ClassTable::unlink(const EquivalenceClass* found, std::size_t& steps) noexcept {
    if (!slots_) {
        const std::size_t filled = scannedCount_.load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < filled; ++i) {
            ++steps;
            if (scanned_[i].equivalenceClass.load(std::memory_order_relaxed) == found) {
                scanned_[i].equivalenceClass.store(nullptr, std::memory_order_release);
                return true;
            }
        }
        return false;
    }
    const std::size_t hash = hashConcatenation(AddressAccess::view(found->key), hashKey_);
    for (std::size_t slot = hash & mask_;; slot = (slot + 1) & mask_) {
        ++steps;
        EquivalenceClass* held = slots_[slot].equivalenceClass.load(std::memory_order_relaxed);
        if (held == nullptr) {
            return false;
        }
        if (held == found) {
            slots_[slot].equivalenceClass.store(tombstone(), std::memory_order_release);
            return true;
        }
    }
}

ClassIndex::ClassIndex() noexcept
    : table_(nullptr), oldestRetired_(nullptr), newestRetired_(nullptr), retiredWaiting_(0), live_(0), steps_(0) {}

ClassIndex::~ClassIndex() {
    if (ClassTable* table = table_.load(std::memory_order_relaxed)) {
        table->forEach([](EquivalenceClass& held) { delete &held; });
        delete table;
    }
    freeList(oldestRetired_);
}

EpochDomain indexEpochs;

__attribute__((noinline)) EquivalenceClass* ClassIndex::findAfterRemoval(const AddressView& key) const noexcept {
    return find(key);
}

// Call only once new lookups can no longer reach the object. Appending keeps the list in order of
// retirement, which lets reclaim() stop at the first object not yet past. The link is inside the
// object, so nothing is allocated and removal cannot fail.
void ClassIndex::retire(Retirable* unlinked) noexcept {
    unlinked->retiredIn_ = epochs().tagRetirement();
    unlinked->nextRetired_ = nullptr;
    if (newestRetired_ == nullptr) {
        oldestRetired_ = unlinked;
        waitingSince_ = std::chrono::steady_clock::now();
    } else {
        newestRetired_->nextRetired_ = unlinked;
    }
    newestRetired_ = unlinked;
    ++retiredWaiting_;
}

// Frees the longest past prefix of the list, trying to advance the epoch at most twice, and only
// when advanceIsDue(). With five waiting and the first three past, the fourth becomes the oldest
// and retiredWaiting_ drops to 2 before anything is deleted.
void ClassIndex::reclaim() noexcept {
    if (oldestRetired_ == nullptr) {
        return;
    }
    EpochDomain& domain = epochs();
    // What can go is cut off the front of the list first, and freed last:
    // destroying a callable runs client code, which may change this index
    // again and finds it consistent.
    Retirable* const freeing = oldestRetired_;
    Retirable* lastFreed = nullptr;
    Retirable* kept = oldestRetired_;
    std::size_t freed = 0;
    const auto takePast = [&domain, &lastFreed, &kept, &freed]() noexcept {
        while (kept != nullptr && domain.isPast(kept->retiredIn_)) {
            lastFreed = kept;
            kept = kept->nextRetired_;
            ++freed;
        }
    };
    takePast();
    if (kept != nullptr && advanceIsDue()) {
        for (int advances = 0; kept != nullptr && advances < 2; ++advances) {
            const EpochDomain::Advance advanced = domain.tryAdvance();
            if (advanced == EpochDomain::Advance::kBlocked) {
                break;
            }
            if (advanced == EpochDomain::Advance::kQuiescent) {
                // Everything listed was retired before that call.
                lastFreed = newestRetired_;
                kept = nullptr;
                freed = retiredWaiting_;
                break;
            }
            takePast();
        }
        // Whatever is left waits its turn again.
        waitingSince_ = std::chrono::steady_clock::now();
    }
    if (lastFreed == nullptr) {
        return;
    }
    lastFreed->nextRetired_ = nullptr;
    oldestRetired_ = kept;
    if (kept == nullptr) {
        newestRetired_ = nullptr;
    }
    retiredWaiting_ -= freed;
    freeList(freeing);
}

bool ClassIndex::advanceIsDue() const noexcept {
    // The count is tested first, so the clock is read only while few objects wait.
    return retiredWaiting_ >= kRetiredBeforeAdvance ||
           std::chrono::steady_clock::now() - waitingSince_ >= kLongestWaitBeforeAdvance;
}

void ClassIndex::freeList(Retirable* first) noexcept {
    while (first != nullptr) {
        Retirable* next = first->nextRetired_;
        delete first;
        ++steps_;
        first = next;
    }
}

std::size_t ClassIndex::retiredCount() const noexcept {
    std::size_t count = 0;
    for (const Retirable* retired = oldestRetired_; retired != nullptr; retired = retired->nextRetired_) {
        ++count;
    }
    return count;
}

// Sizes for a quarter load at most: starting from 32 slots, 20 classes need 80 and get 128.
std::unique_ptr<ClassTable> ClassIndex::tableFor(std::size_t classes) {
    if (classes <= kScannedClasses) {
        return std::make_unique<ClassTable>(0, HashKey{0, 0});
    }
    std::size_t slots = kFirstTableSlots;
    while (slots < 4 * classes) {
        slots *= 2;
    }
    // Both may throw; nothing has changed yet.
    const HashKey key = processHashKey();
    return std::make_unique<ClassTable>(slots, key);
}

// Both tables point to the same classes; only the table is replaced. The old one is left unchanged
// for readers still probing it, and tombstones are not carried over.
void ClassIndex::replaceTable(std::unique_ptr<ClassTable> next) noexcept {
    ClassTable* current = table_.load(std::memory_order_relaxed);
    if (current != nullptr) {
        steps_ += current->hashed() ? current->mask_ + 1 : kScannedClasses;
        current->forEach([this, &next](EquivalenceClass& held) { next->place(&held, steps_); });
    }
    table_.store(next.release(), std::memory_order_release);
    if (current != nullptr) {
        retire(current);
    }
}

// Whatever can throw comes before the first visible change, so a failed add leaves the index as it
// was.
void ClassIndex::add(std::unique_ptr<Registration> entry) {
    if (EquivalenceClass* found = find(AddressAccess::view(entry->address))) {
        ClassEntries* entries = found->entries_.load(std::memory_order_relaxed);
        if (entries->size() < entries->capacity()) {
            entries->append(entry.release());
        } else {
            // On failure nothing has changed and `entry` still owns the entry.
            std::unique_ptr<ClassEntries> grown(new ClassEntries(2 * entries->capacity()));
            const std::size_t filled = entries->size();
            for (std::size_t position = 0; position < filled; ++position) {
                grown->append(entries->at(position));
            }
            grown->append(entry.release());
            steps_ += filled;
            // Capacity doubles, so a third entry moves two pointers into an array of four. A walk
            // on the old array can go on, as it stays intact until reclaimed.
            found->entries_.store(grown.release(), std::memory_order_release);
            retire(entries);
        }
    } else {
        // The entry is the class's from here on, destroyed with it if what
        // follows fails.
        std::unique_ptr<EquivalenceClass> made(new EquivalenceClass(entry));
        const ClassTable* table = table_.load(std::memory_order_relaxed);
        if (table == nullptr || !table->hasRoom()) {
            // Sized by live classes, so a table filled up by tombstones may be rebuilt at the same
            // size or smaller.
            replaceTable(tableFor(live_ + 1));
        }
        // Loaded again because replaceTable() may have retired the table read above.
        table_.load(std::memory_order_relaxed)->place(made.release(), steps_);
        ++live_;
    }
    reclaim();
}

void ClassIndex::remove(const AddressView& key) noexcept {
    EquivalenceClass* found = find(key);
    ++steps_;
    if (found == nullptr) {
        return;
    }
    table_.load(std::memory_order_relaxed)->unlink(found, steps_);
    // After the unlink: a walk that sees the mark and looks the key up again
    // no longer finds this class.
    found->unlinked_.store(true, std::memory_order_release);
    --live_;
    retire(found);
    shrinkIfSmall();
    // Comes last because freeing can run client code that changes this index again.
    reclaim();
}

// Back to scanning when few classes are left, if the memory for it is there:
// a removal must not fail.
void ClassIndex::shrinkIfSmall() noexcept {
    const ClassTable* table = table_.load(std::memory_order_relaxed);
    // Shrinking waits for half of kScannedClasses, not the full number, so that the next few
    // registrations do not force a rebuild straight away.
    if (table == nullptr || !table->hashed() || live_ > kScannedClasses / 2) {
        return;
    }
    std::unique_ptr<ClassTable> scanning(new (std::nothrow) ClassTable(0, HashKey{0, 0}));
    if (scanning) {
        replaceTable(std::move(scanning));
    }
}

void ClassIndex::clear() noexcept {
    ClassTable* table = table_.load(std::memory_order_relaxed);
    if (table == nullptr) {
        return;
    }
    // The table is withdrawn before its classes are marked, so a walk that sees a mark and looks
    // up again cannot find the old class. The withdrawn table keeps its pointers for readers
    // already in it, and the next add() makes a new one.
    table_.store(nullptr, std::memory_order_release);
    steps_ += table->hashed() ? table->mask_ + 1 : kScannedClasses;
    table->forEach([this](EquivalenceClass& held) {
        held.unlinked_.store(true, std::memory_order_release);
        retire(&held);
    });
    retire(table);
    live_ = 0;
    reclaim();
}

}  // namespace detail
}  // namespace busport
