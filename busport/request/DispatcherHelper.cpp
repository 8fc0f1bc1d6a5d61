#include "busport/request/DispatcherHelper.h"

#include <cstddef>
#include <utility>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "busport/request/detail/Deadline.h"

namespace {

// A request's record, built where LocalMessage's constructor takes it by
// value: boost::make_shared hands its arguments on by reference, so a record
// built beforehand would be moved into that parameter once more. The
// conversion returns the record it builds, which then is the parameter.
class RequestRecord {
public:
    RequestRecord(const std::string& targetTopic, const std::string& messageType, UUId& suppliedId)
        : targetTopic_(targetTopic), messageType_(messageType), suppliedId_(suppliedId) {}

    // Implicit, as make_shared needs it. Takes the identifier from the
    // caller's object, so it converts once.
    operator CommonMessageProperties() const {
        CommonMessageProperties properties;
        properties.messageType = messageType_;
        {
            const UUId replyId;
            // Sized once for both parts, with the prefix's length known here.
            const std::string& text = replyId.getValue();
            constexpr std::size_t kPrefixLength = sizeof RequestTopics::REPLY_TOPIC_PREFIX - 1;
            properties.replyTopic.reserve(kPrefixLength + text.size());
            properties.replyTopic.append(RequestTopics::REPLY_TOPIC_PREFIX, kPrefixLength).append(text);
        }
        properties.targetTopic = targetTopic_;
        properties.intProperty = 0;
        properties.suppliedId = std::move(suppliedId_);
        return properties;
    }

private:
    const std::string& targetTopic_;
    const std::string& messageType_;
    UUId& suppliedId_;
};

// buildMessage, moving the identifier from the caller's own parameter: a
// waiting request passes its own on by reference, not into one more
// parameter that is moved from again.
boost::shared_ptr<LocalMessage> buildRequest(const std::string& targetTopic, const std::string& messageType,
                                             boost::shared_ptr<ISerializable>&& payload, UUId& suppliedId) {
    boost::shared_ptr<LocalMessage> message =
        boost::make_shared<LocalMessage>(RequestRecord(targetTopic, messageType, suppliedId));
    message->setPayload(std::move(payload));
    return message;
}

}  // namespace

boost::shared_ptr<LocalMessage> DispatcherHelper::buildMessage(const std::string& targetTopic,
                                                               const std::string& messageType,
                                                               boost::shared_ptr<ISerializable> payload,
                                                               UUId suppliedId) {
    return buildRequest(targetTopic, messageType, std::move(payload), suppliedId);
}

boost::shared_ptr<MessageHandler> DispatcherHelper::sendMessage(const std::string& targetTopic,
                                                                const std::string& messageType,
                                                                boost::shared_ptr<ISerializable> payload,
                                                                UUId suppliedId) {
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    boost::shared_ptr<MessageHandler> handler = boost::make_shared<MessageHandler>();
    boost::shared_ptr<LocalMessage> message =
        buildMessage(targetTopic, messageType, std::move(payload), std::move(suppliedId));
    // The dispatcher gets a bare pointer here, so this subscription does not keep the handler
    // alive; the returned pointer does. If the caller discards it, the handler is destroyed at
    // once and a later reply has nowhere to go.
    dispatcher->subscribe(handler.get(), message->getReplyTopic());
    dispatcher->publish(message);
    // The handler holds one response: if two replies arrive before the caller waits, the second
    // replaces the first.
    return handler;
}

boost::shared_ptr<LocalMessage> DispatcherHelper::sendAndWait(boost::shared_ptr<LocalMessage> message,
                                                              std::int32_t timeout) {
    boost::shared_ptr<LocalMessage> result;
    // Tested before the handler exists, whose construction subscribes.
    if (!message) {
        return result;
    }
    // The timeout counts from here: a publish that is slow to return (a
    // connection that cannot write to its server, say) uses it up rather
    // than adds to it.
    const bool timed = timeout != MessageHandler::NO_TIMEOUT;
    boost::posix_time::ptime deadline;
    if (timed) {
        deadline = busport::detail::responseDeadline(busport::detail::universalTimeNow(), timeout);
    }
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    // Nobody else refers to the handler (the dispatcher keeps a plain
    // pointer until the handler's destructor unsubscribes it, on every way
    // out), so it lives on this stack: one allocation fewer per request.
    MessageHandler handler;
    // Subscribed before publishing, so that a reply sent at once, even from
    // inside publish on this thread, reaches the handler.
    if (dispatcher->subscribe(&handler, message->getReplyTopic()) != 0) {
        return result;
    }
    if (dispatcher->publish(message) != 0) {
        return result;
    }
    try {
        result = handler.waitUntil(timed ? &deadline : nullptr);
    } catch (const boost::thread_interrupted&) {
        // An interrupted wait ends the request without a reply.
    }
    return result;
}

boost::shared_ptr<LocalMessage> DispatcherHelper::sendAndWait(const std::string& targetTopic,
                                                              const std::string& messageType,
                                                              boost::shared_ptr<ISerializable> payload,
                                                              std::int32_t timeout, UUId suppliedId) {
    return sendAndWait(buildRequest(targetTopic, messageType, std::move(payload), suppliedId), timeout);
}

boost::shared_ptr<LocalMessage> DispatcherHelper::sendMsgAndWait(boost::shared_ptr<LocalMessage> message,
                                                                 std::int32_t timeout) {
    return sendAndWait(message, timeout);
}

DispatcherHelper& DispatcherHelper::operator=(const DispatcherHelper& /*other*/) { return *this; }
