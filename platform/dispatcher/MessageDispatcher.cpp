#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/container/small_vector.hpp>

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
    // The topics the sink is subscribed to, as the keys of the topic shards'
    // maps, which live as long as the topic has a subscriber; guarded by the
    // mutex of the sink's shard.
    boost::container::small_vector<const std::string*, 2> topics;
};

using SinkRef = std::shared_ptr<SinkState>;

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
    static constexpr int kSpins = 200;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }

    std::mutex mutex_;
};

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

// The hub's state is split into shards, each with its own short lock, so that
// unrelated topics and sinks do not contend: every request's handler
// subscribes to and leaves the one agent event topic, while its reply topic
// and the sink itself land in shards of their own.
//
// Lock order: a sink shard's mutex before a topic shard's mutex. publish takes
// only a topic shard's mutex; no lock is held while a sink is called.
class MessageDispatcher::Hub {
public:
    static constexpr std::size_t kShards = 16;

    struct alignas(64) TopicShard {
        // mutex protects the following state.
        ShortLock mutex;
        // Each topic's subscribers in subscription order.
        std::unordered_map<std::string, boost::container::small_vector<SinkRef, 1>> subscribers;
    };

    struct alignas(64) SinkShard {
        // mutex protects the following state, and the topics of its sinks.
        ShortLock mutex;
        std::unordered_map<const IMessageSink*, SinkRef> sinks;
    };

    TopicShard& shardOf(const std::string& topic) { return topicShards[shardIndex(topic)]; }
    SinkShard& shardOf(const IMessageSink* sink) { return sinkShards[spread(reinterpret_cast<std::uintptr_t>(sink))]; }

    // REQUIRES: the mutex of the sink's shard held. `topic` may be the key
    // that this erases: it is not used after that.
    void removeFromTopic(const SinkState* state, const std::string& topic) {
        TopicShard& shard = shardOf(topic);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        const auto found = shard.subscribers.find(topic);
        if (found == shard.subscribers.end()) {
            return;
        }
        auto& list = found->second;
        list.erase(std::find_if(list.begin(), list.end(), [state](const SinkRef& s) { return s.get() == state; }));
        if (list.empty()) {
            shard.subscribers.erase(found);
        }
    }

    TopicShard topicShards[kShards];
    SinkShard sinkShards[kShards];

private:
    // A shard from all bits of `value`. Sinks need it: threads allocate from
    // heaps aligned alike, so their sinks' addresses differ only in the high
    // bits.
    static std::size_t spread(std::uint64_t value) {
        return static_cast<std::size_t>((value * 0x9E3779B97F4A7C15ULL) >> 60U) % kShards;
    }

    // A cheap spread of topics over the shards: the text's length and its
    // last eight bytes, where generated topics (reply topics end in an
    // identifier) differ. The shard's map hashes the whole text itself.
    static std::size_t shardIndex(const std::string& topic) {
        std::uint64_t tail = 0;
        const std::size_t count = std::min<std::size_t>(topic.size(), sizeof tail);
        std::memcpy(&tail, topic.data() + topic.size() - count, count);
        return spread(tail ^ topic.size());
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
        Hub::TopicShard& shard = hub->shardOf(topic);
        const std::lock_guard<ShortLock> lock(shard.mutex);
        const auto found = shard.subscribers.find(topic);
        if (found == shard.subscribers.end()) {
            return 0;
        }
        subscribers.assign(found->second.begin(), found->second.end());
    }
    for (const auto& state : subscribers) {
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
    Hub::SinkShard& sinkShard = hub->shardOf(sink);
    const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
    SinkRef& state = sinkShard.sinks[sink];
    if (!state) {
        state = std::make_shared<SinkState>(sink);
    }
    if (std::any_of(state->topics.begin(), state->topics.end(),
                    [&topic](const std::string* subscribed) { return *subscribed == topic; })) {
        return 0;
    }
    // Room first, so that nothing can fail once the topic lists the sink.
    state->topics.reserve(state->topics.size() + 1);
    Hub::TopicShard& topicShard = hub->shardOf(topic);
    const std::lock_guard<ShortLock> topicLock(topicShard.mutex);
    auto& entry = *topicShard.subscribers.try_emplace(topic).first;
    try {
        entry.second.push_back(state);
    } catch (...) {
        if (entry.second.empty()) {
            topicShard.subscribers.erase(topic);
        }
        throw;
    }
    state->topics.push_back(&entry.first);
    return 0;
}

int MessageDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return 1;
    }
    SinkRef state;
    {
        Hub::SinkShard& sinkShard = hub->shardOf(sink);
        const std::lock_guard<ShortLock> sinkLock(sinkShard.mutex);
        const auto found = sinkShard.sinks.find(sink);
        if (found == sinkShard.sinks.end()) {
            return 0;
        }
        state = found->second;
        if (!topic.empty()) {
            const auto subscribed =
                std::find_if(state->topics.begin(), state->topics.end(),
                             [&topic](const std::string* subscribedTopic) { return *subscribedTopic == topic; });
            if (subscribed != state->topics.end()) {
                state->topics.erase(subscribed);
                hub->removeFromTopic(state.get(), topic);
            }
            return 0;
        }
        for (const std::string* subscribedTopic : state->topics) {
            hub->removeFromTopic(state.get(), *subscribedTopic);
        }
        state->topics.clear();
        sinkShard.sinks.erase(found);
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
