// One delivery to a callback table, for the adapter that owns the table.
//
// Internal to the library: DispatcherBusport::receiveMessage calls it
// directly, within the library, with the message by reference, so that the
// dispatcher's call reaches the table without a call through the exported
// entry point and without a shared pointer of its own (each hand-over by
// value moves the pointer in and destroys what is left). The effect is that
// of ChannelRegistration::executeRegisteredCBs, which runs it too.
//
// Thread safety: as executeRegisteredCBs (ChannelRegistration.h).
#ifndef BUSPORT_REGISTRY_DETAIL_TABLEDELIVERY_H
#define BUSPORT_REGISTRY_DETAIL_TABLEDELIVERY_H

#include <boost/shared_ptr.hpp>

class ChannelRegistration;
class LocalMessage;

namespace busport {
namespace detail {

struct TableDelivery {
    // Runs every entry of `table` equivalent to the message's (target topic,
    // message type), in registration order; an empty pointer runs nothing.
    // `message` must stay valid for the call (it is the caller's).
    static void run(const ChannelRegistration& table, const boost::shared_ptr<LocalMessage>& message);
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REGISTRY_DETAIL_TABLEDELIVERY_H
