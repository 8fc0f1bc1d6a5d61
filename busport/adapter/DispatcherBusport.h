// DispatcherBusport: the adapter backed by the process-wide MessageDispatcher.
//
// registerCallback subscribes the adapter to the address's topic (on every
// call, whatever the dispatcher answers) and stores a copy of the callback in
// the adapter's ChannelRegistration; an empty callback is refused there with
// one log line, its topic staying subscribed. The dispatcher delivers through
// receiveMessage, which runs the callbacks of the message's address in
// registration order on the delivering thread. unregisterCallbacks and
// clearRegistrations shrink the table and tell the dispatcher nothing: the
// topics stay subscribed until the adapter is destroyed.
//
// send publishes through the process-wide dispatcher and ignores its result:
// a refused publication has no effect. An exception out of publish passes to
// the caller (the built-in hub passes on the first one a callback threw).
//
// sendAndWait sends a prepared message (its reply topic set by the caller)
// through DispatcherHelper, with its timeout (whole seconds from the call, or
// MessageHandler::NO_TIMEOUT), and writes STATUS_OK with the reply, or
// STATUS_FAILED with an empty pointer when no reply came (see
// DispatcherHelper.h for when) or a standard exception ended the request,
// without a log line; other exceptions pass with `status` unwritten.
//
// Ownership: clients own adapters, by value or on the heap. The dispatcher
// knows the adapter by its IMessageSink side. A copy (or an assignment) takes
// the source's table and flag but none of its subscriptions. Destruction ends
// the subscriptions first, with one unsubscribe(sink, ""), then releases the
// table: once that call has returned, no delivery reaches the table (the
// dispatcher waits for one in flight on another thread).
//
// Threads: the core library starts no thread; callbacks run on the thread the
// dispatcher delivers on (the NATS dispatcher's are its client's threads). send and sendAndWait use no adapter
// state and may run on any threads at any time, inside a callback too (its
// delivery then waits for the reply). Deliveries only read the table, take no
// lock and may run on several threads at once. Registering, removing and
// assigning change the table: they must not overlap one another (a client
// that changes one adapter from several threads serializes those calls), but
// they may overlap deliveries on other threads. A delivery sees each change whole: a callback
// runs in every delivery that begins after its registerCallback returned,
// and may or may not run in one already under way; a removed callback runs
// in no delivery that begins after the removal returned. A callback may
// register and remove callbacks of the adapter running it (removed ones are
// not called later in that delivery); it must not destroy that adapter.
//
// Destruction waits for the adapter's deliveries running on other threads,
// as an RCU grace period does, wherever it is called from; inside a callback
// of another adapter too. So a callback may destroy another adapter, unless
// that adapter's own deliveries may, at the same time, destroy the adapter
// running the callback: two threads, each inside a callback of one adapter
// that destroys the other, would wait for each other for ever. The same
// holds for dropping the last owner of a MessageHandler inside a callback.
//
// These are the threading rules for clients; docs/design.md explains how the
// table and the hub keep them.
#ifndef BUSPORT_ADAPTER_DISPATCHERBUSPORT_H
#define BUSPORT_ADAPTER_DISPATCHERBUSPORT_H

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/adapter/IBusport.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/registry/ChannelRegistration.h"

class BUSPORT_EXPORT DispatcherBusport : public IBusport, public IMessageSink {
public:
    // Subscribed to nothing; the dispatcher is not called.
    DispatcherBusport();
    // Copies the flag and the table; the dispatcher is not called.
    DispatcherBusport(const DispatcherBusport& other);
    // Takes other's flag and table; keeps this adapter's subscriptions.
    DispatcherBusport& operator=(const DispatcherBusport& other);
    ~DispatcherBusport() override;

    void registerCallback(MessageCallback callback, const MessageAddress& address) override;
    void unregisterCallbacks(const MessageAddress& address) override;
    void clearRegistrations() override;
    void send(boost::shared_ptr<LocalMessage> message) override;
    boost::shared_ptr<LocalMessage> sendAndWait(boost::shared_ptr<LocalMessage> message, std::int32_t timeout,
                                                BusportStatus& status) override;

    // One delivery; a client that calls it directly gets the same effect.
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override;

private:
    ChannelRegistration channelRegistration;
};

#endif  // BUSPORT_ADAPTER_DISPATCHERBUSPORT_H
