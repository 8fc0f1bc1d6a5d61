// MessageDispatcher: the process-wide publish/subscribe dispatcher that the
// library's sinks (adapters and request handlers) talk to.
//
// What callers rely on:
// - subscribe(sink, topic), once it returns 0: every message published
//   afterwards whose target topic is `topic` reaches the sink's
//   receiveMessage, as a non-empty pointer, once however often the sink
//   subscribed to that topic. The dispatcher keeps its own copy of the topic.
// - publish(message): the dispatcher holds its own reference to the message
//   for as long as it needs it.
// - unsubscribe(sink, ""): once it returns, the dispatcher makes no further
//   call on that sink, and none is still running on another thread. Called
//   from inside a delivery to that same sink, it cannot wait for that
//   delivery, and does not.
//
// Results: 0 accepted, non-zero refused; a refusal changes nothing. The
// dispatcher owns no sink, only plain pointers to the subscribed ones.
//
// Thread safety: every operation may be called from any thread, at any time,
// and from inside a delivery.
//
// Which thread delivers, in which order, and when a subscribe is refused are
// the installed dispatcher's own. The built-in hub, used until a host
// installs another, says what it does at the top of its source
// (platform/dispatcher/MessageDispatcher.cpp); docs/design.md gives the
// outline.
//
// setInstance installs a derived dispatcher (the NATS dispatcher, or a
// recording one in tests, whose overrides may call the base operations for
// real delivery); the caller keeps ownership of what it installs. An
// installed dispatcher must outlive its installation: one destroyed while
// still installed leaves every later call in the process on freed memory,
// unless its destructor puts another back (NatsDispatcher's does).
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
    // Refuses an empty pointer. The built-in hub delivers to every sink even
    // when some throw, then passes the first exception on; it writes each
    // further one as a line through the Logger and drops it.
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
