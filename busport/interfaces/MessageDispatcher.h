// MessageDispatcher: the process-wide publish/subscribe hub.
//
// Messages are routed by exact target topic. Delivery is synchronous: inside
// publish, on the publishing thread, each sink subscribed to the message's
// target topic receives it once, in the order in which the sinks subscribed
// to that topic. Subscribing a sink again to a topic it has changes nothing.
// unsubscribe with the empty topic "" ends all of the sink's subscriptions; a
// non-empty topic ends that one.
//
// The unsubscribe guarantee: once unsubscribe(sink, "") returns, no call on
// that sink is running on another thread and none will start. It waits for
// the sink's deliveries in flight on other threads, and so does every other
// unsubscribe(sink, "") made meanwhile; while they wait, subscribing the sink
// again is refused (a delivery being waited for cannot bring back a sink that
// its owner is about to destroy). Called from inside a delivery to that same
// sink, it ends the subscriptions but waits for nothing (waiting could close a
// cycle with the sink's deliveries on other threads); the sink may then
// subscribe again at once, and an unsubscribe from outside still waits for all
// its deliveries. Called from inside a delivery to another sink, it waits as
// anywhere else; so a delivery must not unsubscribe a sink whose own
// deliveries may, at the same time, unsubscribe the sink being delivered to.
// publish, subscribe and unsubscribe may be called from inside a delivery.
//
// A sink is known by its address only while subscribed: a sink made where one
// that made its final unsubscribe lived is a new sink, and nothing of its
// predecessor (deliveries still unwinding, messages of its topics) reaches it.
// REQUIRES: a sink's storage is reused only once every unsubscribe naming it
// has returned.
//
// Results: 0 accepted; non-zero refused (an empty message, a null sink, a
// sink that is being unsubscribed from every topic). Refusals change nothing.
//
// Ownership: the hub keeps plain sink pointers and owns no sink; it keeps its
// own reference to a message while delivering it. The built-in hub lives until
// the process ends.
//
// Thread safety: every operation may be called from any thread at any time.
//
// Test seam: setInstance installs a derived dispatcher (a recording or
// refusing one, whose overrides may call the base operations for real
// delivery); the caller keeps ownership of what it installs.
#ifndef BUSPORT_INTERFACES_MESSAGEDISPATCHER_H
#define BUSPORT_INTERFACES_MESSAGEDISPATCHER_H

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"

class IMessageSink;
class LocalMessage;

class BUSPORT_DISPATCHER_EXPORT MessageDispatcher {
public:
    // An independent hub with no subscriptions.
    MessageDispatcher();
    virtual ~MessageDispatcher();

    MessageDispatcher(const MessageDispatcher&) = delete;
    MessageDispatcher& operator=(const MessageDispatcher&) = delete;

    // Delivers `message` to every sink subscribed to its target topic.
    // Refuses an empty pointer.
    virtual int publish(boost::shared_ptr<LocalMessage> message);
    // Subscribes `sink` to `topic`. Refuses a null sink.
    virtual int subscribe(IMessageSink* sink, const std::string& topic);
    // Ends the sink's subscription to `topic`, or all of them for "".
    // Refuses a null sink.
    virtual int unsubscribe(IMessageSink* sink, const std::string& topic);

    // The process-wide dispatcher: the one installed last, or the built-in hub.
    static MessageDispatcher* getInstance();
    // Makes `dispatcher` the process-wide instance and returns the previous
    // one; null restores the built-in hub.
    static MessageDispatcher* setInstance(MessageDispatcher* dispatcher);

private:
    class Hub;
    std::unique_ptr<Hub> hub;
};

#endif  // BUSPORT_INTERFACES_MESSAGEDISPATCHER_H
