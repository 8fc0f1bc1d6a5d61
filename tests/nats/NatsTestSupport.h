// What the NATS tests share: options for a test server, a connection attempt
// with what it threw and logged, a sink that records what reaches it, and
// bounded waits (and makeMessage, the capturing logger and the scoped
// dispatcher and logger, which it includes).
//
// Several dispatchers in one test stand for several processes: each has its
// own connection, so they reach one another over the server just as
// processes do. Only one of them can be the process-wide instance, so sinks
// here subscribe on a named dispatcher and unsubscribe from that same one.
#ifndef BUSPORT_TESTS_NATS_NATSTESTSUPPORT_H
#define BUSPORT_TESTS_NATS_NATSTESTSUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <nats/nats.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/nats/NatsDispatcher.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/Gate.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/NatsServer.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/ScopedLogger.h"

namespace busport_test {

using MessagePtr = boost::shared_ptr<LocalMessage>;

// Generous: what should happen at once still gets this long on a loaded CI
// machine or under valgrind; a test only waits it out when it fails.
constexpr std::chrono::seconds kPatience(20);

inline NatsOptions optionsFor(const NatsServer& server) {
    NatsOptions options;
    options.servers.push_back(server.url());
    options.reconnectWaitMilliseconds = 20;
    return options;
}

// What constructing a dispatcher with `options` threw ("" if nothing), with
// every log line written meanwhile.
struct Attempt {
    std::string error;
    std::vector<std::string> lines;
};

inline Attempt tryConnecting(const NatsOptions& options) {
    CapturingLogger logger;
    Attempt attempt;
    {
        const ScopedLogger scoped(&logger);
        try {
            NatsDispatcher dispatcher(options);
        } catch (const std::runtime_error& error) {
            attempt.error = error.what();
        }
    }
    attempt.lines = logger.lines();
    return attempt;
}

// Three servers routed into one cluster, each with a monitoring port; it is
// formed once every node routes to both others (whether it was within
// kPatience is `formed`).
struct ThreeNodeCluster {
    ThreeNodeCluster() {
        const std::vector<std::string> node = {
            "-m", "-1", "--cluster", "nats://127.0.0.1:-1", "--cluster_name", "busport-test"};
        nodes.emplace_back(new NatsServer(node));
        std::vector<std::string> joining = node;
        joining.push_back("--routes");
        joining.push_back("nats://127.0.0.1:" + std::to_string(nodes[0]->clusterPort()));
        nodes.emplace_back(new NatsServer(joining));
        nodes.emplace_back(new NatsServer(joining));
        for (const auto& server : nodes) {
            formed = formed && becomesTrueWithin(
                                   kPatience, [&] { return server->monitorNumber("/routez", "num_routes") == 2; },
                                   std::chrono::milliseconds(5));
        }
    }

    // True once `node` has learnt, over its routes, a subscription whose
    // subject contains `subject`.
    static bool routedTo(const NatsServer& node, const std::string& subject) {
        return becomesTrueWithin(
            kPatience, [&] { return node.monitor("/routez?subs=1").find(subject) != std::string::npos; },
            std::chrono::milliseconds(5));
    }

    std::vector<std::unique_ptr<NatsServer>> nodes;
    bool formed = true;
};

// Waits until `done` holds (checked under `mutex`, woken by `changed`), at
// most `timeout`.
template <typename Predicate>
bool waitUntil(std::mutex& mutex, std::condition_variable& changed, Predicate done,
               std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, done);
}

// A message numbered in its intProperty.
inline MessagePtr makeNumbered(const std::string& topic, const std::string& type, std::int32_t number) {
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = type;
    properties.intProperty = number;
    return boost::make_shared<LocalMessage>(properties);
}

// The reply to `request`: of `type`, on its reply topic, carrying its
// supplied identifier (so a test sees which request it answers).
inline MessagePtr makeReply(const MessagePtr& request, const std::string& type) {
    CommonMessageProperties properties;
    properties.targetTopic = request->getReplyTopic();
    properties.messageType = type;
    properties.suppliedId = request->getProperties().suppliedId;
    return boost::make_shared<LocalMessage>(properties);
}

// A sink that records every message delivered to it.
class CollectingSink : public IMessageSink {
public:
    // Subscribes to `topics` on `dispatcher` (all must be accepted).
    explicit CollectingSink(MessageDispatcher& dispatcher, const std::vector<std::string>& topics = {})
        : dispatcher_(&dispatcher) {
        for (const std::string& topic : topics) {
            subscribe(topic);
        }
    }
    ~CollectingSink() override {
        if (dispatcher_ != nullptr) {
            dispatcher_->unsubscribe(this, "");
        }
        unsubscribeOnDestroy = false;
    }
    CollectingSink(const CollectingSink&) = delete;
    CollectingSink& operator=(const CollectingSink&) = delete;

    int subscribe(const std::string& topic) { return dispatcher_->subscribe(this, topic); }
    // For a sink whose dispatcher is destroyed first: it is not called again.
    void forgetDispatcher() { dispatcher_ = nullptr; }

    void receiveMessage(MessagePtr message) override {
        std::function<void(const MessagePtr&)> hook;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(message);
            hook = hook_;
        }
        changed_.notify_all();
        if (hook) {
            hook(message);
        }
    }

    // Runs on the delivering thread for every message, after it is recorded.
    void onMessage(std::function<void(const MessagePtr&)> hook) {
        const std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<MessagePtr> received() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    std::size_t count() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_.size();
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
        return waitUntil(
            mutex_, changed_, [&] { return received_.size() >= count; }, timeout);
    }

private:
    MessageDispatcher* dispatcher_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<MessagePtr> received_;
    std::function<void(const MessagePtr&)> hook_;
};

// A service on `topic` that holds each request until the test lets it
// answer: requestArrived opens when one comes, and the answer (a reply of
// `replyType`) goes out once mayAnswer is opened.
class HeldService {
public:
    HeldService(NatsDispatcher& dispatcher, const std::string& topic, const std::string& replyType)
        : sink_(dispatcher, {topic}) {
        sink_.onMessage([this, &dispatcher, replyType](const MessagePtr& request) {
            requestArrived.open();
            mayAnswer.wait();
            dispatcher.publish(makeReply(request, replyType));
        });
    }
    // A test that ends early lets a held request go, so that the sink's
    // unsubscribe does not wait for it for ever.
    ~HeldService() { mayAnswer.open(); }
    HeldService(const HeldService&) = delete;
    HeldService& operator=(const HeldService&) = delete;

    Gate requestArrived;
    Gate mayAnswer;

private:
    CollectingSink sink_;
};

// A plain NATS client beside the dispatchers, for what no dispatcher would
// send (malformed bytes, a message on the wrong subject) and to watch every
// subject on the server.
class RawNatsClient {
public:
    struct Received {
        std::string subject;
        std::string data;
        std::string reply;
    };

    explicit RawNatsClient(const NatsServer& server) {
        if (natsConnection_ConnectTo(&connection_, server.url().c_str()) != NATS_OK) {
            throw std::runtime_error("the raw client cannot connect");
        }
    }
    ~RawNatsClient() {
        for (natsSubscription* subscription : subscriptions_) {
            natsSubscription_Unsubscribe(subscription);
            natsSubscription_Destroy(subscription);
        }
        // Closing waits for no delivery thread, so the subscriptions' last
        // callbacks are waited for here: they use this object.
        natsConnection_Close(connection_);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait_for(lock, kPatience, [this] { return completed_ == subscriptions_.size(); });
        }
        natsConnection_Destroy(connection_);
    }
    RawNatsClient(const RawNatsClient&) = delete;
    RawNatsClient& operator=(const RawNatsClient&) = delete;

    // Records every message on `subject` (wildcards allowed); confirmed by
    // the server when it returns.
    void watch(const std::string& subject) {
        natsSubscription* subscription = nullptr;
        if (natsConnection_Subscribe(&subscription, connection_, subject.c_str(), &onMessage, this) != NATS_OK ||
            natsSubscription_SetOnCompleteCB(subscription, &onComplete, this) != NATS_OK ||
            natsConnection_Flush(connection_) != NATS_OK) {
            throw std::runtime_error("the raw client cannot subscribe " + subject);
        }
        subscriptions_.push_back(subscription);
    }

    void publish(const std::string& subject, const std::string& data, const std::string& reply = "") {
        const natsStatus status =
            reply.empty()
                ? natsConnection_Publish(connection_, subject.c_str(), data.data(), static_cast<int>(data.size()))
                : natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(), data.data(),
                                                static_cast<int>(data.size()));
        if (status != NATS_OK || natsConnection_Flush(connection_) != NATS_OK) {
            throw std::runtime_error("the raw client cannot publish on " + subject);
        }
    }

    std::vector<Received> received() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kPatience) {
        return waitUntil(
            mutex_, changed_, [&] { return received_.size() >= count; }, timeout);
    }

private:
    static void onMessage(natsConnection* /*connection*/, natsSubscription* /*subscription*/, natsMsg* message,
                          void* closure) {
        auto* self = static_cast<RawNatsClient*>(closure);
        Received received;
        received.subject = natsMsg_GetSubject(message);
        received.data.assign(natsMsg_GetData(message), static_cast<std::size_t>(natsMsg_GetDataLength(message)));
        if (natsMsg_GetReply(message) != nullptr) {
            received.reply = natsMsg_GetReply(message);
        }
        natsMsg_Destroy(message);
        {
            const std::lock_guard<std::mutex> lock(self->mutex_);
            self->received_.push_back(std::move(received));
        }
        self->changed_.notify_all();
    }
    static void onComplete(void* closure) {
        auto* self = static_cast<RawNatsClient*>(closure);
        const std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->completed_;
        self->changed_.notify_all();
    }

    natsConnection* connection_ = nullptr;
    std::vector<natsSubscription*> subscriptions_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::size_t completed_ = 0;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_NATS_NATSTESTSUPPORT_H
