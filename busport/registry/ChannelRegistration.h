// ChannelRegistration: the table of callbacks per MessageAddress.
//
// Each registration is one entry holding a copy of the address and of the
// callable. Entries are grouped by equivalence class (addresses whose
// concatenations topic + type are the same text, see MessageAddress.h), each
// class in registration order, and a message reaches every entry whose
// address is equivalent to the message's (target topic, message type), in
// registration order. Finding the message's class costs the same however
// many addresses the table holds (docs/design.md says how). Every call runs a
// fresh copy of the stored callable with its own shared pointer to the one
// message. Empty callables are refused with one error line through the
// Logger that the table found at its construction (which it never deletes),
// naming the address and ending in "Callback reference is NULL".
//
// Delivery walk: the message's class is found before the first callback
// runs. A callback may register further callbacks on the same table; one
// registered under the message's key runs later in the same delivery, one
// under any other key does not. A callback may also remove entries
// (unregisterCBs, unregisterAll, assignment to the table): removed entries
// are not called afterwards in that delivery, and one registered under the
// message's key after the removal still runs in it. A callback must not
// destroy the table that is delivering to it.
//
// Exceptions: a throwing callback ends the delivery (later callbacks are not
// called for that message) and the exception passes to the caller; the table
// is unchanged. So does std::bad_alloc when copying a callable for its call
// fails. Registering that runs out of memory leaves the table as it was; an
// assignment that does has removed the old entries and copied some of the
// source's, in order. Nothing here catches, and nothing that runs when a
// delivery ends, by return or by exception, can throw.
//
// Thread safety: executeRegisteredCBs only reads the table, so deliveries may
// run on several threads at once (each callback must then bear that), and
// they take no lock. The changes (registerCB, unregisterCBs, unregisterAll,
// assignment to the table) must not overlap one another: a caller that
// changes a table from several threads serializes those calls itself. They
// may overlap deliveries on other threads: a delivery sees the table as it
// was before a change or as it is after it (an assignment is a removal of
// every entry followed by one registration per copied entry). A callback
// registered under the message's key from another thread while a delivery is
// under way may or may not run in that delivery, and runs in every delivery
// that begins after registerCB has returned; a removed one may still run in a
// delivery under way on another thread, but in none that begins afterwards,
// and its callable is destroyed once no delivery can be calling it (at a
// later change, or with the table). Copying a table reads it like a
// delivery. Calls made from a callback on the delivering thread are covered
// above.
#ifndef BUSPORT_REGISTRY_CHANNELREGISTRATION_H
#define BUSPORT_REGISTRY_CHANNELREGISTRATION_H

#include <atomic>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"

class LocalMessage;
class Logger;

namespace busport {
namespace detail {
class ClassIndex;
struct TableDelivery;
}  // namespace detail
}  // namespace busport

class BUSPORT_EXPORT ChannelRegistration {
public:
    // An empty table logging through Logger::getDefaultInstance().
    ChannelRegistration();
    // Copies every entry in order, and the logger pointer.
    ChannelRegistration(const ChannelRegistration& other);
    // Replaces the entries with copies of other's (unless other is this
    // table) and takes other's logger pointer.
    ChannelRegistration& operator=(const ChannelRegistration& other);
    ~ChannelRegistration();

    // Appends a copy of `callback` under `address`, after the entries already
    // under an equivalent address. An empty callback is not stored; one error
    // line is logged instead.
    void registerCB(const MessageAddress& address, MessageCallback callback);
    // Runs every entry equivalent to the message's (target topic, message
    // type), in registration order. An empty pointer runs nothing.
    void executeRegisteredCBs(boost::shared_ptr<LocalMessage> message);
    // Removes every entry whose address is equivalent to `address`.
    void unregisterCBs(const MessageAddress& address);
    // Removes every entry.
    void unregisterAll();

private:
    friend struct busport::detail::TableDelivery;

    // The entries by equivalence class; null until the first registration,
    // so that a table that never holds a callback allocates nothing. Once
    // made (and published to deliveries on other threads) it stays for the
    // table's life: deliveries count themselves in it while they run.
    std::atomic<busport::detail::ClassIndex*> registrations;
    // Atomic because a copy reads it as a delivery reads the entries, while
    // an assignment on another thread may replace it.
    std::atomic<Logger*> logger;
};

#endif  // BUSPORT_REGISTRY_CHANNELREGISTRATION_H
