#include "busport/adapter/DispatcherBusport.h"

#include <exception>
#include <string>
#include <utility>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/registry/detail/TableDelivery.h"
#include "busport/request/DispatcherHelper.h"

DispatcherBusport::DispatcherBusport() = default;

DispatcherBusport::DispatcherBusport(const DispatcherBusport& other)
    : IBusport(other), IMessageSink(other), channelRegistration(other.channelRegistration) {}

DispatcherBusport& DispatcherBusport::operator=(const DispatcherBusport& other) {
    IMessageSink::operator=(other);
    channelRegistration = other.channelRegistration;
    return *this;
}

// Deliveries may still come while the owner lets go, so the subscriptions end
// before the table is released.
DispatcherBusport::~DispatcherBusport() { endSubscriptions(); }

void DispatcherBusport::registerCallback(MessageCallback callback, const MessageAddress& address) {
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    const std::string topic = address.getTopic();
    IMessageSink* sink = this;
    // A refused subscription is not acted on: the callback is stored anyway.
    dispatcher->subscribe(sink, topic);
    channelRegistration.registerCB(address, callback);
}

void DispatcherBusport::unregisterCallbacks(const MessageAddress& address) {
    channelRegistration.unregisterCBs(address);
}

void DispatcherBusport::clearRegistrations() { channelRegistration.unregisterAll(); }

void DispatcherBusport::send(boost::shared_ptr<LocalMessage> message) {
    MessageDispatcher::getInstance()->publish(message);
}

boost::shared_ptr<LocalMessage> DispatcherBusport::sendAndWait(boost::shared_ptr<LocalMessage> message,
                                                               std::int32_t timeout, BusportStatus& status) {
    boost::shared_ptr<LocalMessage> reply;
    try {
        reply = DispatcherHelper::sendAndWait(message, timeout);
    } catch (const std::exception&) {
        status = STATUS_FAILED;
        return boost::shared_ptr<LocalMessage>();
    }
    status = reply ? STATUS_OK : STATUS_FAILED;
    return reply;
}

// The table's delivery, reached directly and given the pointer by
// reference: the callbacks get their own copies, and this call's is the
// caller's to release.
void DispatcherBusport::receiveMessage(boost::shared_ptr<LocalMessage> message) {
    busport::detail::TableDelivery::run(channelRegistration, message);
}
