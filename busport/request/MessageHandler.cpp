#include "busport/request/MessageHandler.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_only.hpp>

#include "busport/detail/SpinPause.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/RequestTopics.h"
#include "busport/request/detail/Deadline.h"
#include "busport/request/detail/ResponseWaiter.h"

const std::int32_t MessageHandler::NO_TIMEOUT;

namespace {

// How long a waiting thread spins before it blocks (see the header): long
// enough for a reply from a thread that is awake to come.
constexpr std::chrono::microseconds kSpinTime(20);

// The agent event topic in a string whose text starts a cache line that lies
// wholly in its buffer. Every request on every thread reads the text; sharing
// a line with other heap data, it would lose that line to every thread that
// writes there (the hub's records and nodes, say) and miss it at the next
// request. The heap places a buffer at any multiple of 16 bytes, so a few
// strings are tried; the ones not taken are freed. Failing that, the last is
// taken as it is: only slower.
std::string* makeAgentEventTopic() {
    constexpr std::size_t kLine = 64;
    constexpr int kTries = 8;
    std::unique_ptr<std::string> tried[kTries];
    int taken = kTries - 1;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        tried[attempt] = std::make_unique<std::string>();
        tried[attempt]->reserve(2 * kLine - 1);
        if (reinterpret_cast<std::uintptr_t>(tried[attempt]->data()) % kLine == 0) {
            taken = attempt;
            break;
        }
    }
    *tried[taken] = RequestTopics::AGENT_EVENT_TOPIC;
    return tried[taken].release();
}

// The agent event topic as the text that subscribe takes, made at the first
// use instead of for every handler, and never destroyed, so that nothing of
// ours runs when the library is unloaded.
const std::string& agentEventTopic() {
    static const std::string* const topic = makeAgentEventTopic();
    return *topic;
}

// The agent's two announcements with their lengths known here, so that a
// reply's type is told apart from them by its length, without a strlen and
// a compare call each.
constexpr std::string_view kAgentStarted = RequestTopics::AGENT_STARTED;
constexpr std::string_view kAgentShutdown = RequestTopics::AGENT_SHUTDOWN;

// One thread's stay in waitForResponse, a node of the handler's queue of
// waiters that a delivery can release. The node lives on the waiting thread's
// stack, so waiting allocates nothing. On every way out (a deadline or an
// interruption included) the thread leaves the queue unless a delivery took it
// out, so that no later delivery is spent on a thread that no longer waits.
// REQUIRES: the handler's mutex is held from construction to destruction.
class WaiterScope {
public:
    explicit WaiterScope(busport::detail::ResponseWaiterQueue queue) : queue_(queue) {
        if (queue_.last != nullptr) {
            queue_.last->next = &node_;
        } else {
            queue_.first = &node_;
        }
        queue_.last = &node_;
    }
    ~WaiterScope() {
        if (released()) {
            return;
        }
        busport::detail::ResponseWaiter* previous = nullptr;
        for (busport::detail::ResponseWaiter* waiter = queue_.first; waiter != &node_; waiter = waiter->next) {
            previous = waiter;
        }
        (previous != nullptr ? previous->next : queue_.first) = node_.next;
        if (queue_.last == &node_) {
            queue_.last = previous;
        }
    }
    WaiterScope(const WaiterScope&) = delete;
    WaiterScope& operator=(const WaiterScope&) = delete;

    // Read without the mutex while spinning; under it otherwise.
    bool released() const { return node_.released.load(std::memory_order_acquire); }
    // REQUIRES: the handler's mutex is held.
    void blocks() { node_.blocked = true; }

private:
    busport::detail::ResponseWaiterQueue queue_;
    busport::detail::ResponseWaiter node_;
};

// Releases the thread that has waited longest, if any thread waits; true
// when that thread sleeps on the condition variable, which must then be
// signalled. A thread that is still spinning sees its flag by itself.
// REQUIRES: the handler's mutex is held.
bool releaseLongestWaiting(busport::detail::ResponseWaiterQueue queue) {
    busport::detail::ResponseWaiter* waiter = queue.first;
    if (waiter == nullptr) {
        return false;
    }
    queue.first = waiter->next;
    if (queue.first == nullptr) {
        queue.last = nullptr;
    }
    // Read first: a spinning thread may return, and its node go, as soon as
    // the flag is set.
    const bool blocked = waiter->blocked;
    waiter->released.store(true, std::memory_order_release);
    return blocked;
}

// Spins until `waiter` is released, for at most the handler's spin time,
// giving way to other threads now and then (on a single CPU the deliverer
// must get to run) and stopping early when the thread's interruption is
// requested. Returns whether the thread was released meanwhile.
bool spinUntilReleased(const WaiterScope& waiter) {
    constexpr int kSpinsBetweenLooks = 256;
    const std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kSpinTime;
    for (;;) {
        for (int spin = 0; spin < kSpinsBetweenLooks; ++spin) {
            if (waiter.released()) {
                return true;
            }
            busport::detail::spinPause();
        }
        if (boost::this_thread::interruption_requested() || std::chrono::steady_clock::now() >= end) {
            return waiter.released();
        }
        std::this_thread::yield();
    }
}

}  // namespace

MessageHandler::MessageHandler() {
    // A refused subscription is not acted on: the reply topic still works.
    MessageDispatcher::getInstance()->subscribe(this, agentEventTopic());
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
    const decltype(mutex)::Lock lock(mutex);
    if (!shutdown) {
        replaced.swap(response);
        response = std::move(message);
    }
    // A delivery releases the thread that has waited longest, and none when
    // nobody waits. Every sleeping waiter wakes and looks at its own flag, so a
    // thread that was not released, or that began waiting after this delivery,
    // waits on.
    if (releaseLongestWaiting({firstWaiter, lastWaiter})) {
        condition->notify_all();
    }
}

boost::shared_ptr<LocalMessage> MessageHandler::waitForResponse(std::int32_t timeout) {
    if (timeout == NO_TIMEOUT) {
        return waitUntil(nullptr);
    }
    const boost::posix_time::ptime deadline =
        busport::detail::responseDeadline(busport::detail::universalTimeNow(), timeout);
    return waitUntil(&deadline);
}

boost::shared_ptr<LocalMessage> MessageHandler::waitUntil(const boost::posix_time::ptime* deadline) {
    decltype(mutex)::Lock lock(mutex);
    if (!response) {
        const bool timed = deadline != nullptr;
        // A deadline already passed is not waited for at all: the timed
        // wait would throw for one far in the past.
        const bool waitAtAll = !timed || *deadline > busport::detail::universalTimeNow();
        if (waitAtAll) {
            WaiterScope waiter({firstWaiter, lastWaiter});
            // Queued under the mutex, so a delivery from now on releases this
            // thread; the spin needs no mutex, and a deadline that passes
            // during it (microseconds) ends the timed wait below at once.
            lock.unlock();
            const bool releasedWhileSpinning = spinUntilReleased(waiter);
            lock.lock();
            try {
                while (!releasedWhileSpinning && !waiter.released()) {
                    // Made before the waiter counts as sleeping: a delivery
                    // signals it only then.
                    if (!condition) {
                        condition.emplace();
                    }
                    waiter.blocks();
                    if (!timed) {
                        condition->wait(lock.native());
                    } else if (!condition->timed_wait(lock.native(), *deadline)) {
                        break;
                    }
                }
            } catch (...) {
                // Interrupted just as a delivery released this thread: the
                // release passes to the next waiter, which would otherwise
                // wait for a delivery that has already come.
                if (waiter.released() && releaseLongestWaiting({firstWaiter, lastWaiter})) {
                    condition->notify_all();
                }
                throw;
            }
        }
    }
    boost::shared_ptr<LocalMessage> result;
    result.swap(response);
    return result;
}
