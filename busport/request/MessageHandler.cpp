#include "busport/request/MessageHandler.h"

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/detail/Deadline.h"

const std::int32_t MessageHandler::NO_TIMEOUT;

namespace {

constexpr char kAgentEventTopic[] = "event://Client/Service/Agent";
constexpr char kAgentStarted[] = "AgentStarted";
constexpr char kAgentShutdown[] = "AgentShutdown";

// Counts a thread in as a waiter for as long as it blocks, and on every way
// out (a deadline or an interruption included) drops the signals that no
// remaining waiter could take, so that none is left for a later wait.
class WaiterScope {
public:
    WaiterScope(std::int32_t& waitingThreads, std::int32_t& pendingSignals)
        : waitingThreads_(waitingThreads), pendingSignals_(pendingSignals) {
        ++waitingThreads_;
    }
    ~WaiterScope() {
        --waitingThreads_;
        if (pendingSignals_ > waitingThreads_) {
            pendingSignals_ = waitingThreads_;
        }
    }
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;

    // REQUIRES: the handler's mutex is held.
    bool takeSignal() {
        if (pendingSignals_ == 0) {
            return false;
        }
        --pendingSignals_;
        return true;
    }

private:
    std::int32_t& waitingThreads_;
    std::int32_t& pendingSignals_;
};

}  // namespace

MessageHandler::MessageHandler() : waitingThreads(0), pendingSignals(0) {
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
    if (pendingSignals < waitingThreads) {
        ++pendingSignals;
    }
    condition.notify_one();
}

boost::shared_ptr<LocalMessage> MessageHandler::waitForResponse(std::int32_t timeout) {
    boost::unique_lock<boost::mutex> lock(mutex);
    if (!response) {
        // A plain flag rather than boost::optional: <boost/optional.hpp>
        // brings the global boost::none, whose initializer would run when the
        // library is loaded.
        const bool timed = timeout != NO_TIMEOUT;
        boost::posix_time::ptime deadline;
        bool waitAtAll = true;
        if (timed) {
            const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
            deadline = busport::detail::responseDeadline(now, timeout);
            // A deadline already passed is not waited for at all: the timed
            // wait would throw for one far in the past.
            waitAtAll = deadline > now;
        }
        if (waitAtAll) {
            WaiterScope waiter(waitingThreads, pendingSignals);
            while (!waiter.takeSignal()) {
                if (!timed) {
                    condition.wait(lock);
                } else if (!condition.timed_wait(lock, deadline)) {
                    break;
                }
            }
        }
    }
    boost::shared_ptr<LocalMessage> result;
    result.swap(response);
    return result;
}
