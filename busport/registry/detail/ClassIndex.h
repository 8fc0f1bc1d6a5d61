// The callback table's index: its equivalence classes, found by the text of
// a message's (target topic, message type).
//
// Internal to the library. A class holds the entries registered under
// addresses with one concatenation topic + type (AddressOrder.h), in
// registration order. Each class is allocated on its own and stays where it
// is until it is erased, so a delivery walking one class keeps its place
// while callbacks add other classes and the index reorganises itself.
//
// A few classes (up to kScannedClasses) are scanned: each is compared by its
// concatenation's length and last eight bytes, kept beside it, and only a
// class that matches both has its texts compared, word by word (after one
// such class turned out to differ, the others are first compared by a fold
// of their words, also kept beside them). No hash is
// computed, which for the usual adapter (a handful of addresses) is most of
// the cost of a lookup. Beyond that, an open-addressing table of a
// power-of-two size, linear probing, holds the classes under a keyed hash of
// their concatenation (ConcatenationHash.h) with the process's secret key, so
// that texts from outside cannot be chosen to pile up in one run of slots.
// When erasing brings the index back to kScannedClasses / 2 classes, it
// scans again.
//
// Invariant: a class in the index is never empty. add() makes a class only
// with its first entry, and erasing (erase, clear, eraseIf) removes whole
// classes, the table erasing a class once its last entry is gone. So empty()
// means that the table holds no entry, and a class that find() returns was
// registered under. (Entries whose callable was dropped during a delivery
// still count until the delivery ends and erases them.)
//
// Exceptions: add() allocates and on failure leaves the index as it was;
// nothing else allocates or throws.
//
// Thread safety: find() only reads and may run on several threads at once;
// everything else needs external synchronization.
#ifndef BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H
#define BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"
#include "busport/registry/detail/AddressOrder.h"
#include "busport/registry/detail/ConcatenationHash.h"

namespace busport {
namespace detail {

// One registration: its own copy of the address and of the callable. A
// callable left empty marks an entry removed during a delivery, waiting to
// be erased.
struct Registration {
    Registration(const MessageAddress& registeredAddress, MessageCallback registeredCallback)
        : address(registeredAddress), callback(std::move(registeredCallback)) {}

    MessageAddress address;
    MessageCallback callback;
};

// The entries of one equivalence class, in registration order. Each entry
// stays where it was allocated until it is erased: growing the class and
// erasing removed entries move only the pointers. A stored callable is never
// moved, which matters because boost::function "moves" a small callable kept
// in its own buffer by copying it, and a copy can throw; erasing runs at the
// end of a delivery, in a destructor, where nothing may throw.
typedef std::vector<std::unique_ptr<Registration>> ClassEntries;

// What a scan compares before it looks at a class's texts: the length of the
// concatenation and its last eight bytes (fewer, zero-padded, for a shorter
// text), the same for every split of one text. The end rather than the start,
// because texts of one service share long prefixes ("event://Client/...").
struct ConcatenationFingerprint {
    std::size_t length;
    std::uint64_t tail;

    static ConcatenationFingerprint of(const AddressView& address) noexcept {
        const std::size_t length = address.topic.size() + address.msgType.size();
        std::uint64_t tail = 0;
        if (address.msgType.size() >= sizeof tail) {
            std::memcpy(&tail, address.msgType.data() + address.msgType.size() - sizeof tail, sizeof tail);
        } else {
            // The tail straddles the two pieces, or the text is shorter.
            unsigned char bytes[sizeof tail] = {};
            const std::size_t fromType = address.msgType.size();
            const std::size_t fromTopic = std::min(address.topic.size(), sizeof tail - fromType);
            if (fromTopic != 0) {
                std::memcpy(bytes, address.topic.data() + address.topic.size() - fromTopic, fromTopic);
            }
            if (fromType != 0) {
                std::memcpy(bytes + fromTopic, address.msgType.data(), fromType);
            }
            std::memcpy(&tail, bytes, sizeof tail);
        }
        return ConcatenationFingerprint{length, tail};
    }

    bool operator==(const ConcatenationFingerprint& other) const noexcept {
        return length == other.length && tail == other.tail;
    }
};

// The XOR of the concatenation's eight-byte words, taken at the
// concatenation's own offsets (the last one zero-padded), computed piece by
// piece: the type, which starts at offset topic.size(), adds its own words
// rotated by that offset's remainder. Not a hash, only cheap: a scan uses it
// to tell apart texts that it has already found alike in length and ending
// (same-length topics of sibling services, say, that differ in the middle).
std::uint64_t concatenationFold(const AddressView& address) noexcept;

// One equivalence class: the address under which it was made, which lookups
// compare (every address of the class is equivalent to it), and its entries.
struct EquivalenceClass {
    MessageAddress key;
    ClassEntries entries;
};

class ClassIndex {
public:
    static constexpr std::size_t kScannedClasses = 8;

    ClassIndex() noexcept;
    ~ClassIndex();
    ClassIndex(const ClassIndex&) = delete;
    ClassIndex& operator=(const ClassIndex&) = delete;

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // The class of addresses equivalent to `key`, or null.
    EquivalenceClass* find(const AddressView& key) const noexcept {
        if (slots_) {
            return findHashed(key);
        }
        const ConcatenationFingerprint fingerprint = ConcatenationFingerprint::of(key);
        for (std::size_t i = 0; i < size_; ++i) {
            const ScannedClass& candidate = scanned_[i];
            if (candidate.fingerprint == fingerprint) {
                // Usually the first class alike in length and ending is the one.
                if (sameConcatenation(AddressAccess::view(candidate.equivalenceClass->key), key)) {
                    return candidate.equivalenceClass.get();
                }
                return findAmongAlike(key, fingerprint, i + 1);
            }
        }
        return nullptr;
    }

    // Appends `entry` to the class of its address, which is made when there
    // is none. On failure (std::bad_alloc) the index is as it was and the
    // entry is destroyed.
    void add(std::unique_ptr<Registration> entry);

    // Erases and destroys `found`. REQUIRES: found was returned by find().
    void erase(EquivalenceClass* found) noexcept;

    // Erases and destroys every class.
    void clear() noexcept;

    // Calls visit(EquivalenceClass&) for every class, in no particular order.
    // REQUIRES: visit adds and erases no class.
    template <typename Visit>
    void forEach(Visit visit) const {
        if (!slots_) {
            for (std::size_t i = 0; i < size_; ++i) {
                visit(*scanned_[i].equivalenceClass);
            }
            return;
        }
        for (std::size_t slot = 0; slot <= mask_; ++slot) {
            if (slots_[slot].equivalenceClass) {
                visit(*slots_[slot].equivalenceClass);
            }
        }
    }

    // Erases every class for which erasing(EquivalenceClass&) returns true.
    // `erasing` may change the class it is given; it may be called more than
    // once for one class and must then give the same answer.
    template <typename Erasing>
    void eraseIf(Erasing erasing) noexcept {
        if (!slots_) {
            for (std::size_t i = 0; i < size_;) {
                if (erasing(*scanned_[i].equivalenceClass)) {
                    eraseScanned(i);  // the last class moves into i
                } else {
                    ++i;
                }
            }
            return;
        }
        // Erasing a slot shifts later members of its run back into it, so
        // the slot is looked at again; a run that wraps round the end brings
        // classes already seen back to the end, which is why `erasing` may
        // see a class twice.
        for (std::size_t slot = 0; slot <= mask_;) {
            if (slots_[slot].equivalenceClass && erasing(*slots_[slot].equivalenceClass)) {
                eraseSlot(slot);
            } else {
                ++slot;
            }
        }
        scanIfSmall();
    }

private:
    // A scanned class with its fingerprint beside it, so that a scan reads
    // only this array until a fingerprint matches.
    struct ScannedClass {
        ConcatenationFingerprint fingerprint;
        std::uint64_t fold;
        std::unique_ptr<EquivalenceClass> equivalenceClass;

        static ScannedClass of(std::unique_ptr<EquivalenceClass> made) noexcept {
            const AddressView key = AddressAccess::view(made->key);
            return ScannedClass{ConcatenationFingerprint::of(key), concatenationFold(key), std::move(made)};
        }
    };
    // A slot of the table, empty when it holds no class; the hash beside
    // the class, so that probing past other classes reads only the slots.
    struct HashedSlot {
        std::size_t hash;
        std::unique_ptr<EquivalenceClass> equivalenceClass;
    };

    // Out of line, so that the scan stays small enough to be inlined.
    EquivalenceClass* findHashed(const AddressView& key) const noexcept;
    // The rest of a scan from `next` on, once a class alike in length and
    // ending has turned out to be another text: by the fold first.
    EquivalenceClass* findAmongAlike(const AddressView& key, const ConcatenationFingerprint& fingerprint,
                                     std::size_t next) const noexcept;
    void eraseScanned(std::size_t position) noexcept;
    void eraseSlot(std::size_t slot) noexcept;
    // Puts a class into the table. REQUIRES: hashing, a free slot left.
    void place(std::size_t hash, std::unique_ptr<EquivalenceClass> made) noexcept;
    // Makes room for one more class: from scanning to hashing, or to a
    // table twice the size.
    void reserveOneMore();
    void scanIfSmall() noexcept;

    std::size_t size_;
    // Scanning while slots_ is null: the classes are scanned_[0, size_).
    ScannedClass scanned_[kScannedClasses];
    // Hashing: 2^k slots, an empty one null, at most half of them used.
    std::unique_ptr<HashedSlot[]> slots_;
    std::size_t mask_;
    HashKey hashKey_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H
