#include "busport/registry/ChannelRegistration.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "busport/detail/DeliveryFrames.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/registry/detail/ClassIndex.h"
#include "busport/registry/detail/LogLine.h"

namespace {

using busport::detail::AddressAccess;
using busport::detail::AddressView;
using busport::detail::ClassEntries;
using busport::detail::ClassIndex;
using busport::detail::DeliveryFrame;
using busport::detail::DeliveryFrameScope;
using busport::detail::EquivalenceClass;
using busport::detail::isDelivering;
using busport::detail::Registration;

// The walks of tables running on this thread, innermost first: a removal
// made from inside a callback finds here whether the table it changes is
// being walked on this very thread.
thread_local const DeliveryFrame<ChannelRegistration>* innermostDelivery = nullptr;

bool isDeliveringOnThisThread(const ChannelRegistration* table) { return isDelivering(innermostDelivery, table); }

// Marks the entries of a class removed during a walk: their callables are
// destroyed now, and the emptied entries, which every walk and copy skips,
// are erased when the walk ends. The class itself, its array of pointers to
// its entries, is left as it is.
void dropCallables(const ClassEntries& entries) {
    for (const std::unique_ptr<Registration>& entry : entries) {
        entry->callback.clear();
    }
}

// Removes the entries of one class: at once, or, while `table` is being
// walked on this thread, by dropping their callables. Returns whether entries
// were left to erase.
bool removeClass(const ChannelRegistration* table, ClassIndex& registrations, EquivalenceClass* found) {
    if (!isDeliveringOnThisThread(table)) {
        registrations.erase(found);
        return false;
    }
    dropCallables(found->entries);
    return true;
}

// The same for every class.
bool removeAll(const ChannelRegistration* table, ClassIndex* registrations) {
    if (registrations == nullptr || registrations->empty()) {
        return false;
    }
    if (!isDeliveringOnThisThread(table)) {
        registrations->clear();
        return false;
    }
    registrations->forEach([](const EquivalenceClass& equivalenceClass) { dropCallables(equivalenceClass.entries); });
    return true;
}

// Runs when a walk ends, in a destructor, perhaps while a callback's
// exception unwinds: it moves only pointers to entries and frees the removed
// ones, so it has nothing to throw.
void eraseRemovedEntries(ClassIndex& registrations) noexcept {
    static_assert(std::is_nothrow_move_assignable<ClassEntries::value_type>::value,
                  "erasing removed entries must not copy them");
    registrations.eraseIf([](EquivalenceClass& equivalenceClass) {
        ClassEntries& entries = equivalenceClass.entries;
        entries.erase(
            std::remove_if(entries.begin(), entries.end(),
                           [](const std::unique_ptr<Registration>& entry) { return entry->callback.empty(); }),
            entries.end());
        return entries.empty();
    });
}

// Erases what callbacks removed once the outermost walk of `table` on this
// thread has ended. Kept out of line: the end of every walk tests only the
// flag.
#if defined(__GNUC__)
__attribute__((noinline))
#endif
void eraseRemovedEntriesAfterOutermostWalk(const ChannelRegistration* table, ClassIndex& registrations,
                                           bool& removedDuringDelivery) noexcept {
    if (!isDeliveringOnThisThread(table)) {
        removedDuringDelivery = false;
        eraseRemovedEntries(registrations);
    }
}

// The index of a table, made at its first registration.
ClassIndex& indexOf(std::unique_ptr<ClassIndex>& registrations) {
    if (!registrations) {
        registrations = std::make_unique<ClassIndex>();
    }
    return *registrations;
}

void copyEntries(const ClassIndex* from, std::unique_ptr<ClassIndex>& to) {
    if (from == nullptr || from->empty()) {
        return;
    }
    ClassIndex& index = indexOf(to);
    from->forEach([&index](const EquivalenceClass& equivalenceClass) {
        for (const std::unique_ptr<Registration>& entry : equivalenceClass.entries) {
            if (!entry->callback.empty()) {
                index.add(std::make_unique<Registration>(entry->address, entry->callback));
            }
        }
    });
}

}  // namespace

ChannelRegistration::ChannelRegistration() : logger(Logger::getDefaultInstance()), removedDuringDelivery(false) {}

ChannelRegistration::ChannelRegistration(const ChannelRegistration& other)
    : logger(other.logger), removedDuringDelivery(false) {
    copyEntries(other.registrations.get(), registrations);
}

ChannelRegistration& ChannelRegistration::operator=(const ChannelRegistration& other) {
    if (this != &other) {
        removedDuringDelivery |= removeAll(this, registrations.get());
        copyEntries(other.registrations.get(), registrations);
    }
    logger = other.logger;
    return *this;
}

ChannelRegistration::~ChannelRegistration() = default;

void ChannelRegistration::registerCB(const MessageAddress& address, MessageCallback callback) {
    if (callback.empty()) {
        if (logger != nullptr) {
            logger->logError(busport::detail::formatLogLine(__FILE__, __LINE__,
                                                            "Busport: Error registering callback to topic " +
                                                                address.getTopic() + " and type " +
                                                                address.getMsgType() + ". Callback reference is NULL"));
        }
        return;
    }
    indexOf(registrations).add(std::make_unique<Registration>(address, std::move(callback)));
}

void ChannelRegistration::executeRegisteredCBs(boost::shared_ptr<LocalMessage> message) {
    if (!message || !registrations || registrations->empty()) {
        return;
    }
    // The message outlives the walk (this call holds a pointer to it) and its
    // texts cannot change, so the key refers to them instead of copying them.
    const std::string& messageType = message->getMessageType();
    const std::string& targetTopic = message->getTargetTopic();
    const AddressView key{targetTopic, messageType};

    const EquivalenceClass* found = registrations->find(key);
    if (found == nullptr) {
        return;
    }
    // The class stays where it is for the whole walk: registering adds
    // classes without moving existing ones, and removals made meanwhile
    // only empty entries (see removeClass). Its array of entries may be reallocated
    // when a callback registers under this key, so the walk goes by
    // position, and it reads the size afresh after every call, which reaches
    // those new entries.
    const ClassEntries& entries = found->entries;

    // Erases what callbacks removed once the outermost walk of this table on
    // this thread has ended, by return or by exception. Made before the
    // walk's frame, so that it runs after the frame has left the thread's
    // list.
    class EraseRemovedAtEnd {
    public:
        explicit EraseRemovedAtEnd(ChannelRegistration& table) : table_(table) {}
        ~EraseRemovedAtEnd() {
            if (table_.removedDuringDelivery) {
                eraseRemovedEntriesAfterOutermostWalk(&table_, *table_.registrations, table_.removedDuringDelivery);
            }
        }
        EraseRemovedAtEnd(const EraseRemovedAtEnd&) = delete;
        EraseRemovedAtEnd& operator=(const EraseRemovedAtEnd&) = delete;

    private:
        ChannelRegistration& table_;
    };
    const EraseRemovedAtEnd eraseRemovedAtEnd(*this);
    const DeliveryFrameScope<ChannelRegistration> walk(innermostDelivery, this);

    // By position, not by iterator: callbacks may append to `entries`, which
    // would invalidate a range-for's iterators.
    // NOLINTNEXTLINE(modernize-loop-convert)
    for (std::size_t position = 0; position < entries.size(); ++position) {
        const MessageCallback& stored = entries[position]->callback;
        if (stored.empty()) {
            continue;  // removed by a callback earlier in this delivery
        }
        // A fresh copy per call: what the callable changes in itself during
        // the call is not kept for the next delivery.
        MessageCallback callable(stored);
        callable(message);
    }
}

void ChannelRegistration::unregisterCBs(const MessageAddress& address) {
    if (!registrations || registrations->empty()) {
        return;
    }
    if (EquivalenceClass* found = registrations->find(AddressAccess::view(address))) {
        removedDuringDelivery |= removeClass(this, *registrations, found);
    }
}

void ChannelRegistration::unregisterAll() { removedDuringDelivery |= removeAll(this, registrations.get()); }
