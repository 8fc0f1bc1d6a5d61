// AsyncRequestState and AsyncRequestService: what an outstanding
// asyncSendAndWait (busport/request/AsyncRequest.h) is made of.
//
// Internal to the asynchronous requests (namespace busport::detail), in a
// public header because AsyncRequest.h's templates need it: header-only,
// compiled into the program that includes AsyncRequest.h, so that the
// library itself does not depend on Asio.
//
// AsyncRequestState is one request: the sink subscribed to its reply topic,
// its outcome (decided once: a reply, or none), and the timer whose single
// wait completes it. The pending wait holds the state and the caller's
// handler; the timer's completion is therefore the only way the handler is
// ever called, which makes a reply, a timeout, "AgentShutdown" and a refusal
// racing one another complete the request exactly once. A reply or an agent
// event decides the outcome on the thread that delivers it and cancels the
// wait, so the completion comes at once, through the executor. Destroying
// the execution context destroys the pending wait with its handler, uncalled,
// and with it the state.
//
// AsyncRequestService is Asio's per-context service: the execution context
// (an io_context, say) creates one at its first request and destroys it with
// itself. It keeps the context's outstanding requests and the one agent
// event subscription they share, held while at least one request is
// outstanding: an agent event reaches every outstanding request through it,
// instead of one subscription per request. When the context shuts down, the
// service ends every outstanding request's subscriptions before Asio destroys
// the pending waits, so that from then on no dispatcher thread touches a
// timer of that context.
//
// A message decides a request's outcome as MessageHandler's rules do, on the
// reply topic and the agent event topic alike: "AgentStarted" is ignored,
// "AgentShutdown" ends the request without a reply, and any other message is
// the reply. A request is outstanding, and an agent event reaches it, from
// its subscription to its completion.
//
// Lock order: the service's subscription mutex, then its member mutex, then
// a state's mutex (then the timer's own, inside Asio). Agent deliveries take
// the member mutex and states' mutexes; none is held while a sink
// unsubscribes, which waits for deliveries to that sink.
//
// Thread safety: deliveries come from any threads at any time; the rest runs
// on the initiating thread and then on the context's threads, as Asio
// operations do.
#ifndef BUSPORT_REQUEST_ASYNCREQUESTSTATE_H
#define BUSPORT_REQUEST_ASYNCREQUESTSTATE_H

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "busport/AnnotatedMutex.h"
#include "busport/adapter/BusportStatus.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/NoWaitPublish.h"
#include "busport/request/RequestTopics.h"

namespace busport {
namespace detail {

using AsyncRequestMutex = AnnotatedMutex<std::mutex, std::unique_lock>;

// When a request of `timeout` made at `now` runs out; the clock's end (no
// limit) for a timeout that reaches past it, milliseconds::max() included,
// and `now` for one of zero or below (whose conversion to the clock's
// nanoseconds could overflow, milliseconds::min() for one).
inline std::chrono::steady_clock::time_point asyncRequestDeadline(std::chrono::steady_clock::time_point now,
                                                                  std::chrono::milliseconds timeout) {
    using TimePoint = std::chrono::steady_clock::time_point;
    if (timeout <= std::chrono::milliseconds::zero()) {
        return now;
    }
    if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::max() - now)) {
        return TimePoint::max();
    }
    return now + timeout;
}

// A request as its service sees it: a member of its list of outstanding
// requests.
class AsyncRequestMember : public boost::intrusive::list_base_hook<> {
public:
    AsyncRequestMember() = default;
    AsyncRequestMember(const AsyncRequestMember&) = delete;
    AsyncRequestMember& operator=(const AsyncRequestMember&) = delete;

    // An agent event, on the delivering thread.
    virtual void take(const boost::shared_ptr<LocalMessage>& message) = 0;
    // Ends the request's subscriptions and leaves the service.
    virtual void finish() = 0;

protected:
    ~AsyncRequestMember() = default;
};

class AsyncRequestService : public boost::asio::execution_context::service {
public:
    // Asio tells services apart by this type (no static identifier object).
    using key_type = AsyncRequestService;

    explicit AsyncRequestService(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), agentEvents_(*this) {}
    AsyncRequestService(const AsyncRequestService&) = delete;
    AsyncRequestService& operator=(const AsyncRequestService&) = delete;
    // shutdown() has run: nothing is subscribed any more.
    ~AsyncRequestService() override = default;

    // `request` is outstanding: agent events reach it from now on. The first
    // one subscribes the shared agent event sink (a refusal is not acted on,
    // as MessageHandler does not: the reply topic still works).
    inline void join(AsyncRequestMember& request) BUSPORT_EXCLUDES(subscriptionMutex_, mutex_);
    // `request` is no longer outstanding; the last one unsubscribes the agent
    // event sink. Does nothing for a request that has not joined or has left.
    inline void leave(AsyncRequestMember& request) BUSPORT_EXCLUDES(subscriptionMutex_, mutex_);

private:
    // The shared sink on the agent event topic, subscribed anew whenever
    // requests become outstanding again.
    class AgentEvents : public IMessageSink {
    public:
        explicit AgentEvents(AsyncRequestService& service) : service_(service) { unsubscribeOnDestroy = false; }
        AgentEvents(const AgentEvents&) = delete;
        AgentEvents& operator=(const AgentEvents&) = delete;
        ~AgentEvents() override { endSubscriptions(); }

        void subscribe() {
            unsubscribeOnDestroy = true;
            MessageDispatcher::getInstance()->subscribe(this, RequestTopics::AGENT_EVENT_TOPIC);
        }
        // Once it returns, no delivery to this sink runs.
        void unsubscribe() { endSubscriptions(); }

        void receiveMessage(boost::shared_ptr<LocalMessage> message) override { service_.deliver(message); }

    private:
        AsyncRequestService& service_;
    };

    // Ends every outstanding request's subscriptions (its handler is then
    // destroyed, uncalled, with the context's pending waits).
    inline void shutdown() override BUSPORT_EXCLUDES(subscriptionMutex_, mutex_);
    inline void deliver(const boost::shared_ptr<LocalMessage>& message) BUSPORT_EXCLUDES(mutex_);

    using Members = boost::intrusive::list<AsyncRequestMember>;

    // Serialises the agent sink's subscribing and unsubscribing (and the
    // membership changes that decide them); deliveries never take it.
    AsyncRequestMutex subscriptionMutex_;
    bool subscribed_ BUSPORT_GUARDED_BY(subscriptionMutex_) = false;
    // mutex_ protects the following state.
    AsyncRequestMutex mutex_;
    Members members_ BUSPORT_GUARDED_BY(mutex_);

    AgentEvents agentEvents_;
};

class AsyncRequestState : public IMessageSink, public AsyncRequestMember {
public:
    // Makes the timer first, so that Asio's timer service exists before this
    // context's AsyncRequestService, which it therefore shuts down first.
    explicit AsyncRequestState(const boost::asio::any_io_executor& executor)
        : executor_(executor),
          timer_(executor),
          service_(boost::asio::use_service<AsyncRequestService>(
              boost::asio::query(executor, boost::asio::execution::context))) {
        // Nothing to end until send() subscribes.
        unsubscribeOnDestroy = false;
    }
    AsyncRequestState(const AsyncRequestState&) = delete;
    AsyncRequestState& operator=(const AsyncRequestState&) = delete;
    ~AsyncRequestState() override { finish(); }

    const boost::asio::any_io_executor& executor() const { return executor_; }

    // Subscribes to the request's reply topic, joins the service and
    // publishes; false when the request cannot be sent (empty, no reply
    // topic) or the dispatcher refuses a step or throws a standard exception.
    // Nothing is published unless the subscription was accepted.
    bool send(const boost::shared_ptr<LocalMessage>& request) {
        if (!request || request->getReplyTopic().empty()) {
            return false;
        }
        MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
        unsubscribeOnDestroy = true;
        try {
            if (dispatcher->subscribe(this, request->getReplyTopic()) != 0) {
                return false;
            }
            service_.join(*this);
            // Nothing blocks for this reply: the publish need not wait to
            // hurry the request out.
            const NoWaitPublish noWait;
            return dispatcher->publish(request) == 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    // Starts the one wait that completes the request: at `deadline`, or at
    // once when the outcome is decided, now or later. `completion` holds the
    // state; it runs through the executor, never inside this call.
    template <class Completion>
    void arm(std::chrono::steady_clock::time_point deadline, Completion&& completion) BUSPORT_EXCLUDES(mutex_) {
        const AsyncRequestMutex::Lock lock(mutex_);
        timer_.expires_at(deadline);
        timer_.async_wait(std::forward<Completion>(completion));
        armed_ = true;
        if (settled_) {
            timer_.cancel();
        }
    }

    // Replies on the reply topic.
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override { take(message); }

    // A message on the reply topic or the agent event topic.
    void take(const boost::shared_ptr<LocalMessage>& message) override {
        const std::string& type = message->getMessageType();
        if (type == RequestTopics::AGENT_STARTED) {
            return;
        }
        settle(type == RequestTopics::AGENT_SHUTDOWN ? boost::shared_ptr<LocalMessage>() : message);
    }

    // Decides the outcome unless it is decided already: `reply`, or none
    // for an empty pointer. Cancels the wait, which then completes at once.
    void settle(boost::shared_ptr<LocalMessage> reply) BUSPORT_EXCLUDES(mutex_) {
        const AsyncRequestMutex::Lock lock(mutex_);
        if (settled_) {
            return;
        }
        settled_ = true;
        reply_ = std::move(reply);
        if (armed_) {
            timer_.cancel();
        }
    }

    // In the wait's completion: the outcome (no reply if the time ran out
    // first), with the request's subscriptions already ended.
    boost::shared_ptr<LocalMessage> conclude() BUSPORT_EXCLUDES(mutex_) {
        boost::shared_ptr<LocalMessage> reply;
        {
            const AsyncRequestMutex::Lock lock(mutex_);
            settled_ = true;
            reply.swap(reply_);
        }
        finish();
        return reply;
    }

    // Ends the reply subscription (waiting for a delivery in flight) and
    // leaves the service; once it returns, no dispatcher thread uses this
    // state. Does nothing the second time.
    void finish() override {
        endSubscriptions();
        service_.leave(*this);
    }

private:
    const boost::asio::any_io_executor executor_;
    // mutex_ protects the following state.
    AsyncRequestMutex mutex_;
    boost::asio::steady_timer timer_ BUSPORT_GUARDED_BY(mutex_);
    bool armed_ BUSPORT_GUARDED_BY(mutex_) = false;
    bool settled_ BUSPORT_GUARDED_BY(mutex_) = false;
    boost::shared_ptr<LocalMessage> reply_ BUSPORT_GUARDED_BY(mutex_);

    AsyncRequestService& service_;
};

// The handler of a request's wait: the caller's handler and the state. The
// wait completes on the request's own executor, where the state (its timer,
// its place in the context's service) is taken apart; the caller's handler
// then runs through its own associated executor, at once when that is the
// request's, else handed over to it. That executor may belong to another
// context, which may run the handler after the request's context is gone;
// until then the completion keeps it from running out of work, as Asio does
// for a handler's executor.
template <class Handler>
class AsyncRequestCompletion {
    using HandlerExecutor = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;

public:
    using executor_type = boost::asio::any_io_executor;
    using allocator_type = boost::asio::associated_allocator_t<Handler>;

    AsyncRequestCompletion(std::shared_ptr<AsyncRequestState> state, Handler handler)
        : executor_(state->executor()),
          state_(std::move(state)),
          handler_(std::move(handler)),
          work_(boost::asio::get_associated_executor(handler_, executor_)) {}

    executor_type get_executor() const noexcept { return executor_; }
    allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler_); }

    void operator()(const boost::system::error_code& /*timeoutOrCancelled*/) {
        boost::shared_ptr<LocalMessage> reply = state_->conclude();
        // The state (its timer included) goes before the handler runs,
        // which may well destroy the execution context.
        state_.reset();
        const BusportStatus status = reply ? STATUS_OK : STATUS_FAILED;
        const HandlerExecutor executor = work_.get_executor();
        work_.reset();
        boost::asio::dispatch(executor, Outcome{std::move(handler_), status, std::move(reply)});
    }

private:
    // The caller's handler with what it is called with.
    struct Outcome {
        Handler handler;
        BusportStatus status;
        boost::shared_ptr<LocalMessage> reply;

        using allocator_type = boost::asio::associated_allocator_t<Handler>;
        allocator_type get_allocator() const noexcept { return boost::asio::get_associated_allocator(handler); }

        void operator()() { handler(status, std::move(reply)); }
    };

    boost::asio::any_io_executor executor_;
    std::shared_ptr<AsyncRequestState> state_;
    Handler handler_;
    boost::asio::executor_work_guard<HandlerExecutor> work_;
};

// What async_initiate calls with the caller's handler.
struct InitiateAsyncRequest {
    template <class Handler>
    void operator()(Handler&& handler, const boost::asio::any_io_executor& executor,
                    const boost::shared_ptr<LocalMessage>& request, std::chrono::milliseconds timeout) const {
        // Counted from the call: a publish that is slow to return uses the
        // time up rather than adds to it.
        const std::chrono::steady_clock::time_point deadline =
            asyncRequestDeadline(std::chrono::steady_clock::now(), timeout);
        auto state = std::make_shared<AsyncRequestState>(executor);
        // A request whose time is up before it starts is not sent at all.
        if (timeout <= std::chrono::milliseconds::zero() || !state->send(request)) {
            state->settle(boost::shared_ptr<LocalMessage>());
        }
        AsyncRequestState& started = *state;
        started.arm(deadline, AsyncRequestCompletion<typename std::decay<Handler>::type>(
                                  std::move(state), std::forward<Handler>(handler)));
    }
};

inline void AsyncRequestService::join(AsyncRequestMember& request) {
    const AsyncRequestMutex::Lock subscription(subscriptionMutex_);
    {
        const AsyncRequestMutex::Lock lock(mutex_);
        members_.push_back(request);
    }
    if (!subscribed_) {
        subscribed_ = true;
        agentEvents_.subscribe();
    }
}

inline void AsyncRequestService::leave(AsyncRequestMember& request) {
    const AsyncRequestMutex::Lock subscription(subscriptionMutex_);
    {
        const AsyncRequestMutex::Lock lock(mutex_);
        if (!request.is_linked()) {
            return;
        }
        members_.erase(members_.iterator_to(request));
        if (!members_.empty()) {
            return;
        }
    }
    if (subscribed_) {
        subscribed_ = false;
        agentEvents_.unsubscribe();
    }
}

inline void AsyncRequestService::shutdown() {
    for (;;) {
        AsyncRequestMember* request = nullptr;
        {
            const AsyncRequestMutex::Lock lock(mutex_);
            if (members_.empty()) {
                break;
            }
            request = &members_.front();
        }
        request->finish();
    }
}

inline void AsyncRequestService::deliver(const boost::shared_ptr<LocalMessage>& message) {
    const AsyncRequestMutex::Lock lock(mutex_);
    for (AsyncRequestMember& request : members_) {
        request.take(message);
    }
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_ASYNCREQUESTSTATE_H
