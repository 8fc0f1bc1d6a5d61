#include "busport/registry/ChannelRegistration.h"

#include <iterator>
#include <string>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/registry/detail/LogLine.h"

namespace {

using busport::detail::RegistrationMap;

// The deliveries running on a thread, innermost first, as a list of frames
// that live on the delivering stack. A removal made from inside a callback
// finds here whether the table it changes is being walked on this very
// thread. The list head is a plain pointer: nothing runs at thread start or
// exit.
struct DeliveryFrame {
    const ChannelRegistration* table;
    const DeliveryFrame* outer;
};

thread_local const DeliveryFrame* innermostDelivery = nullptr;

bool isDeliveringOnThisThread(const ChannelRegistration* table) {
    for (const DeliveryFrame* frame = innermostDelivery; frame != nullptr; frame = frame->outer) {
        if (frame->table == table) {
            return true;
        }
    }
    return false;
}

// Removes the entries of [first, last): at once, or, while `table` is being
// walked on this thread, by destroying their callables now and leaving the
// emptied nodes, which every walk and copy skips, to be erased when the walk
// ends. Returns whether nodes were left to erase.
bool removeEntries(const ChannelRegistration* table, RegistrationMap& registrations, RegistrationMap::iterator first,
                   RegistrationMap::iterator last) {
    if (first == last) {
        return false;
    }
    if (!isDeliveringOnThisThread(table)) {
        registrations.erase(first, last);
        return false;
    }
    for (auto entry = first; entry != last; ++entry) {
        entry->second.clear();
    }
    return true;
}

void eraseRemovedEntries(RegistrationMap& registrations) {
    for (auto entry = registrations.begin(); entry != registrations.end();) {
        entry = entry->second.empty() ? registrations.erase(entry) : std::next(entry);
    }
}

void copyEntries(const RegistrationMap& from, RegistrationMap& to) {
    for (const auto& entry : from) {
        if (!entry.second.empty()) {
            to.emplace_hint(to.end(), entry);
        }
    }
}

}  // namespace

ChannelRegistration::ChannelRegistration() : logger(Logger::getDefaultInstance()), removedDuringDelivery(false) {}

ChannelRegistration::ChannelRegistration(const ChannelRegistration& other)
    : logger(other.logger), removedDuringDelivery(false) {
    copyEntries(other.registrations, registrations);
}

ChannelRegistration& ChannelRegistration::operator=(const ChannelRegistration& other) {
    if (this != &other) {
        removedDuringDelivery |= removeEntries(this, registrations, registrations.begin(), registrations.end());
        copyEntries(other.registrations, registrations);
    }
    logger = other.logger;
    return *this;
}

ChannelRegistration::~ChannelRegistration() = default;

void ChannelRegistration::registerCB(const MessageAddress& address, MessageCallback callback) {
    if (callback.empty()) {
        if (logger != nullptr) {
            logger->logError(busport::detail::formatLogLine(
                __FILE__, __LINE__,
                "Busport: Error registering callback to topic " + address.getTopic() + " and type " +
                    address.getMsgType() + ". Callback reference is NULL"));
        }
        return;
    }
    // A multimap inserts after every entry with an equivalent key, which
    // keeps registration order within an equivalence class.
    registrations.emplace(address, std::move(callback));
}

void ChannelRegistration::executeRegisteredCBs(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return;
    }
    // The message outlives the walk (this call holds a pointer to it) and its
    // texts cannot change, so the key refers to them instead of copying them.
    const std::string& messageType = message->getMessageType();
    const std::string& targetTopic = message->getTargetTopic();
    const busport::detail::AddressView key{targetTopic, messageType};

    // Both ends of the range are fixed before the first callback runs.
    const auto range = registrations.equal_range(key);

    // Registers this walk with the thread for its length, and erases what
    // callbacks removed once the outermost walk of this table on this thread
    // ends, by return or by exception.
    class Walk {
    public:
        explicit Walk(ChannelRegistration& table) : table_(table), frame_{&table, innermostDelivery} {
            innermostDelivery = &frame_;
        }
        ~Walk() {
            innermostDelivery = frame_.outer;
            if (table_.removedDuringDelivery && !isDeliveringOnThisThread(&table_)) {
                table_.removedDuringDelivery = false;
                eraseRemovedEntries(table_.registrations);
            }
        }
        Walk(const Walk&) = delete;
        Walk& operator=(const Walk&) = delete;

    private:
        ChannelRegistration& table_;
        DeliveryFrame frame_;
    };
    const Walk walk(*this);

    // A callback may register under a key that sorts between the last entry
    // of the range and its fixed end (or, when the range ends the table,
    // after it): such an entry is not the message's, so the walk ends at the
    // first key that is not equivalent. Entries added under the message's own
    // key come before any of those and are still reached.
    const busport::detail::ReversedConcatenationLess less;
    for (auto entry = range.first; entry != range.second && !less(key, entry->first); ++entry) {
        if (entry->second.empty()) {
            continue;  // removed by a callback earlier in this delivery
        }
        // A fresh copy per call: what the callable changes in itself during
        // the call is not kept for the next delivery.
        MessageCallback callable(entry->second);
        callable(message);
    }
}

void ChannelRegistration::unregisterCBs(const MessageAddress& address) {
    const auto range = registrations.equal_range(address);
    removedDuringDelivery |= removeEntries(this, registrations, range.first, range.second);
}

void ChannelRegistration::unregisterAll() {
    removedDuringDelivery |= removeEntries(this, registrations, registrations.begin(), registrations.end());
}
