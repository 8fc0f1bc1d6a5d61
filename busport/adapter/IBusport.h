// IBusport: what a client holds to talk over the bus.
//
// Register callbacks per address (a topic plus a message type), remove them,
// send one-way messages, and send a request that blocks until one reply
// arrives. DispatcherBusport is the implementation backed by the process-wide
// MessageDispatcher; see its header for the threading contract.
#ifndef BUSPORT_ADAPTER_IBUSPORT_H
#define BUSPORT_ADAPTER_IBUSPORT_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/adapter/BusportStatus.h"
#include "busport/registry/MessageAddress.h"
#include "busport/registry/MessageCallback.h"

class LocalMessage;

class BUSPORT_EXPORT IBusport {
public:
    virtual ~IBusport();

    // Runs `callback` for every message delivered to `address`.
    virtual void registerCallback(MessageCallback callback, const MessageAddress& address) = 0;
    // Removes every callback registered under an address equivalent to `address`.
    virtual void unregisterCallbacks(const MessageAddress& address) = 0;
    // Removes every callback.
    virtual void clearRegistrations() = 0;
    // Publishes `message`, one way.
    virtual void send(boost::shared_ptr<LocalMessage> message) = 0;
    // Publishes `message` and waits up to `timeout` whole seconds for one
    // reply on its reply topic; writes the outcome to `status`.
    virtual boost::shared_ptr<LocalMessage> sendAndWait(boost::shared_ptr<LocalMessage> message, std::int32_t timeout,
                                                        BusportStatus& status) = 0;

protected:
    IBusport() = default;
    IBusport(const IBusport&) = default;
    IBusport& operator=(const IBusport&) = default;
};

#endif  // BUSPORT_ADAPTER_IBUSPORT_H
