// RecordingDispatcher: a test double for the process-wide dispatcher.
//
// It records every publish, subscribe and unsubscribe call, can refuse
// subscriptions or publications, runs a test's hook at each kind of call
// (to throw, or to look at something at that moment), and, when forwarding,
// hands each call to its own real hub (the base class), so deliveries really
// happen. ScopedDispatcher installs it for a scope. Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_RECORDINGDISPATCHER_H
#define BUSPORT_TESTS_SUPPORT_RECORDINGDISPATCHER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"

namespace busport_test {

struct DispatcherCall {
    enum Kind { Publish, Subscribe, Unsubscribe };
    Kind kind;
    IMessageSink* sink;                       // null for Publish
    std::string topic;                        // the target topic for Publish
    boost::shared_ptr<LocalMessage> message;  // Publish only; may be empty
};

class RecordingDispatcher : public MessageDispatcher {
public:
    // With `forward`, accepted calls reach the real hub of this dispatcher.
    explicit RecordingDispatcher(bool forward = true) : forward_(forward) {}

    int publish(boost::shared_ptr<LocalMessage> message) override {
        record({DispatcherCall::Publish, nullptr, message ? message->getTargetTopic() : std::string(), message});
        runHook(publishHook_);
        if (refusePublish_) {
            return 7;
        }
        return forward_ ? MessageDispatcher::publish(message) : 0;
    }

    int subscribe(IMessageSink* sink, const std::string& topic) override {
        record({DispatcherCall::Subscribe, sink, topic, {}});
        runHook(subscribeHook_);
        if (refuseSubscribe_) {
            return 5;
        }
        return forward_ ? MessageDispatcher::subscribe(sink, topic) : 0;
    }

    int unsubscribe(IMessageSink* sink, const std::string& topic) override {
        record({DispatcherCall::Unsubscribe, sink, topic, {}});
        runHook(unsubscribeHook_);
        return forward_ ? MessageDispatcher::unsubscribe(sink, topic) : 0;
    }

    void refuseSubscribe(bool refuse) { refuseSubscribe_ = refuse; }
    void refusePublish(bool refuse) { refusePublish_ = refuse; }
    // Runs before a call of that kind is answered, on the calling thread and
    // without this dispatcher's lock (for example to throw).
    void onSubscribe(std::function<void()> hook) { setHook(subscribeHook_, std::move(hook)); }
    void onPublish(std::function<void()> hook) { setHook(publishHook_, std::move(hook)); }
    void onUnsubscribe(std::function<void()> hook) { setHook(unsubscribeHook_, std::move(hook)); }

    std::vector<DispatcherCall> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    std::vector<DispatcherCall> callsOf(DispatcherCall::Kind kind) const {
        std::vector<DispatcherCall> matching;
        for (const auto& call : calls()) {
            if (call.kind == kind) {
                matching.push_back(call);
            }
        }
        return matching;
    }
    // Calls of `kind` naming `sink` (for Subscribe and Unsubscribe).
    std::vector<DispatcherCall> callsFor(DispatcherCall::Kind kind, const IMessageSink* sink) const {
        std::vector<DispatcherCall> matching;
        for (const auto& call : callsOf(kind)) {
            if (call.sink == sink) {
                matching.push_back(call);
            }
        }
        return matching;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    // Runs `look` with the sink that subscribed to `topic` most recently and
    // returns its result, while that sink cannot be destroyed; returns false
    // without running it when no sink subscribed to `topic` or that one has
    // made its final unsubscribe ("") since. For sinks whose destructor ends
    // their subscriptions before it releases anything (as MessageHandler's
    // does): that unsubscribe waits for the lock that `look` runs under.
    // `look` must not call this dispatcher.
    template <typename Look>
    bool lookAtSubscriber(const std::string& topic, Look look) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto subscribed = calls_.rbegin();
        while (subscribed != calls_.rend() &&
               !(subscribed->kind == DispatcherCall::Subscribe && subscribed->topic == topic)) {
            ++subscribed;
        }
        if (subscribed == calls_.rend()) {
            return false;
        }
        for (auto later = calls_.rbegin(); later != subscribed; ++later) {
            if (later->kind == DispatcherCall::Unsubscribe && later->sink == subscribed->sink && later->topic.empty()) {
                return false;
            }
        }
        return look(subscribed->sink);
    }

private:
    void record(DispatcherCall call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void setHook(std::function<void()>& slot, std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = std::move(hook);
    }
    void runHook(const std::function<void()>& slot) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hook = slot;
        }
        if (hook) {
            hook();
        }
    }

    const bool forward_;
    std::atomic<bool> refuseSubscribe_{false};
    std::atomic<bool> refusePublish_{false};
    mutable std::mutex mutex_;
    std::vector<DispatcherCall> calls_;
    std::function<void()> subscribeHook_;
    std::function<void()> publishHook_;
    std::function<void()> unsubscribeHook_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_RECORDINGDISPATCHER_H
