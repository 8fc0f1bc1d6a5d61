// asyncSendAndWait: a request whose wait for its reply holds no thread, on
// Boost.Asio.
//
// The request is sent at once; its outcome comes later to a completion
// handler, void(BusportStatus, boost::shared_ptr<LocalMessage>), which runs
// exactly once, through `executor` (or the handler's own associated
// executor), never inside the call that starts the request nor inside a
// delivery: STATUS_OK with the reply, or STATUS_FAILED with an empty pointer
// when the request could not be sent (an empty message, an empty reply
// topic, a refused subscription or publication, or a standard exception out
// of either; nothing is published unless the reply subscription was
// accepted), when its time ran out, or when "AgentShutdown" was announced
// while it was outstanding. Any other exception out of the dispatcher
// passes to the caller, and the handler is then never called.
// "AgentStarted" is ignored; any other message on
// the reply topic or the agent event topic is the reply, as for
// sendAndWait. A plain callable and boost::asio::use_future work as tokens,
// or another Asio completion token.
//
// `timeout` counts from the call: zero or below completes with
// STATUS_FAILED without sending anything; milliseconds::max() (or any
// timeout past the steady clock's end) waits without limit.
//
// Cost: an outstanding request is a subscription to its reply topic and an
// Asio timer on the executor's context; no thread waits and none is started
// (the caller's threads run the context). The outstanding requests of one
// execution context share one subscription to the agent event topic, held
// while at least one of them is outstanding.
//
// Lifetime: an outstanding request is work on its executor, as every Asio
// operation is: io_context::run does not return while one is outstanding.
// Destroying the execution context with requests outstanding ends their
// subscriptions and destroys their handlers without calling them (a
// use_future's future then holds a broken promise). A handler bound to an
// executor of another context runs there, once the request's own context
// has taken the request apart, so that context may be gone by then. The
// context must outlive the call that starts a request; a dispatcher
// installed or removed while requests are outstanding must be kept alive
// until they are done, as for every sink.
//
// Thread safety: may be called from any thread, inside a delivery or a
// handler too, with requests on the same or other executors outstanding.
//
// On Windows, Asio needs ws2_32 and mswsock, which busport::busport brings,
// and a _WIN32_WINNT, defined here when the includer has not.
#ifndef BUSPORT_REQUEST_ASYNCREQUEST_H
#define BUSPORT_REQUEST_ASYNCREQUEST_H

#if defined(_WIN32) && !defined(_WIN32_WINNT)
#define _WIN32_WINNT 0x0601  // Windows 7
#endif

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "busport/adapter/BusportStatus.h"
#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/ISerializable.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/UUId.h"
#include "busport/request/AsyncRequestState.h"
#include "busport/request/RequestTopics.h"

// Sends `request`, whose reply topic the caller set, and completes with its
// reply on that topic.
template <class CompletionToken>
auto asyncSendAndWait(const boost::asio::any_io_executor& executor, boost::shared_ptr<LocalMessage> request,
                      std::chrono::milliseconds timeout, CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void(BusportStatus, boost::shared_ptr<LocalMessage>)>(
        busport::detail::InitiateAsyncRequest(), token, executor, std::move(request), timeout);
}

// Builds the request as DispatcherHelper does: a fresh reply topic,
// "target://" and a new identifier, intProperty 0, the given texts,
// identifier and payload (possibly empty); then sends it as above.
template <class CompletionToken>
auto asyncSendAndWait(const boost::asio::any_io_executor& executor, const std::string& targetTopic,
                      const std::string& messageType, boost::shared_ptr<ISerializable> payload,
                      std::chrono::milliseconds timeout, UUId suppliedId, CompletionToken&& token) {
    CommonMessageProperties properties;
    properties.targetTopic = targetTopic;
    properties.messageType = messageType;
    properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue();
    properties.intProperty = 0;
    properties.suppliedId = std::move(suppliedId);
    boost::shared_ptr<LocalMessage> request = boost::make_shared<LocalMessage>(std::move(properties));
    request->setPayload(std::move(payload));
    return asyncSendAndWait(executor, std::move(request), timeout, std::forward<CompletionToken>(token));
}

#endif  // BUSPORT_REQUEST_ASYNCREQUEST_H
