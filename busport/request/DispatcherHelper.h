// DispatcherHelper: request and response over the MessageDispatcher.
//
// A request gets its own MessageHandler, subscribed on the request's reply
// topic, and the calling thread blocks until the reply comes, the timeout (in
// whole seconds, or MessageHandler::NO_TIMEOUT) runs out, or the agent
// announces "AgentShutdown". The timeout counts from the call: a publish
// that is slow to return uses it up, and the call then returns when the
// publish does if the timeout has run out by then. A timeout of 0 or below
// (other than NO_TIMEOUT) takes only a reply delivered during the publish
// (a responder on the built-in hub replies inside it, on the same thread).
// Requests built here carry a private reply topic, "target://" followed by a
// fresh identifier; a caller that hands in its own message sets the reply
// topic itself, and the wait is done on that topic.
//
// Results: the reply, or an empty pointer: at once when the dispatcher
// refuses the reply subscription (nothing is then published) or the
// publication, and when the time runs out, when "AgentShutdown" ends the
// wait, when the waiting thread is interrupted, or when the message handed
// in is empty. Every other exception passes to the caller. No log line is
// written; nothing is retried.
//
// The class has no state: every operation is static, and every call makes its
// own handler and, when it builds, its own message.
//
// Thread safety: every operation may run on any number of threads at once.
#ifndef BUSPORT_REQUEST_DISPATCHERHELPER_H
#define BUSPORT_REQUEST_DISPATCHERHELPER_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "busport/Export.h"
#include "busport/interfaces/UUId.h"

class ISerializable;
class LocalMessage;
class MessageHandler;

class BUSPORT_EXPORT DispatcherHelper {
public:
    // Builds a request, subscribes a new handler on its reply topic and
    // publishes it, ignoring both results, and returns the handler: the
    // caller waits on it when it chooses (a reply that comes in between is
    // held) and drops it to end its subscriptions.
    static boost::shared_ptr<MessageHandler> sendMessage(const std::string& targetTopic, const std::string& messageType,
                                                         boost::shared_ptr<ISerializable> payload, UUId suppliedId);

    // Sends `message` and waits for one reply on its reply topic.
    static boost::shared_ptr<LocalMessage> sendAndWait(boost::shared_ptr<LocalMessage> message, std::int32_t timeout);

    // Builds a request (target topic first, identifier last) and sends it as
    // above.
    static boost::shared_ptr<LocalMessage> sendAndWait(const std::string& targetTopic, const std::string& messageType,
                                                       boost::shared_ptr<ISerializable> payload, std::int32_t timeout,
                                                       UUId suppliedId);

    // The same as the message overload of sendAndWait.
    static boost::shared_ptr<LocalMessage> sendMsgAndWait(boost::shared_ptr<LocalMessage> message,
                                                          std::int32_t timeout);

    // Does nothing: the class has no state.
    DispatcherHelper& operator=(const DispatcherHelper& other);

private:
    // A request with a fresh "target://" reply topic, intProperty 0, the
    // given texts, identifier and payload (possibly empty).
    static boost::shared_ptr<LocalMessage> buildMessage(const std::string& targetTopic, const std::string& messageType,
                                                        boost::shared_ptr<ISerializable> payload, UUId suppliedId);
};

#endif  // BUSPORT_REQUEST_DISPATCHERHELPER_H
