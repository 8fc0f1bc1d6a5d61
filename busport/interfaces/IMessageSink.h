// IMessageSink: the base of everything the MessageDispatcher delivers to.
//
// A derived class subscribes itself to topics through the dispatcher and
// receives each message published to them through receiveMessage. The base
// never subscribes; it ends every subscription of the sink when the sink is
// destroyed, with one MessageDispatcher::unsubscribe(this, "") call made while
// unsubscribeOnDestroy is true (it is from construction on).
//
// Ownership: the dispatcher keeps plain pointers to sinks and owns none; the
// sink's owner decides when it dies. A sink is known to the dispatcher by its
// address as an IMessageSink, so a class with several bases must hand the
// dispatcher that same pointer for subscribing.
//
// Threads: receiveMessage runs on whichever thread the dispatcher delivers
// on; the destructor on the thread that drops the last owner. The base's own
// unsubscribe runs after the derived parts are gone, so a derived class that
// can receive deliveries while it is being destroyed calls endSubscriptions()
// first thing in its destructor: once that returns, no delivery to the sink is
// running on another thread and none will start.
#ifndef BUSPORT_INTERFACES_IMESSAGESINK_H
#define BUSPORT_INTERFACES_IMESSAGESINK_H

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"

class LocalMessage;

class BUSPORT_EXPORT IMessageSink {
public:
    // The flag is true; nothing is subscribed and the dispatcher is not called.
    IMessageSink();
    // A copy takes the source's flag and none of its subscriptions.
    IMessageSink(const IMessageSink& other);
    IMessageSink& operator=(const IMessageSink& other);
    // Unsubscribes the sink from every topic when the flag is set.
    virtual ~IMessageSink();

    // One delivery. The dispatcher hands over its own, non-empty, pointer.
    virtual void receiveMessage(boost::shared_ptr<LocalMessage> message) = 0;

protected:
    // Ends the sink's subscriptions now, with the one unsubscribe call with
    // the empty topic that destruction would otherwise make, and clears the
    // flag so that destruction makes none. Does nothing when the flag is
    // already clear.
    void endSubscriptions();

    // When true at destruction, the sink unsubscribes itself from every topic.
    bool unsubscribeOnDestroy;
};

#endif  // BUSPORT_INTERFACES_IMESSAGESINK_H
