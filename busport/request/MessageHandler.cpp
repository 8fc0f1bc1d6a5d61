#include "busport/request/MessageHandler.h"

#include <algorithm>
#include <deque>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/optional.hpp>
#include <boost/thread/locks.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/detail/Deadline.h"

const std::int32_t MessageHandler::NO_TIMEOUT;

namespace {

constexpr char kAgentEventTopic[] = "event://Client/Service/Agent";
constexpr char kAgentStarted[] = "AgentStarted";
constexpr char kAgentShutdown[] = "AgentShutdown";

// One thread's stay in waitForResponse. The thread joins the queue of waiters
// that a delivery can release, and on every way out (a deadline or an
// interruption included) it leaves the queue unless a delivery took it out,
// so that no later delivery is spent on a thread that no longer waits.
// REQUIRES: the handler's mutex is held from construction to destruction.
class WaiterScope {
public:
    explicit WaiterScope(std::deque<bool*>& unreleasedWaiters) : unreleasedWaiters_(unreleasedWaiters) {
        unreleasedWaiters_.push_back(&released_);
    }
    ~WaiterScope() {
        if (!released_) {
            unreleasedWaiters_.erase(std::find(unreleasedWaiters_.begin(), unreleasedWaiters_.end(), &released_));
        }
    }
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;

    bool released() const { return released_; }

private:
    std::deque<bool*>& unreleasedWaiters_;
    bool released_ = false;
};

}  // namespace

MessageHandler::MessageHandler() {
    // A refused subscription is not acted on: the reply topic still works.
    MessageDispatcher::getInstance()->subscribe(this, kAgentEventTopic);
}

// Agent events can be delivered at any moment, so the subscriptions end
// before any member is released.
MessageHandler::~MessageHandler() { endSubscriptions(); }

void MessageHandler::receiveMessage(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return;
    }
    const std::string& messageType = message->getMessageType();
    if (messageType == kAgentStarted) {
        return;
    }
    const bool shutdown = messageType == kAgentShutdown;
    // A replaced response is released after the mutex, not under it.
    boost::shared_ptr<LocalMessage> replaced;
    boost::lock_guard<boost::mutex> lock(mutex);
    if (!shutdown) {
        replaced.swap(response);
        response = std::move(message);
    }
    // A delivery releases the thread that has waited longest, and none when
    // nobody waits. Every waiter wakes and looks at its own flag, so a thread
    // that was not released, or that began waiting after this delivery, waits on.
    if (!unreleasedWaiters.empty()) {
        *unreleasedWaiters.front() = true;
        unreleasedWaiters.pop_front();
        condition.notify_all();
    }
}

boost::shared_ptr<LocalMessage> MessageHandler::waitForResponse(std::int32_t timeout) {
    boost::unique_lock<boost::mutex> lock(mutex);
    if (!response) {
        boost::optional<boost::posix_time::ptime> deadline;
        bool waitAtAll = true;
        if (timeout != NO_TIMEOUT) {
            const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
            deadline = busport::detail::responseDeadline(now, timeout);
            // A deadline already passed is not waited for at all: the timed
            // wait would throw for one far in the past.
            waitAtAll = *deadline > now;
        }
        if (waitAtAll) {
            WaiterScope waiter(unreleasedWaiters);
            while (!waiter.released()) {
                if (!deadline) {
                    condition.wait(lock);
                } else if (!condition.timed_wait(lock, *deadline)) {
                    break;
                }
            }
        }
    }
    boost::shared_ptr<LocalMessage> result;
    result.swap(response);
    return result;
}
