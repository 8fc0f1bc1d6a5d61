// The callback table's index: its equivalence classes, found by the text of
// a message's (target topic, message type), and the walk that delivers a
// message to the entries of its class.
//
// Internal to the library. A class holds the entries registered under
// addresses with one concatenation topic + type (AddressOrder.h), in
// registration order. Entries are only ever appended to a class, and a
// class is only ever removed whole, so an entry keeps its position in its
// class for the class's life.
//
// A few classes (up to kScannedClasses) are scanned: each is compared by its
// concatenation's length and last eight bytes, kept beside it, and only a
// class that matches both has its texts compared, word by word (after one
// such class turned out to differ, the others are first compared by a fold
// of their words, also kept beside them). A table that has only ever held one
// class compares its texts at once. No hash is computed, which for the usual
// adapter (a handful of addresses) is most of the cost of a lookup. A
// delivery's lookup and walk are forced inline, their rare paths kept out
// of line: the compiler would otherwise split the walk into calls whose
// register saves cost as much as the comparison itself.
// Beyond that, an open-addressing table of a power-of-two size, linear
// probing, holds the classes under a keyed hash of their concatenation
// (ConcatenationHash.h) with the process's secret key, so that texts from
// outside cannot be chosen to pile up in one run of slots. Finding a class,
// adding one and removing one cost the same however many classes there are
// (amortised over the rebuilds that growth makes).
//
// Deliveries on other threads. Changes (add, remove, clear) need external
// synchronization among themselves, but may run while deliveries run on
// other threads, and from inside the callbacks of a delivery. A delivery
// sees each change whole, before or after: everything it reads is published
// by one release store and never changed in place where it could read it.
// A class's entries sit in an array with an atomic size, appended in place
// while room lasts, otherwise copied into a larger array that replaces it.
// The scanned positions are filled once each, in order, and emptied for a
// removal; the hashed slots go from empty to a class to a tombstone, never
// back, and a table with no room left is rebuilt into a new one. What a
// change unlinks (a class with its entries, an outgrown array, a replaced
// table) is retired, and freed once no delivery that may still read it is
// running: deliveries hold a section of the library's epoch domain
// (busport/detail/EpochDomain.h), which costs them no atomic read-modify-
// write; a change tags what it retires with the domain's epoch, and frees
// what is two epochs back. Moving the epoch on makes a process-wide fence, a
// system call, so a change does that (at most twice) only once
// kRetiredBeforeAdvance objects wait, or the oldest has waited
// kLongestWaitBeforeAdvance; it then frees what is past, or everything when
// no delivery runs anywhere. Nobody ever waits: what a change retires is
// freed by a later change or by the destructor.
//
// Exceptions: add() allocates and on failure leaves the index as it was;
// nothing else allocates (remove() may try to, without throwing) or throws,
// except what the callbacks of a delivery throw.
#ifndef BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H
#define BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "busport/detail/EpochDomain.h"
#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"
#include "busport/registry/detail/AddressOrder.h"
#include "busport/registry/detail/ConcatenationHash.h"

namespace busport {
namespace detail {

// What a change unlinks and the index frees later, once no delivery can
// still be reading it; linked into the index's retired lists through itself,
// so that retiring allocates nothing and cannot fail.
class Retirable {
public:
    Retirable() noexcept = default;
    virtual ~Retirable() = default;
    Retirable(const Retirable&) = delete;
    Retirable& operator=(const Retirable&) = delete;

private:
    friend class ClassIndex;
    Retirable* nextRetired_ = nullptr;
    // The epoch tag taken when it was retired.
    std::uint64_t retiredIn_ = 0;
};

// One registration: its own copy of the address and of the callable. The
// class that holds it owns it; none of its fields changes while it is stored.
struct Registration {
    // The callable as a plain function, when that is what it holds.
    typedef void (*PlainFunction)(boost::shared_ptr<LocalMessage>);

    Registration(const MessageAddress& registeredAddress, MessageCallback registeredCallback)
        : address(registeredAddress),
          callback(std::move(registeredCallback)),
          plainFunction(plainFunctionOf(callback)) {}

    MessageAddress address;
    MessageCallback callback;
    // Null unless `callback` holds a plain function. A copy of a function
    // pointer is the pointer itself, so a delivery calls it directly: that is
    // calling a fresh copy of the callable, without boost::function's copy,
    // its destruction and its indirect call through the invoker.
    PlainFunction plainFunction;

private:
    static PlainFunction plainFunctionOf(const MessageCallback& held) noexcept {
        const PlainFunction* function = held.target<PlainFunction>();
        return function != nullptr ? *function : nullptr;
    }
};

// The entries of one class in registration order, as pointers: growing the
// class copies only the pointers into a new array, never a stored callable
// (boost::function "moves" a small callable by copying it, which can throw).
// The entries below size() are fixed; the writer fills the next one, then
// publishes it by raising the size.
class ClassEntries final : public Retirable {
public:
    // Room for `capacity` entries (std::bad_alloc on failure).
    explicit ClassEntries(std::size_t capacity) : size_(0), capacity_(capacity), slots_(new Registration*[capacity]) {}

    std::size_t size() const noexcept { return size_.load(std::memory_order_acquire); }
    std::size_t capacity() const noexcept { return capacity_; }
    // REQUIRES: position < size().
    const Registration& operator[](std::size_t position) const noexcept { return *slots_[position]; }

private:
    friend class ClassIndex;
    friend class EquivalenceClass;
    // REQUIRES: the writer; size() < capacity().
    void append(Registration* entry) noexcept {
        const std::size_t filled = size_.load(std::memory_order_relaxed);
        slots_[filled] = entry;
        size_.store(filled + 1, std::memory_order_release);
    }
    Registration* at(std::size_t position) const noexcept { return slots_[position]; }

    std::atomic<std::size_t> size_;
    const std::size_t capacity_;
    const std::unique_ptr<Registration*[]> slots_;
};

// One equivalence class: the address under which it was made, which lookups
// compare (every address of the class is equivalent to it), and its entries,
// which it owns. Once removed from the index it is marked unlinked, and a
// walk that stands in it looks the key up again.
class EquivalenceClass final : public Retirable {
public:
    const MessageAddress key;

    // The entries at this moment; a walk reads them afresh after each call.
    const ClassEntries& entries() const noexcept { return *entries_.load(std::memory_order_acquire); }
    bool unlinked() const noexcept { return unlinked_.load(std::memory_order_acquire); }

    ~EquivalenceClass() override;

private:
    friend class ClassIndex;
    // A class that takes `first` as its one entry (std::bad_alloc on
    // failure: `first` then still owns the entry).
    explicit EquivalenceClass(std::unique_ptr<Registration>& first);

    std::atomic<ClassEntries*> entries_;
    std::atomic<bool> unlinked_;
};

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

// The classes as one published table: scanned positions, or hashed slots.
// A position or slot is filled once; the table is replaced, not reshaped.
class ClassTable final : public Retirable {
public:
    static constexpr std::size_t kScannedClasses = 8;

    // A scanned position: the class (null once removed) and what a scan
    // compares first, written before the position is published.
    struct ScannedClass {
        ConcatenationFingerprint fingerprint{0, 0};
        std::uint64_t fold = 0;
        std::atomic<EquivalenceClass*> equivalenceClass{nullptr};
    };
    // A hashed slot: empty (null), a class, or a tombstone; the hash beside
    // the class, so that probing past other classes reads only the slots.
    struct HashedSlot {
        std::size_t hash = 0;
        std::atomic<EquivalenceClass*> equivalenceClass{nullptr};
    };

    // Scanning when `hashedSlots` is 0 (nothing allocated beyond the table
    // itself), otherwise that many hashed slots (a power of two) under
    // `key`. std::bad_alloc on failure.
    ClassTable(std::size_t hashedSlots, const HashKey& key);

    bool hashed() const noexcept { return slots_ != nullptr; }

    // The class of addresses equivalent to `key`, or null. Always inline:
    // it is most of a delivery, and its rare paths are calls of their own.
    __attribute__((always_inline)) EquivalenceClass* find(const AddressView& key) const noexcept {
        if (slots_) {
            return findHashed(key);
        }
        const std::size_t filled = scannedCount_.load(std::memory_order_acquire);
        if (filled == 1) {
            // The usual adapter listens on one address: there is nothing to
            // pass over, so its text is compared at once, which rejects a
            // different length as quickly as the fingerprint would.
            EquivalenceClass* only = scanned_[0].equivalenceClass.load(std::memory_order_acquire);
            return only != nullptr && sameConcatenation(AddressAccess::view(only->key), key) ? only : nullptr;
        }
        const ConcatenationFingerprint fingerprint = ConcatenationFingerprint::of(key);
        for (std::size_t i = 0; i < filled; ++i) {
            const ScannedClass& candidate = scanned_[i];
            if (candidate.fingerprint == fingerprint) {
                EquivalenceClass* equivalenceClass = candidate.equivalenceClass.load(std::memory_order_acquire);
                // Usually the first class alike in length and ending is the one.
                if (equivalenceClass != nullptr && sameConcatenation(AddressAccess::view(equivalenceClass->key), key)) {
                    return equivalenceClass;
                }
                return findAmongAlike(key, fingerprint, i + 1, filled);
            }
        }
        return nullptr;
    }

private:
    friend class ClassIndex;

    EquivalenceClass* findHashed(const AddressView& key) const noexcept;
    // The rest of a scan from `next` on, once a class alike in length and
    // ending has turned out to be another text (or removed): by the fold.
    EquivalenceClass* findAmongAlike(const AddressView& key, const ConcatenationFingerprint& fingerprint,
                                     std::size_t next, std::size_t filled) const noexcept;

    // Writer side. Whether one more class fits without a rebuild.
    bool hasRoom() const noexcept;
    // Puts a class in. REQUIRES: hasRoom(); steps counts the slots looked at.
    void place(EquivalenceClass* made, std::size_t& steps) noexcept;
    // Takes `found` out; false when this table does not hold it.
    bool unlink(const EquivalenceClass* found, std::size_t& steps) noexcept;
    // Calls visit(EquivalenceClass&) for every class held. Also run by
    // readers (a copy of the table), hence the acquiring loads.
    template <typename Visit>
    void forEach(Visit visit) const {
        if (!slots_) {
            const std::size_t filled = scannedCount_.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < filled; ++i) {
                if (EquivalenceClass* held = scanned_[i].equivalenceClass.load(std::memory_order_acquire)) {
                    visit(*held);
                }
            }
            return;
        }
        for (std::size_t slot = 0; slot <= mask_; ++slot) {
            EquivalenceClass* held = slots_[slot].equivalenceClass.load(std::memory_order_acquire);
            if (held != nullptr && held != tombstone()) {
                visit(*held);
            }
        }
    }
    // Marks a hashed slot whose class was removed; never dereferenced.
    static EquivalenceClass* tombstone() noexcept;

    // Scanning while slots_ is null: positions [0, scannedCount_) are filled.
    std::atomic<std::size_t> scannedCount_;
    ScannedClass scanned_[kScannedClasses];
    // Hashing: 2^k slots, of which occupied_ (classes and tombstones) at
    // most half.
    std::unique_ptr<HashedSlot[]> slots_;
    std::size_t mask_;
    std::size_t occupied_;
    HashKey hashKey_;
};

// The domain of every index's deliveries, so that a delivery costs the same
// however many tables there are. Constant-initialised and never destroyed
// (its members are atomics), so nothing runs at load or unload.
extern EpochDomain indexEpochs;

// Where the calling thread's slot in indexEpochs is, once a delivery on it
// has found out (EpochDomain::Section); null before. A plain pointer, so
// thread start and exit run nothing.
inline thread_local std::atomic<std::uint64_t>* indexEpochSlot;

class ClassIndex {
public:
    static constexpr std::size_t kScannedClasses = ClassTable::kScannedClasses;
    // When a change moves the epoch on for what waits to be freed: once this
    // many retired objects wait, or the oldest has waited this long.
    static constexpr std::size_t kRetiredBeforeAdvance = 64;
    static constexpr std::chrono::milliseconds kLongestWaitBeforeAdvance{100};

    ClassIndex() noexcept;
    // Frees every class and everything retired. REQUIRES: no delivery runs.
    ~ClassIndex();
    ClassIndex(const ClassIndex&) = delete;
    ClassIndex& operator=(const ClassIndex&) = delete;

    // A delivery's presence, for its lifetime: what the index retires while
    // it lasts stays allocated until it ends. Never blocks.
    // Every index of the library shares one domain, so that a delivery
    // costs the same however many tables there are.
    class Reading {
    public:
        explicit Reading(const ClassIndex& /*index*/) noexcept : section_(epochs(), indexEpochSlot) {}

    private:
        const EpochDomain::Section section_;
    };

    // The number of classes. Writer side.
    bool empty() const noexcept { return live_ == 0; }
    std::size_t size() const noexcept { return live_; }

    // The class of addresses equivalent to `key`, or null. REQUIRES: the
    // writer, or inside a Reading (the class stays valid while it lasts).
    __attribute__((always_inline)) EquivalenceClass* find(const AddressView& key) const noexcept {
        const ClassTable* table = table_.load(std::memory_order_acquire);
        return table != nullptr ? table->find(key) : nullptr;
    }

    // Delivery: calls call(const Registration&) for each entry of the
    // class of `key`, in registration order, reading the class afresh after
    // each call, so that entries appended meanwhile are reached. When the
    // class is removed meanwhile, its remaining entries are not called, and
    // the walk goes on with the class made for the key since, if any: it
    // holds only entries registered after the removal. An exception from
    // `call` ends the walk and passes on.
    template <typename Call>
    __attribute__((always_inline)) void deliver(const AddressView& key, Call&& call) const {
        const Reading reading(*this);
        const EquivalenceClass* walked = find(key);
        std::size_t position = 0;
        while (walked != nullptr) {
            if (walked->unlinked()) {
                walked = findAfterRemoval(key);
                position = 0;
                continue;
            }
            const ClassEntries& entries = walked->entries();
            if (position == entries.size()) {
                return;
            }
            call(entries[position++]);
        }
    }

    // Changes. Each needs external synchronization against the others; each
    // may run while deliveries run, on other threads or around the caller.

    // Appends `entry` to the class of its address, which is made when there
    // is none. On failure (std::bad_alloc) the index is as it was and the
    // entry is destroyed.
    void add(std::unique_ptr<Registration> entry);

    // Removes the class of addresses equivalent to `key`, if any, with its
    // entries; their callables are destroyed once no delivery can still be
    // calling them, by a later change or by the destructor.
    void remove(const AddressView& key) noexcept;

    // Removes every class.
    void clear() noexcept;

    // Calls visit(const EquivalenceClass&) for every class, in no particular
    // order; a class added or removed meanwhile may or may not be visited.
    // REQUIRES: the writer, or inside a Reading (the classes stay valid while
    // it lasts); visit changes nothing here.
    template <typename Visit>
    void forEach(Visit visit) const {
        if (const ClassTable* table = table_.load(std::memory_order_acquire)) {
            table->forEach([&visit](const EquivalenceClass& held) { visit(held); });
        }
    }

    // For tests: the slots, classes and retired objects that changes have
    // looked at so far, a measure of their work that does not depend on the
    // machine's speed.
    std::size_t stepsTaken() const noexcept { return steps_; }
    // For tests: the objects retired and not yet freed.
    std::size_t retiredCount() const noexcept;

private:
    // find() for a walk whose class was removed under it: rare, so out of
    // line, which keeps the walk's inlined lookup to one copy.
    EquivalenceClass* findAfterRemoval(const AddressView& key) const noexcept;
    // The library's domain for the deliveries of every index.
    static EpochDomain& epochs() noexcept { return indexEpochs; }
    void retire(Retirable* unlinked) noexcept;
    // Frees what no delivery can still read, moving the epoch on as far as
    // the running deliveries allow (at most twice) when that is due.
    void reclaim() noexcept;
    bool advanceIsDue() const noexcept;
    void freeList(Retirable* first) noexcept;
    // A table for `classes` classes (std::bad_alloc on failure).
    static std::unique_ptr<ClassTable> tableFor(std::size_t classes);
    // Puts the current classes into `next`, publishes it and retires the
    // current table. REQUIRES: next has room for them.
    void replaceTable(std::unique_ptr<ClassTable> next) noexcept;
    void shrinkIfSmall() noexcept;

    // Read by deliveries.
    std::atomic<ClassTable*> table_;
    // The writer's own: the retired objects, oldest first (so in the order
    // of their tags), how many, since when the oldest waits (or since the
    // last advance for them), the classes held, the work counter.
    Retirable* oldestRetired_;
    Retirable* newestRetired_;
    std::size_t retiredWaiting_;
    std::chrono::steady_clock::time_point waitingSince_;
    std::size_t live_;
    std::size_t steps_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_CLASSINDEX_H
