// What tests may read of a MessageHandler's state: how many threads wait in
// waitForResponse.
//
// For tests only: the library never includes this header, so it adds nothing
// to the library, and a MessageHandler's layout does not depend on it. A test
// that must deliver while a thread waits (an "AgentShutdown" releases only a
// thread that already waits) checks this instead of sleeping and hoping.
//
// Thread safety: takes the handler's mutex, as every delivery and wait does;
// may be called from any thread while the handler is alive.
#ifndef BUSPORT_REQUEST_DETAIL_MESSAGEHANDLERACCESS_H
#define BUSPORT_REQUEST_DETAIL_MESSAGEHANDLERACCESS_H

#include <cstddef>

#include <boost/thread/locks.hpp>

#include "busport/request/MessageHandler.h"
#include "busport/request/detail/ResponseWaiter.h"

namespace busport {
namespace detail {

struct MessageHandlerAccess {
    // The threads in handler.waitForResponse that no delivery has released
    // yet. Such a thread waits (spinning or blocked) and a delivery releases
    // it: it enters the queue under the mutex before it spins, and leaves the
    // queue before it lets the mutex go on its way out.
    static std::size_t waitingThreads(MessageHandler& handler) {
        const decltype(handler.mutex)::Lock lock(handler.mutex);
        std::size_t count = 0;
        for (const ResponseWaiter* waiter = handler.firstWaiter; waiter != nullptr; waiter = waiter->next) {
            ++count;
        }
        return count;
    }
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_REQUEST_DETAIL_MESSAGEHANDLERACCESS_H
