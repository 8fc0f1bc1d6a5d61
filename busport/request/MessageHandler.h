// MessageHandler: a one-slot mailbox that hands one reply from the thread the
// dispatcher delivers on to a client thread blocked in waitForResponse.
//
// At construction the handler subscribes itself to the agent event topic
// "event://Client/Service/Agent"; its owner adds a reply topic. Deliveries:
// "AgentStarted" is ignored; "AgentShutdown" wakes one waiting thread without
// storing anything (and leaves no trace when nobody waits); any other type is
// stored as the response, replacing an older one still stored, and wakes one
// waiting thread. The topic a message came on is not looked at.
//
// waitForResponse(timeout) returns a stored response at once, whatever the
// timeout. Otherwise it blocks until a delivery signals it, or, unless the
// timeout is NO_TIMEOUT, until `timeout` whole seconds have passed; a timeout
// of 0 or below (other than NO_TIMEOUT) does not block at all. A wake-up
// without a signal does not end the wait. Before it blocks, the waiting
// thread spins for up to 20 microseconds, which costs the waiting thread at
// most that much CPU time per wait (docs/design.md says why).
// One delivery releases one waiting thread, the one that has waited longest,
// and never a thread that began to wait after it. The call then takes out
// and returns whatever is stored, possibly nothing. It may be called again;
// each call takes out what arrived since.
// When the waiting thread is interrupted (boost::thread::interrupt),
// boost::thread_interrupted passes out and a stored response stays.
//
// Ownership: held by its creator, through boost::shared_ptr when it is handed
// out (DispatcherHelper::sendMessage) or on the stack of a call that waits on
// it (DispatcherHelper::sendAndWait); the dispatcher keeps only a plain sink
// pointer. Destruction ends both subscriptions first, with the one
// unsubscribe(this, "") call, and only then releases the members, so a late
// agent event does no harm. The handler must not be destroyed while a thread
// waits on it.
//
// Thread safety: receiveMessage and waitForResponse may be called from any
// threads at once; the handler's mutex guards the stored response.
#ifndef BUSPORT_REQUEST_MESSAGEHANDLER_H
#define BUSPORT_REQUEST_MESSAGEHANDLER_H

#include <cstdint>
#include <optional>

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "busport/AnnotatedMutex.h"
#include "busport/Export.h"
#include "busport/interfaces/IMessageSink.h"

class DispatcherHelper;
class LocalMessage;

namespace boost {
namespace posix_time {
class ptime;
}  // namespace posix_time
}  // namespace boost

namespace busport {
namespace detail {
// A thread waiting in waitForResponse (detail/ResponseWaiter.h).
struct ResponseWaiter;
// Read access for tests (detail/MessageHandlerAccess.h, not part of the library).
struct MessageHandlerAccess;
}  // namespace detail
}  // namespace busport

class BUSPORT_EXPORT MessageHandler : public IMessageSink {
public:
    // Wait without a time limit.
    static const std::int32_t NO_TIMEOUT = -1;

    MessageHandler();
    ~MessageHandler() override;

    MessageHandler(const MessageHandler&) = delete;
    MessageHandler& operator=(const MessageHandler&) = delete;

    // REQUIRES: message is not empty (an empty one is ignored).
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override;
    boost::shared_ptr<LocalMessage> waitForResponse(std::int32_t timeout);

private:
    friend struct busport::detail::MessageHandlerAccess;
    // DispatcherHelper counts a request's timeout from before its publish.
    friend class DispatcherHelper;

    // waitForResponse with an absolute deadline (universal time), or none
    // for a null `deadline` (a pointer, not boost::optional, whose header
    // gives the library a global object initialised at load time); one
    // already passed is not waited for.
    boost::shared_ptr<LocalMessage> waitUntil(const boost::posix_time::ptime* deadline) BUSPORT_EXCLUDES(mutex);

    busport::AnnotatedMutex<boost::mutex, boost::unique_lock> mutex;
    // mutex protects the following state.
    boost::shared_ptr<LocalMessage> response BUSPORT_GUARDED_BY(mutex);
    // The threads in waitForResponse that no delivery has released yet, a
    // list through nodes on their stacks, longest waiting first. A waiter
    // leaves it when a delivery releases it, by its deadline or by
    // interruption.
    busport::detail::ResponseWaiter* firstWaiter BUSPORT_GUARDED_BY(mutex) = nullptr;
    busport::detail::ResponseWaiter* lastWaiter BUSPORT_GUARDED_BY(mutex) = nullptr;

    // Signalled under the mutex when a delivery releases a sleeping waiter.
    // Made by the first waiter that is about to sleep: most replies come
    // before the wait or while the waiter spins, and making and destroying a
    // condition variable costs a mutex and a condition each time.
    std::optional<boost::condition_variable> condition BUSPORT_GUARDED_BY(mutex);
};

#endif  // BUSPORT_REQUEST_MESSAGEHANDLER_H
