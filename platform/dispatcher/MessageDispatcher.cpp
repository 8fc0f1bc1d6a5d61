#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/container/small_vector.hpp>
#include <boost/unordered_map.hpp>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "platform/dispatcher/HubTestHooks.h"

namespace {

using busport::detail::HubPoint;
using busport::detail::HubTestHook;

std::atomic<HubTestHook> installedTestHook{nullptr};

void reach(HubPoint point, const IMessageSink* sink) {
    if (const HubTestHook hook = installedTestHook.load(std::memory_order_acquire)) {
        hook(point, sink);
    }
}

struct SinkState;

using SinkRef = std::shared_ptr<SinkState>;
using SubscriberList = boost::container::small_vector<SinkRef, 1>;
// Keyed by the topic, hashed with std::hash; lookups pass the hash computed
// before the lock is taken (KnownHash), so the lock covers no hashing.
using TopicMap = boost::unordered_map<std::string, SubscriberList, std::hash<std::string>>;

struct KnownHash {
    std::size_t value;
    std::size_t operator()(const std::string& /*topic*/) const { return value; }
};

// One of a sink's subscriptions: its topic's entry and the topic's hash.
struct SubscribedTopic {
    TopicMap::value_type* entry;
    std::size_t hash;
};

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
    // Where unsubscribers wait for the sink's deliveries to finish.
    std::mutex drainMutex;
    std::condition_variable drained;
    // unsubscribe(sink, "") calls still waiting for the drain. An inactive
    // sink stays in its shard until it has no unsubscriber and no delivery
    // in flight: a later unsubscribe then waits for the same deliveries, and
    // a subscribe is refused while anyone waits for them. Guarded by the
    // mutex of the sink's shard.
    int unsubscribers = 0;
    // The topics the sink is subscribed to, as entries of the topic shards'
    // maps, which live as long as the topic has a subscriber; guarded by the
    // mutex of the sink's shard.
    boost::container::small_vector<SubscribedTopic, 2> topics;
};

// A mutex for critical sections of a few dozen nanoseconds under contention:
// it spins briefly before it blocks. Every request's handler joins and leaves
// the one agent event topic, and putting a thread to sleep and waking it costs
// far more than the work done under that topic's lock.
class ShortLock {
public:
    void lock() {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            if (mutex_.try_lock()) {
                return;
            }
            relax();
        }
        mutex_.lock();
    }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kSpins = 100;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    std::mutex mutex_;
};

// The deliveries running on this thread, innermost first, as a list of frames
// on the delivering stack (so counting one in allocates nothing). An
// unsubscribe called from inside a delivery does not wait for those.
struct DeliveryFrame {
    const SinkState* state;
    const DeliveryFrame* outer;
};

thread_local const DeliveryFrame* innermostDelivery = nullptr;

long deliveriesOnThisThreadTo(const SinkState* state) {
    long count = 0;
    for (const DeliveryFrame* frame = innermostDelivery; frame != nullptr; frame = frame->outer) {
        count += frame->state == state ? 1 : 0;
    }
    return count;
}

// Counts one delivery in and out of a sink, and wakes an unsubscriber that
// waits for the sink's deliveries to drain.
class DeliveryScope {
public:
    explicit DeliveryScope(SinkState& state) : state_(state), frame_{&state, innermostDelivery} {
        state_.inFlight.fetch_add(1);
        entered_ = state_.active.load();
        if (entered_) {
            innermostDelivery = &frame_;
        }
    }
    ~DeliveryScope() {
        if (entered_) {
            innermostDelivery = frame_.outer;
        }
        state_.inFlight.fetch_sub(1);
        if (!state_.active.load()) {
            const std::lock_guard<std::mutex> lock(state_.drainMutex);
            state_.drained.notify_all();
        }
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;

    bool entered() const { return entered_; }

private:
    SinkState& state_;
    DeliveryFrame frame_;
    bool entered_;
};

// Waits until the deliveries to an unsubscribed sink are over, unless it is
// called from inside one of them: a sink that unsubscribes itself during a
// delivery cannot wait for its own, and waiting for its deliveries on other
// threads could close a cycle (two threads, each inside a delivery to one
// sink that is nested in a delivery to the other, each unsubscribing the
// inner sink). The sink then stays known, inactive, until its last delivery
// ends, so that an unsubscribe from outside (its owner letting go of it)
// still waits for all of them.
void waitForDrain(SinkState& state) {
    if (deliveriesOnThisThreadTo(&state) > 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(state.drainMutex);
    state.drained.wait(lock, [&state] { return state.inFlight.load() == 0; });
}

std::atomic<MessageDispatcher*> installedInstance{nullptr};

MessageDispatcher* builtInInstance() {
    // Never deleted: sinks destroyed during process exit still unsubscribe.
    static MessageDispatcher* const hub = new MessageDispatcher();
    return hub;
}

}  // namespace

// The hub's state is split into shards, each with its own short lock, so that
// unrelated topics and sinks do not contend: every request's handler
// subscribes to and leaves the one agent event topic, while its reply topic
// and the sink itself land in shards of their own.
//
// Lock order: a sink shard's mutex before a topic shard's mutex. publish takes
// only a topic shard's mutex; no lock is held while a sink is called.
class MessageDispatcher::Hub {
public:
    static constexpr std::size_t kShards = 64;

    struct alignas(64) TopicShard {
        // mutex protects the following state.
        ShortLock mutex;
        // Each topic's subscribers in subscription order.
        TopicMap subscribers;

        // REQUIRES: mutex held.
        TopicMap::iterator find(const std::string& topic, std::size_t hash) {
            return subscribers.find(topic, KnownHash{hash}, std::equal_to<std::string>());
        }
    };

    struct alignas(64) SinkShard {
        // mutex protects the following state, and the topics of its sinks.
        ShortLock mutex;
        std::unordered_map<const IMessageSink*, SinkRef> sinks;
    };

    TopicShard& topicShard(std::size_t topicHash) { return topicShards[spread(topicHash)]; }
    SinkShard& sinkShard(const IMessageSink* sink) {
        return sinkShards[spread(reinterpret_cast<std::uintptr_t>(sink))];
    }

    // REQUIRES: the mutex of the sink's shard held.
    void removeFromTopic(const SinkState* state, const SubscribedTopic& subscribed) {
        TopicShard& shard = topicShard(subscribed.hash);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        SubscriberList& list = subscribed.entry->second;
        list.erase(std::find_if(list.begin(), list.end(), [state](const SinkRef& s) { return s.get() == state; }));
        if (list.empty()) {
            shard.subscribers.erase(shard.find(subscribed.entry->first, subscribed.hash));
        }
    }

    // Drops an unsubscribed sink from its shard once nobody waits for its
    // deliveries and none is in flight.
    // REQUIRES: the mutex of the sink's shard held.
    static void forgetIfDrained(SinkShard& shard, const SinkState& state) {
        if (state.active.load() || state.unsubscribers > 0 || state.inFlight.load() > 0) {
            return;
        }
        const auto found = shard.sinks.find(state.sink);
        if (found != shard.sinks.end() && found->second.get() == &state) {
            shard.sinks.erase(found);
        }
    }

    TopicShard topicShards[kShards];
    SinkShard sinkShards[kShards];

private:
    // A shard from all bits of `value` (a topic's hash, a sink's address:
    // threads allocate from heaps aligned alike, so their sinks' addresses
    // differ only in the high bits).
    static std::size_t spread(std::uint64_t value) {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 58U) % kShards;
    }
};

MessageDispatcher::MessageDispatcher() : hub(new Hub) {}

MessageDispatcher::~MessageDispatcher() = default;

int MessageDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return 1;
    }
    // A copy of the topic's subscribers, so that no lock is held while they
    // are called (they may publish, subscribe and unsubscribe themselves).
    boost::container::small_vector<SinkRef, 4> subscribers;
    {
        const std::string& topic = message->getTargetTopic();
        const std::size_t hash = std::hash<std::string>()(topic);
        Hub::TopicShard& shard = hub->topicShard(hash);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        const auto found = shard.find(topic, hash);
        if (found == shard.subscribers.end()) {
            return 0;
        }
        subscribers.assign(found->second.begin(), found->second.end());
    }
    for (const auto& state : subscribers) {
        reach(HubPoint::BeforeCountingIn, state->sink);
        {
            DeliveryScope scope(*state);
            reach(HubPoint::AfterCountingIn, state->sink);
            if (scope.entered()) {
                state->sink->receiveMessage(message);
            }
        }
        reach(HubPoint::AfterCountingOut, state->sink);
        if (!state->active.load()) {
            // Unsubscribed meanwhile: the last delivery to leave lets it go.
            Hub::SinkShard& sinkShard = hub->sinkShard(state->sink);
            const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
            hub->forgetIfDrained(sinkShard, *state);
        }
    }
    return 0;
}

int MessageDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    const std::size_t hash = std::hash<std::string>()(topic);
    Hub::SinkShard& sinkShard = hub->sinkShard(sink);
    const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
    auto known = sinkShard.sinks.find(sink);
    if (known == sinkShard.sinks.end()) {
        // Made before it is inserted, so that a failure leaves no empty entry.
        SinkRef fresh = std::make_shared<SinkState>(sink);
        known = sinkShard.sinks.emplace(sink, std::move(fresh)).first;
    }
    const SinkRef& state = known->second;
    if (!state->active.load()) {
        // Unsubscribed from every topic, with deliveries still in flight. While
        // an unsubscriber waits for them (typically before the sink is
        // destroyed), or while they run on other threads, the sink must not be
        // subscribed again. Otherwise (a sink that unsubscribed itself inside
        // a delivery now subscribes again) it comes back, with the same count
        // of deliveries in flight.
        if (state->unsubscribers > 0 || state->inFlight.load() > deliveriesOnThisThreadTo(state.get())) {
            return 2;
        }
        state->active.store(true);
    }
    if (std::any_of(state->topics.begin(), state->topics.end(),
                    [&topic](const SubscribedTopic& subscribed) { return subscribed.entry->first == topic; })) {
        return 0;
    }
    // Room first, so that nothing can fail once the topic lists the sink.
    state->topics.reserve(state->topics.size() + 1);
    Hub::TopicShard& topicShard = hub->topicShard(hash);
    const std::lock_guard<ShortLock> topicLock(topicShard.mutex);
    auto found = topicShard.find(topic, hash);
    if (found == topicShard.subscribers.end()) {
        found = topicShard.subscribers.emplace(topic, SubscriberList()).first;
    }
    try {
        found->second.push_back(state);
    } catch (...) {
        if (found->second.empty()) {
            topicShard.subscribers.erase(found);
        }
        throw;
    }
    state->topics.push_back(SubscribedTopic{&*found, hash});
    return 0;
}

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    Hub::SinkShard& sinkShard = hub->sinkShard(sink);
    SinkRef state;
    {
        const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
        const auto found = sinkShard.sinks.find(sink);
        if (found == sinkShard.sinks.end()) {
            return 0;
        }
        state = found->second;
        if (!topic.empty()) {
            const auto subscribed =
                std::find_if(state->topics.begin(), state->topics.end(),
                             [&topic](const SubscribedTopic& candidate) { return candidate.entry->first == topic; });
            if (subscribed != state->topics.end()) {
                const SubscribedTopic removed = *subscribed;
                state->topics.erase(subscribed);
                hub->removeFromTopic(state.get(), removed);
            }
            return 0;
        }
        for (const SubscribedTopic& subscribed : state->topics) {
            hub->removeFromTopic(state.get(), subscribed);
        }
        state->topics.clear();
        state->active.store(false);
        ++state->unsubscribers;
    }
    reach(HubPoint::UnsubscribeWaits, sink);
    waitForDrain(*state);
    reach(HubPoint::UnsubscribeDrained, sink);
    const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
    --state->unsubscribers;
    hub->forgetIfDrained(sinkShard, *state);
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

busport::detail::HubTestHook busport::detail::setHubTestHook(HubTestHook hook) {
    return installedTestHook.exchange(hook, std::memory_order_acq_rel);
}
