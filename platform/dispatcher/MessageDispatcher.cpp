#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"

namespace {

// What the hub knows of one subscribed sink. Deliveries hold it by shared
// pointer, so it outlives both the subscription and the sink itself while a
// delivery that started before the unsubscribe is still unwinding.
struct SinkState {
    explicit SinkState(IMessageSink* subscriber) : sink(subscriber) {}

    IMessageSink* const sink;
    // Cleared by unsubscribe(sink, ""); a delivery checks it after counting
    // itself in, so either the unsubscriber sees the delivery counted or the
    // delivery sees the flag cleared (both are sequentially consistent).
    std::atomic<bool> active{true};
    std::atomic<int> inFlight{0};
    // Where an unsubscriber waits for deliveries on other threads to finish.
    std::mutex drainMutex;
    std::condition_variable drained;
    // The topics the sink is subscribed to; guarded by the hub's mutex.
    std::vector<std::string> topics;
};

using SinkList = std::vector<std::shared_ptr<SinkState>>;

// The sinks whose delivery is running on this thread, innermost last. An
// unsubscribe called from inside a delivery does not wait for those.
std::vector<const SinkState*>& deliveriesOnThisThread() {
    thread_local std::vector<const SinkState*> stack;
    return stack;
}

// Counts one delivery in and out of a sink, and wakes an unsubscriber that
// waits for the sink's deliveries to drain.
class DeliveryScope {
public:
    explicit DeliveryScope(SinkState& state) : state_(state) {
        state_.inFlight.fetch_add(1);
        entered_ = state_.active.load();
        if (entered_) {
            deliveriesOnThisThread().push_back(&state_);
        }
    }
    ~DeliveryScope() {
        if (entered_) {
            deliveriesOnThisThread().pop_back();
        }
        state_.inFlight.fetch_sub(1);
        if (!state_.active.load()) {
            std::lock_guard<std::mutex> lock(state_.drainMutex);
            state_.drained.notify_all();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool entered() const { return entered_; }

private:
    SinkState& state_;
    bool entered_;
};

std::atomic<MessageDispatcher*> installedInstance{nullptr};

MessageDispatcher* builtInInstance() {
    // Never deleted: sinks destroyed during process exit still unsubscribe.
    static MessageDispatcher* const hub = new MessageDispatcher();
    return hub;
}

}  // namespace

class MessageDispatcher::Hub {
public:
    // mutex protects the following state.
    std::mutex mutex;
    // Each topic's subscribers in subscription order. A list is never changed
    // once published here: a change builds a new list, so publish copies one
    // pointer under the lock and delivers without it.
    std::unordered_map<std::string, std::shared_ptr<const SinkList>> topics;
    std::unordered_map<IMessageSink*, std::shared_ptr<SinkState>> sinks;

    // REQUIRES: mutex held.
    void removeFromTopic(const SinkState* state, const std::string& topic) {
        const auto found = topics.find(topic);
        if (found == topics.end()) {
            return;
        }
        auto remaining = std::make_shared<SinkList>();
        remaining->reserve(found->second->size());
        for (const auto& subscriber : *found->second) {
            if (subscriber.get() != state) {
                remaining->push_back(subscriber);
            }
        }
        if (remaining->empty()) {
            topics.erase(found);
        } else {
            found->second = std::move(remaining);
        }
    }
};

MessageDispatcher::MessageDispatcher() : hub(new Hub) {}

MessageDispatcher::~MessageDispatcher() = default;

int MessageDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return 1;
    }
    std::shared_ptr<const SinkList> subscribers;
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        const auto found = hub->topics.find(message->getTargetTopic());
        if (found == hub->topics.end()) {
            return 0;
        }
        subscribers = found->second;
    }
    for (const auto& state : *subscribers) {
        DeliveryScope scope(*state);
        if (scope.entered()) {
            state->sink->receiveMessage(message);
        }
    }
    return 0;
}

int MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> lock(hub->mutex);
    auto& state = hub->sinks[sink];
    if (!state) {
        state = std::make_shared<SinkState>(sink);
    }
    if (std::find(state->topics.begin(), state->topics.end(), topic) != state->topics.end()) {
        return 0;
    }
    auto& current = hub->topics[topic];
    auto extended = current ? std::make_shared<SinkList>(*current) : std::make_shared<SinkList>();
    extended->push_back(state);
    state->topics.push_back(topic);
    current = std::move(extended);
    return 0;
}

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    std::shared_ptr<SinkState> state;
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        const auto found = hub->sinks.find(sink);
        if (found == hub->sinks.end()) {
            return 0;
        }
        state = found->second;
        if (!topic.empty()) {
            const auto subscribed = std::find(state->topics.begin(), state->topics.end(), topic);
            if (subscribed != state->topics.end()) {
                state->topics.erase(subscribed);
                hub->removeFromTopic(state.get(), topic);
            }
            return 0;
        }
        for (const auto& subscribedTopic : state->topics) {
            hub->removeFromTopic(state.get(), subscribedTopic);
        }
        state->topics.clear();
        hub->sinks.erase(found);
        state->active.store(false);
    }
    // Wait for the deliveries that other threads have in flight; those on
    // this thread are further up this thread's own stack.
    const auto& own = deliveriesOnThisThread();
    const auto ownCount = std::count(own.begin(), own.end(), state.get());
    std::unique_lock<std::mutex> lock(state->drainMutex);
    state->drained.wait(lock, [&] { return state->inFlight.load() <= ownCount; });
    return 0;
}

MessageDispatcher* MessageDispatcher::getInstance() {
    MessageDispatcher* installed = installedInstance.load(std::memory_order_acquire);
    return installed != nullptr ? installed : builtInInstance();
}

MessageDispatcher* MessageDispatcher::setInstance(MessageDispatcher* dispatcher) {
    MessageDispatcher* previous = installedInstance.exchange(dispatcher, std::memory_order_acq_rel);
    return previous != nullptr ? previous : builtInInstance();
}
