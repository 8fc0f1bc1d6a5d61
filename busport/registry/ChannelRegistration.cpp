#include "busport/registry/ChannelRegistration.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/registry/detail/ClassIndex.h"
#include "busport/registry/detail/LogLine.h"
#include "busport/registry/detail/TableDelivery.h"

namespace {

using busport::detail::AddressAccess;
using busport::detail::ClassIndex;
using busport::detail::EquivalenceClass;
using busport::detail::Registration;

// The index of a table, made at its first registration and published to
// deliveries on other threads, which may begin as soon as it is stored.
ClassIndex& indexOf(std::atomic<ClassIndex*>& registrations) {
    ClassIndex* index = registrations.load(std::memory_order_relaxed);
    if (index == nullptr) {
        index = new ClassIndex;
        registrations.store(index, std::memory_order_release);
    }
    return *index;
}

// Registers copies of `from`'s entries, class by class, each class in its
// order, in the index that `to()` returns; `to` is called only once there is
// an entry to copy, so that copying an empty table makes no index, and the
// index holds nothing but what this copy put there. The copy
// reads `from` as a delivery does, counted as one: changes on another thread
// may overlap it and free nothing it can still reach.
template <typename Target>
void copyEntries(const ClassIndex& from, Target to) {
    const ClassIndex::Reading reading(from);
    from.forEach([&to](const EquivalenceClass& equivalenceClass) {
        // A class is never empty, so `to` is called for an entry to copy.
        ClassIndex& target = to();
        // The source holds one class per key at a time, so a class of this
        // key that the copy has met before was removed before this one was
        // made: only the later one is kept, as a delivery would find it.
        target.remove(AddressAccess::view(equivalenceClass.key));
        const busport::detail::ClassEntries& entries = equivalenceClass.entries();
        for (std::size_t position = 0; position < entries.size(); ++position) {
            const Registration& entry = entries[position];
            target.add(std::make_unique<Registration>(entry.address, entry.callback));
        }
    });
}

}  // namespace

ChannelRegistration::ChannelRegistration() : registrations(nullptr), logger(Logger::getDefaultInstance()) {}

ChannelRegistration::ChannelRegistration(const ChannelRegistration& other)
    : registrations(nullptr), logger(other.logger.load(std::memory_order_acquire)) {
    if (const ClassIndex* from = other.registrations.load(std::memory_order_acquire)) {
        // Filled before anyone can see it, and freed if filling fails.
        std::unique_ptr<ClassIndex> copied;
        copyEntries(*from, [&copied]() -> ClassIndex& {
            if (!copied) {
                copied = std::make_unique<ClassIndex>();
            }
            return *copied;
        });
        registrations.store(copied.release(), std::memory_order_release);
    }
}

ChannelRegistration& ChannelRegistration::operator=(const ChannelRegistration& other) {
    if (this != &other) {
        unregisterAll();
        if (const ClassIndex* from = other.registrations.load(std::memory_order_acquire)) {
            copyEntries(*from, [this]() -> ClassIndex& { return indexOf(registrations); });
        }
    }
    logger.store(other.logger.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
}

ChannelRegistration::~ChannelRegistration() { delete registrations.load(std::memory_order_relaxed); }

void ChannelRegistration::registerCB(const MessageAddress& address, MessageCallback callback) {
    if (callback.empty()) {
        if (Logger* const log = logger.load(std::memory_order_acquire)) {
            log->logError(busport::detail::formatLogLine(__FILE__, __LINE__,
                                                         "Busport: Error registering callback to topic " +
                                                             address.getTopic() + " and type " + address.getMsgType() +
                                                             ". Callback reference is NULL"));
        }
        return;
    }
    indexOf(registrations).add(std::make_unique<Registration>(address, std::move(callback)));
}

void ChannelRegistration::executeRegisteredCBs(boost::shared_ptr<LocalMessage> message) {
    busport::detail::TableDelivery::run(*this, message);
}

void busport::detail::TableDelivery::run(const ChannelRegistration& table,
                                         const boost::shared_ptr<LocalMessage>& message) {
    const ClassIndex* index = table.registrations.load(std::memory_order_acquire);
    if (!message || index == nullptr) {
        return;
    }
    // The message outlives the walk (the caller holds a pointer to it) and its
    // texts cannot change, so the key refers to them instead of copying them.
    // One call of the message's library reaches both texts.
    const CommonMessageProperties& properties = message->getProperties();
    const AddressView key{properties.targetTopic, properties.messageType};

    index->deliver(key, [&message](const Registration& entry) {
        if (entry.plainFunction != nullptr) {
            entry.plainFunction(message);
            return;
        }
        // A fresh copy per call: what the callable changes in itself during
        // the call is not kept for the next delivery.
        MessageCallback callable(entry.callback);  // NOLINT(performance-unnecessary-copy-initialization)
        callable(message);
    });
}

void ChannelRegistration::unregisterCBs(const MessageAddress& address) {
    if (ClassIndex* index = registrations.load(std::memory_order_relaxed)) {
        index->remove(AddressAccess::view(address));
    }
}

void ChannelRegistration::unregisterAll() {
    if (ClassIndex* index = registrations.load(std::memory_order_relaxed)) {
        index->clear();
    }
}
