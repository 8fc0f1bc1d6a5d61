#include "busport/nats/NatsDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nats/nats.h>

#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/Logger.h"
#include "busport/interfaces/UUId.h"
#include "busport/nats/detail/AgentTopic.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/SlowConsumerWatch.h"
#include "busport/nats/detail/UrlCredentials.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/request/detail/RequestTopics.h"

namespace {

using busport::detail::isReplyTopic;
using busport::detail::kAgentEventTopic;
using busport::detail::printableText;
using busport::detail::withoutCredentials;

void logLine(const std::string& line) { Logger::getDefaultInstance()->logError("busport nats: " + line); }

// The URL of the server `connection` is connected to, without credentials;
// empty when none. The client's text carries the credentials, in a form that
// cannot always be cut apart, and its list of servers carries none: the
// server is named from that list.
std::string urlOf(natsConnection* connection) {
    char url[512];
    if (natsConnection_GetConnectedUrl(connection, url, sizeof url) != NATS_OK || url[0] == '\0') {
        return std::string();
    }
    std::vector<std::string> known;
    char** servers = nullptr;
    int count = 0;
    if (natsConnection_GetServers(connection, &servers, &count) == NATS_OK) {
        for (int i = 0; i < count; ++i) {
            known.emplace_back(servers[i]);
            std::free(servers[i]);
        }
        std::free(static_cast<void*>(servers));
    }
    return busport::detail::shownServerUrl(url, known);
}

std::string serverList(const std::vector<std::string>& servers) {
    if (servers.empty()) {
        return "the default server";
    }
    std::string list;
    for (const std::string& server : servers) {
        list += (list.empty() ? "" : ", ") + withoutCredentials(server);
    }
    return list;
}

// The client's own words for a failure: its status text and, when it says
// more, the text of its last error on this thread (without the source
// position the client puts in front).
std::string clientError(natsStatus status) {
    std::string text = natsStatus_GetText(status);
    natsStatus lastStatus = NATS_OK;
    const char* lastError = nats_GetLastError(&lastStatus);
    std::string_view last = lastError != nullptr ? lastError : "";
    if (!last.empty() && last.front() == '(') {
        const std::size_t end = last.find("): ");
        if (end != std::string_view::npos) {
            last.remove_prefix(end + 3);
        }
    }
    if (!last.empty() && last != text) {
        text += ": ";
        text += last;
    }
    return text;
}

// Where replies to the reply topics of received requests go: the inbox
// subject of the requester, learnt from the request. Bounded, the most
// recently used kept. Thread-safe.
class RouteTable {
public:
    explicit RouteTable(std::size_t capacity) : capacity_(capacity) {}

    void remember(const std::string& replyTopic, std::string_view inbox) {
        if (capacity_ == 0) {
            return;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto known = index_.find(replyTopic);
        if (known != index_.end()) {
            known->second->second.assign(inbox.data(), inbox.size());
            order_.splice(order_.begin(), order_, known->second);
            return;
        }
        order_.emplace_front(replyTopic, std::string(inbox));
        try {
            index_.emplace(order_.front().first, order_.begin());
        } catch (...) {
            order_.pop_front();
            throw;
        }
        if (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    bool find(const std::string& replyTopic, std::string& inbox) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto known = index_.find(replyTopic);
        if (known == index_.end()) {
            return false;
        }
        order_.splice(order_.begin(), order_, known->second);
        inbox = known->second->second;
        return true;
    }

private:
    using Entry = std::pair<std::string, std::string>;  // reply topic, inbox subject

    const std::size_t capacity_;
    // mutex_ protects the following state.
    std::mutex mutex_;
    std::list<Entry> order_;                                                  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // keys view order_'s topics
};

// What a publishing thread keeps from one publish to the next: the buffer
// its messages are encoded into, and the subject of the topic it published
// to last (hosts publish to few topics, over and over).
struct PublishBuffers {
    std::string wire;
    std::string topic;
    std::string subject;
};

// A buffer grown past this by a large message is given back afterwards.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} * 1024;

PublishBuffers& publishBuffersOfThisThread() {
    thread_local PublishBuffers buffers;
    return buffers;
}

const std::string& cachedSubjectFor(PublishBuffers& buffers, const std::string& topic) {
    if (buffers.subject.empty() || buffers.topic != topic) {
        buffers.subject = busport::detail::subjectForTopic(topic);
        buffers.topic = topic;
    }
    return buffers.subject;
}

}  // namespace

// One NATS subscription's view of the dispatcher, handed to the client as
// the closure of its callbacks. The client's completion callback deletes it,
// after the last message callback has returned.
struct SubscriptionClosure {
    SubscriptionClosure(std::shared_ptr<NatsDispatcher::Core> owner, std::string subjectName, bool isInbox)
        : core(std::move(owner)),
          subject(std::move(subjectName)),
          inbox(isInbox),
          shared(!isInbox && busport::detail::isHashedSubject(subject)) {}

    std::shared_ptr<NatsDispatcher::Core> core;
    const std::string subject;
    const bool inbox;
    // A hashed subject, which several topics may travel on: a message on it
    // is delivered only when its own topic is subscribed here.
    const bool shared;
    // Cleared when the subscription is given up, so that its last messages,
    // which a newer subscription of the same subject may also bring, are not
    // delivered twice.
    std::atomic<bool> active{true};
    // Used on the subscription's delivery thread only.
    busport::detail::SlowConsumerWatch slowConsumer;
};

// The dispatcher's state that the client's callbacks reach. Shared by the
// dispatcher and the closures of its subscriptions and connection, so it
// lives until the last callback that may use it has been confirmed gone.
class NatsDispatcher::Core : public std::enable_shared_from_this<NatsDispatcher::Core> {
public:
    Core(NatsDispatcher& dispatcher, const NatsOptions& options)
        : owner(dispatcher),
          codecs(options.payloadCodecs),
          routes(options.replyRoutes),
          keptTopics(options.keptTopics),
          subscribeTimeout(options.subscribeTimeoutMilliseconds > 0 ? options.subscribeTimeoutMilliseconds : 1),
          closeTimeout(options.closeTimeoutMilliseconds > 0 ? options.closeTimeoutMilliseconds : 1),
          inbox(busport::detail::inboxSubject(UUId().getValue())) {}

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Connects, subscribes the inbox and the agent topic. Throws
    // std::runtime_error; on a throw everything made so far is released.
    void start(const NatsOptions& options);
    // Waits for remote deliveries in flight, closes the connection and
    // releases the client's objects.
    void stop();

    int send(const LocalMessage& message);
    int sendEncoded(const LocalMessage& message, const std::string& wire, PublishBuffers& buffers);
    int subscribeTopic(IMessageSink* sink, const std::string& topic);
    int unsubscribeTopics(IMessageSink* sink, const std::string& topic);

    void receive(SubscriptionClosure& closure, natsMsg* message);
    // Before each delivery: notes the messages the client dropped for the
    // subscription, cheaply unless it has reported some.
    void watchSlowConsumer(SubscriptionClosure& closure, natsSubscription* subscription);
    void subscriptionCompleted();
    void connectionClosed();
    void connectionLost();
    void connectionRestored(natsConnection* restored);
    void asyncError(natsSubscription* subscription, natsStatus status);

    std::uint64_t dropped() const { return droppedCount.load(); }
    std::uint64_t unclaimed() const { return unclaimedCount.load(); }
    std::uint64_t slowConsumerDrops() const { return slowConsumerDropCount.load(); }
    std::string connectedUrl();

private:
    // A subject subscribed on NATS, and how many entries of `topics` travel
    // on it: the subscription goes with the last of them. More than one only
    // for long topics whose hashed subjects coincide.
    struct SubjectEntry {
        natsSubscription* subscription = nullptr;
        SubscriptionClosure* closure = nullptr;
        std::size_t topics = 0;
    };
    using SubjectNode = std::pair<const std::string, SubjectEntry>;
    struct TopicEntry;
    using TopicNode = std::pair<const std::string, TopicEntry>;
    struct TopicEntry {
        SubjectNode* subject = nullptr;
        std::size_t sinks = 0;
        bool permanent = false;
        bool idle = false;
        std::list<TopicNode*>::iterator idlePosition;
    };
    // A NATS subscription that is given up, released once no lock is held.
    using Released = std::vector<natsSubscription*>;

    struct Subscription {
        natsSubscription* subscription = nullptr;
        SubscriptionClosure* closure = nullptr;
    };

    // Subscribes `subject` on NATS and waits for the server to confirm it.
    // Returns false, with a log line, when the client refuses.
    bool createSubscription(const std::string& subject, bool isInbox, Subscription& made);
    // REQUIRES: stateMutex held.
    int addTopic(IMessageSink* sink, const std::string& topic, SubjectNode& subject, Released& released);
    int attach(IMessageSink* sink, TopicNode& node);
    void detach(TopicNode& node, Released& released);
    void makeIdle(TopicNode& node, Released& released);
    static void release(const Released& released);

    bool enterDelivery();
    void leaveDelivery();
    void drop(const std::string& subject, const char* reason, const std::string& detail);
    void learnRoute(const LocalMessage& message, const char* replySubject);

    NatsDispatcher& owner;
    const PayloadCodecRegistry codecs;
    RouteTable routes;
    const std::size_t keptTopics;
    const int subscribeTimeout;
    const int closeTimeout;
    const std::string inbox;

    natsOptions* clientOptions = nullptr;
    natsConnection* connection = nullptr;
    // The connection callbacks' closure: the dispatcher's own reference to
    // this state, released once the client has confirmed the close.
    std::shared_ptr<Core>* connectionClosure = nullptr;
    Subscription inboxSubscription;
    std::atomic<std::int64_t> maxPayload{std::int64_t{1024} * 1024};
    std::atomic<std::uint64_t> droppedCount{0};
    std::atomic<std::uint64_t> unclaimedCount{0};
    // Set once a refused publish has been logged, cleared when the
    // connection is back: one line per outage, however many are refused.
    std::atomic<bool> refusalLogged{false};
    // The client's slow-consumer reports, and the messages it dropped so.
    std::atomic<std::uint64_t> slowConsumerReports{0};
    std::atomic<std::uint64_t> slowConsumerDropCount{0};

    // Remote deliveries: counted in while they run; once `open` is cleared
    // none starts, and stop() waits for the ones counted.
    std::atomic<bool> open{true};
    std::atomic<int> deliveriesInFlight{0};
    std::mutex drainMutex;
    std::condition_variable drained;

    // closeMutex protects the following state: what the client has still to
    // confirm before its objects may go.
    std::mutex closeMutex;
    std::condition_variable closeConfirmed;
    int openSubscriptions = 0;
    bool closed = false;
    bool stopping = false;

    // Serialises making NATS subscriptions, each a round trip to the server,
    // so that a second subscriber of a topic, or of another topic on its
    // subject, waits for the one being made.
    std::mutex subscribeMutex;
    // stateMutex protects the following state. Lock order: subscribeMutex,
    // then stateMutex; the hub's own locks are taken under stateMutex (the hub
    // calls nobody back from subscribe), never the other way round.
    std::mutex stateMutex;
    std::unordered_map<std::string, SubjectEntry> subjects;
    std::unordered_map<std::string, TopicEntry> topics;
    std::list<TopicNode*> idleTopics;  // the most recently left first
    std::unordered_map<const IMessageSink*, std::vector<TopicNode*>> sinkTopics;
};

namespace {

using Core = NatsDispatcher::Core;

void onMessage(natsConnection* /*connection*/, natsSubscription* clientSubscription, natsMsg* message, void* closure) {
    auto* subscription = static_cast<SubscriptionClosure*>(closure);
    subscription->core->watchSlowConsumer(*subscription, clientSubscription);
    try {
        subscription->core->receive(*subscription, message);
    } catch (const std::exception& error) {
        // A sink's callback threw: the client's C code must not see it.
        logLine("a callback threw while a message from " + subscription->subject +
                " was delivered: " + printableText(error.what()));
    } catch (...) {
        logLine("a callback threw while a message from " + subscription->subject + " was delivered");
    }
    natsMsg_Destroy(message);
}

void onSubscriptionComplete(void* closure) {
    auto* subscription = static_cast<SubscriptionClosure*>(closure);
    const std::shared_ptr<Core> core = std::move(subscription->core);
    delete subscription;
    core->subscriptionCompleted();
}

Core& connectionCore(void* closure) { return **static_cast<std::shared_ptr<Core>*>(closure); }

void onClosed(natsConnection* /*connection*/, void* closure) { connectionCore(closure).connectionClosed(); }

void onDisconnected(natsConnection* /*connection*/, void* closure) { connectionCore(closure).connectionLost(); }

void onReconnected(natsConnection* connection, void* closure) {
    connectionCore(closure).connectionRestored(connection);
}

void onAsyncError(natsConnection* /*connection*/, natsSubscription* subscription, natsStatus status, void* closure) {
    connectionCore(closure).asyncError(subscription, status);
}

// Throws with the client's error text when a client call failed.
void require(natsStatus status, const char* what) {
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("busport nats: ") + what + ": " + clientError(status));
    }
}

}  // namespace

void NatsDispatcher::Core::start(const NatsOptions& options) {
    try {
        require(natsOptions_Create(&clientOptions), "cannot make the client's options");
        if (!options.servers.empty()) {
            std::vector<const char*> urls;
            urls.reserve(options.servers.size());
            for (const std::string& server : options.servers) {
                urls.push_back(server.c_str());
            }
            require(natsOptions_SetServers(clientOptions, urls.data(), static_cast<int>(urls.size())),
                    "invalid server list");
        }
        if (!options.name.empty()) {
            require(natsOptions_SetName(clientOptions, options.name.c_str()), "invalid connection name");
        }
        if (!options.user.empty() || !options.password.empty()) {
            require(natsOptions_SetUserInfo(clientOptions, options.user.c_str(), options.password.c_str()),
                    "invalid user information");
        }
        if (!options.token.empty()) {
            require(natsOptions_SetToken(clientOptions, options.token.c_str()), "invalid token");
        }
        if (!options.tlsCaFile.empty() || !options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
            require(natsOptions_SetSecure(clientOptions, true), "cannot turn TLS on");
        }
        if (!options.tlsCaFile.empty()) {
            require(natsOptions_LoadCATrustedCertificates(clientOptions, options.tlsCaFile.c_str()),
                    "cannot load the TLS CA file");
        }
        if (!options.tlsCertFile.empty() || !options.tlsKeyFile.empty()) {
            require(natsOptions_LoadCertificatesChain(clientOptions, options.tlsCertFile.c_str(),
                                                      options.tlsKeyFile.c_str()),
                    "cannot load the TLS certificate and key");
        }
        // Publishing and subscribing on one connection, with no echo, is what
        // keeps a process's own messages from coming back to it.
        require(natsOptions_SetNoEcho(clientOptions, true), "cannot set no-echo");
        // A delivery thread per subscription: with the client's shared pool a
        // callback blocked in a request would hold up the reply it waits for.
        require(natsOptions_UseGlobalMessageDelivery(clientOptions, false), "cannot set the delivery threads");
        // The server would answer a request nobody elsewhere subscribes to
        // with an empty "no responders" message on the reply inbox; requests
        // answered in this process alone are normal here, and a request
        // nobody answers ends by its timeout.
        require(natsOptions_DisableNoResponders(clientOptions, true), "cannot turn off no-responders messages");
        require(natsOptions_SetAllowReconnect(clientOptions, true), "cannot allow reconnects");
        require(natsOptions_SetMaxReconnect(clientOptions, -1), "cannot set unlimited reconnects");
        require(natsOptions_SetReconnectWait(clientOptions, options.reconnectWaitMilliseconds),
                "invalid reconnect wait");
        require(natsOptions_SetReconnectBufSize(clientOptions, options.reconnectBufferBytes),
                "invalid reconnect buffer size");
        require(natsOptions_SetTimeout(clientOptions, options.connectTimeoutMilliseconds), "invalid connect timeout");
        // Without a write deadline a write to a hung server blocks while it
        // holds the connection's lock, and with it every publish, request
        // and flush of the process; with it the write fails in time and the
        // client takes the connection for lost.
        if (options.writeDeadlineMilliseconds > 0) {
            require(natsOptions_SetWriteDeadline(clientOptions, options.writeDeadlineMilliseconds),
                    "invalid write deadline");
        }
        // The pings are what notice a server that hangs while nothing is
        // written to it; the client's defaults (two minutes, two pings)
        // would leave a hung node in use for minutes.
        const NatsOptions defaults;
        require(natsOptions_SetPingInterval(clientOptions, options.pingIntervalMilliseconds > 0
                                                               ? options.pingIntervalMilliseconds
                                                               : defaults.pingIntervalMilliseconds),
                "invalid ping interval");
        require(natsOptions_SetMaxPingsOut(clientOptions,
                                           options.maxPingsOut > 0 ? options.maxPingsOut : defaults.maxPingsOut),
                "invalid number of missed pings");
        connectionClosure = new std::shared_ptr<Core>(shared_from_this());
        require(natsOptions_SetClosedCB(clientOptions, &onClosed, connectionClosure), "cannot set a callback");
        require(natsOptions_SetDisconnectedCB(clientOptions, &onDisconnected, connectionClosure),
                "cannot set a callback");
        require(natsOptions_SetReconnectedCB(clientOptions, &onReconnected, connectionClosure),
                "cannot set a callback");
        require(natsOptions_SetErrorHandler(clientOptions, &onAsyncError, connectionClosure), "cannot set a callback");

        const natsStatus connected = natsConnection_Connect(&connection, clientOptions);
        if (connected != NATS_OK) {
            connection = nullptr;
            throw std::runtime_error("busport nats: cannot connect to " + serverList(options.servers) + ": " +
                                     clientError(connected));
        }
        maxPayload.store(natsConnection_GetMaxPayload(connection));
        if (!createSubscription(inbox, true, inboxSubscription)) {
            throw std::runtime_error("busport nats: cannot subscribe the reply inbox");
        }
        if (subscribeTopic(nullptr, kAgentEventTopic) != 0) {
            throw std::runtime_error("busport nats: cannot subscribe the agent event topic");
        }
    } catch (...) {
        stop();
        throw;
    }
}

void NatsDispatcher::Core::stop() {
    open.store(false);
    {
        std::unique_lock<std::mutex> lock(drainMutex);
        drained.wait(lock, [this] { return deliveriesInFlight.load() == 0; });
    }
    bool confirmed = true;
    if (connection != nullptr) {
        {
            const std::lock_guard<std::mutex> lock(closeMutex);
            stopping = true;
        }
        // Closing ends every subscription; the client confirms each, and the
        // connection, from its own threads.
        natsConnection_Close(connection);
        std::unique_lock<std::mutex> lock(closeMutex);
        confirmed = closeConfirmed.wait_for(lock, std::chrono::milliseconds(closeTimeout),
                                            [this] { return closed && openSubscriptions == 0; });
    }
    if (!confirmed) {
        logLine("the NATS client did not confirm the close within " + std::to_string(closeTimeout) +
                " ms; the state its callbacks use is kept");
    }
    for (auto& subject : subjects) {
        natsSubscription_Destroy(subject.second.subscription);
    }
    subjects.clear();
    topics.clear();
    idleTopics.clear();
    sinkTopics.clear();
    natsSubscription_Destroy(inboxSubscription.subscription);
    inboxSubscription = Subscription();
    natsConnection_Destroy(connection);
    connection = nullptr;
    natsOptions_Destroy(clientOptions);
    clientOptions = nullptr;
    // Without the client's confirmation a callback may still come: its
    // closure, and so this state, is left to it.
    if (confirmed) {
        delete connectionClosure;
    }
    connectionClosure = nullptr;
}

bool NatsDispatcher::Core::createSubscription(const std::string& subject, bool isInbox, Subscription& made) {
    auto* closure = new SubscriptionClosure(shared_from_this(), subject, isInbox);
    natsSubscription* subscription = nullptr;
    natsStatus status = natsConnection_Subscribe(&subscription, connection, subject.c_str(), &onMessage, closure);
    if (status != NATS_OK) {
        delete closure;
        logLine("cannot subscribe " + subject + ": " + clientError(status));
        return false;
    }
    {
        const std::lock_guard<std::mutex> lock(closeMutex);
        ++openSubscriptions;
    }
    status = natsSubscription_SetOnCompleteCB(subscription, &onSubscriptionComplete, closure);
    if (status != NATS_OK) {
        // Closed already (the connection went at this moment): its last
        // callback may still be running, so the closure is left to it.
        closure->active.store(false);
        {
            const std::lock_guard<std::mutex> lock(closeMutex);
            --openSubscriptions;
        }
        natsSubscription_Destroy(subscription);
        logLine("cannot subscribe " + subject + ": " + clientError(status));
        return false;
    }
    made.subscription = subscription;
    made.closure = closure;
    // While disconnected the client subscribes again when it is back, and a
    // round trip now would only wait for that.
    if (natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
        status = natsConnection_FlushTimeout(connection, subscribeTimeout);
        if (status == NATS_CONNECTION_CLOSED) {
            closure->active.store(false);
            natsSubscription_Destroy(subscription);
            made = Subscription();
            logLine("cannot subscribe " + subject + ": " + clientError(status));
            return false;
        }
        if (status != NATS_OK) {
            logLine("the server did not confirm the subscription of " + subject + " within " +
                    std::to_string(subscribeTimeout) + " ms (" + clientError(status) +
                    "); messages published meanwhile may miss it");
        }
    }
    return true;
}

int NatsDispatcher::Core::subscribeTopic(IMessageSink* sink, const std::string& topic) {
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        const auto known = topics.find(topic);
        if (known != topics.end()) {
            return attach(sink, *known);
        }
    }
    const std::lock_guard<std::mutex> making(subscribeMutex);
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        const auto known = topics.find(topic);
        if (known != topics.end()) {
            return attach(sink, *known);
        }
    }
    std::string subject = busport::detail::subjectForTopic(topic);
    Released released;
    int result = 0;
    bool shared = false;
    {
        // Another topic on the same subject has its subscription already,
        // confirmed when it was made.
        const std::lock_guard<std::mutex> lock(stateMutex);
        const auto known = subjects.find(subject);
        if (known != subjects.end()) {
            shared = true;
            result = addTopic(sink, topic, *known, released);
        }
    }
    if (shared) {
        release(released);
        return result;
    }
    Subscription made;
    if (!createSubscription(subject, false, made)) {
        return REFUSED_BY_CONNECTION;
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        SubjectNode& node = *subjects.emplace(std::move(subject), SubjectEntry()).first;
        node.second.subscription = made.subscription;
        node.second.closure = made.closure;
        result = addTopic(sink, topic, node, released);
    }
    release(released);
    return result;
}

int NatsDispatcher::Core::addTopic(IMessageSink* sink, const std::string& topic, SubjectNode& subject,
                                   Released& released) {
    TopicNode& node = *topics.emplace(topic, TopicEntry()).first;
    node.second.subject = &subject;
    ++subject.second.topics;
    // The dispatcher's own subscription (no sink) is the agent topic's,
    // kept for the dispatcher's life.
    node.second.permanent = sink == nullptr;
    const int result = attach(sink, node);
    if (node.second.sinks == 0 && !node.second.permanent) {
        makeIdle(node, released);
    }
    return result;
}

int NatsDispatcher::Core::attach(IMessageSink* sink, TopicNode& node) {
    if (sink == nullptr) {
        return 0;
    }
    // Room first, so that nothing can fail once the hub has the sink.
    std::vector<TopicNode*>& subscribed = sinkTopics[sink];
    try {
        subscribed.reserve(subscribed.size() + 1);
    } catch (...) {
        if (subscribed.empty()) {
            sinkTopics.erase(sink);
        }
        throw;
    }
    const int result = owner.subscribeLocally(sink, node.first);
    if (result != 0) {
        if (subscribed.empty()) {
            sinkTopics.erase(sink);
        }
        return result;
    }
    for (const TopicNode* known : subscribed) {
        if (known == &node) {
            return 0;
        }
    }
    subscribed.push_back(&node);
    if (node.second.sinks++ == 0 && node.second.idle) {
        idleTopics.erase(node.second.idlePosition);
        node.second.idle = false;
    }
    return 0;
}

int NatsDispatcher::Core::unsubscribeTopics(IMessageSink* sink, const std::string& topic) {
    Released released;
    if (topic.empty()) {
        // The sink's topics are taken out first and counted off after the hub
        // has let the sink go: a subscribe of the sink in between (from
        // inside one of its deliveries) then counts afresh.
        std::vector<TopicNode*> taken;
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            const auto known = sinkTopics.find(sink);
            if (known != sinkTopics.end()) {
                taken.swap(known->second);
                sinkTopics.erase(known);
            }
        }
        const int result = owner.unsubscribeLocally(sink, topic);
        if (!taken.empty()) {
            {
                const std::lock_guard<std::mutex> lock(stateMutex);
                for (TopicNode* node : taken) {
                    detach(*node, released);
                }
            }
            release(released);
        }
        return result;
    }
    const int result = owner.unsubscribeLocally(sink, topic);
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        const auto known = sinkTopics.find(sink);
        if (known != sinkTopics.end()) {
            std::vector<TopicNode*>& subscribed = known->second;
            for (auto node = subscribed.begin(); node != subscribed.end(); ++node) {
                if ((*node)->first == topic) {
                    TopicNode* const left = *node;
                    subscribed.erase(node);
                    detach(*left, released);
                    break;
                }
            }
            if (subscribed.empty()) {
                sinkTopics.erase(known);
            }
        }
    }
    release(released);
    return result;
}

void NatsDispatcher::Core::detach(TopicNode& node, Released& released) {
    if (--node.second.sinks == 0 && !node.second.permanent) {
        makeIdle(node, released);
    }
}

void NatsDispatcher::Core::makeIdle(TopicNode& node, Released& released) {
    idleTopics.push_front(&node);
    node.second.idle = true;
    node.second.idlePosition = idleTopics.begin();
    while (idleTopics.size() > keptTopics) {
        TopicNode* oldest = idleTopics.back();
        idleTopics.pop_back();
        SubjectNode& subject = *oldest->second.subject;
        topics.erase(oldest->first);
        if (--subject.second.topics == 0) {
            subject.second.closure->active.store(false);
            released.push_back(subject.second.subscription);
            subjects.erase(subjects.find(subject.first));
        }
    }
}

void NatsDispatcher::Core::release(const Released& released) {
    for (natsSubscription* subscription : released) {
        // Sends the server an UNSUB; the client confirms the end through the
        // completion callback, which deletes the closure.
        natsSubscription_Unsubscribe(subscription);
        natsSubscription_Destroy(subscription);
    }
}

int NatsDispatcher::Core::send(const LocalMessage& message) {
    if (!busport::detail::travelsBetweenProcesses(message.getTargetTopic(), message.getMessageType())) {
        return 0;  // it would answer every waiting request everywhere: local only
    }
    PublishBuffers& buffers = publishBuffersOfThisThread();
    std::string& wire = buffers.wire;
    std::string payloadType;
    const busport::detail::EncodeResult encoded = busport::detail::encodeMessage(message, codecs, wire, payloadType);
    const std::string& target = message.getTargetTopic();
    if (encoded != busport::detail::EncodeResult::Encoded) {
        const std::string type = "\"" + printableText(payloadType) + "\"";
        logLine("refused a publish to \"" + printableText(target) + "\": " +
                (encoded == busport::detail::EncodeResult::NoCodec ? "no codec for payload type " + type
                 : encoded == busport::detail::EncodeResult::CodecFailed
                     ? "the codec of payload type " + type + " refused the payload"
                     : std::string("the message is too large to encode")));
        return encoded == busport::detail::EncodeResult::TooLarge ? REFUSED_TOO_LARGE : REFUSED_NO_CODEC;
    }
    const int result = sendEncoded(message, wire, buffers);
    if (wire.capacity() > kKeptBufferBytes) {
        std::string().swap(wire);
    }
    return result;
}

int NatsDispatcher::Core::sendEncoded(const LocalMessage& message, const std::string& wire, PublishBuffers& buffers) {
    const std::string& target = message.getTargetTopic();
    const std::int64_t limit = maxPayload.load();
    if (static_cast<std::int64_t>(wire.size()) > limit) {
        logLine("refused a publish to \"" + printableText(target) + "\": its " + std::to_string(wire.size()) +
                " bytes pass the server's maximum payload of " + std::to_string(limit) + " bytes");
        return REFUSED_TOO_LARGE;
    }
    // Requests and replies go out at once; other messages wait in the
    // client's buffer for its flusher (about a millisecond), which lets it
    // send many in one write.
    bool urgent = false;
    std::string routed;
    const std::string* subject = &routed;
    if (isReplyTopic(target)) {
        if (!routes.find(target, routed)) {
            return 0;  // a reply nobody elsewhere waits for: local only
        }
        urgent = true;
    } else {
        subject = &cachedSubjectFor(buffers, target);
    }
    std::string replySubject;
    if (isReplyTopic(message.getReplyTopic())) {
        // A request passed on keeps the inbox of the one who asked.
        if (!routes.find(message.getReplyTopic(), replySubject)) {
            replySubject = inbox;
        }
        urgent = true;
    }
    const int size = static_cast<int>(wire.size());
    const natsStatus status =
        replySubject.empty()
            ? natsConnection_Publish(connection, subject->c_str(), wire.data(), size)
            : natsConnection_PublishRequest(connection, subject->c_str(), replySubject.c_str(), wire.data(), size);
    if (status != NATS_OK) {
        // A hung server or a full buffer refuses every publish until the
        // connection is back: the host hears of the first one only.
        if (!refusalLogged.exchange(true)) {
            logLine("refused a publish to \"" + printableText(target) + "\": " +
                    (status == NATS_INSUFFICIENT_BUFFER ? std::string("the connection is down and its buffer is full")
                                                        : clientError(status)) +
                    "; publishes refused until the connection is back are not logged");
        }
        return REFUSED_BY_CONNECTION;
    }
    if (urgent && natsConnection_Status(connection) == NATS_CONN_STATUS_CONNECTED) {
        // The client has no call that only writes its buffer out; a flush
        // writes it at once, then waits for the server's answer, here for a
        // millisecond at most.
        natsConnection_FlushTimeout(connection, 1);
    }
    return 0;
}

void NatsDispatcher::Core::receive(SubscriptionClosure& closure, natsMsg* message) {
    if (!closure.active.load() || !open.load()) {
        return;
    }
    const char* data = natsMsg_GetData(message);
    const int size = natsMsg_GetDataLength(message);
    boost::shared_ptr<LocalMessage> decoded;
    std::string detail;
    const busport::detail::DecodeResult result =
        busport::detail::decodeMessage(data, size > 0 ? static_cast<std::size_t>(size) : 0, codecs, decoded, detail);
    switch (result) {
        case busport::detail::DecodeResult::Decoded:
            break;
        case busport::detail::DecodeResult::UnknownVersion:
            drop(closure.subject, "an unknown format version", detail);
            return;
        case busport::detail::DecodeResult::UnknownPayloadType:
            drop(closure.subject, "no codec for its payload type", detail);
            return;
        case busport::detail::DecodeResult::PayloadRejected:
            drop(closure.subject, "its payload's codec refused the body", detail);
            return;
        case busport::detail::DecodeResult::Malformed:
        default:
            drop(closure.subject, "malformed", detail);
            return;
    }
    const std::string& target = decoded->getTargetTopic();
    const bool belongs = closure.inbox ? isReplyTopic(target) : busport::detail::travelsOn(target, closure.subject);
    if (!belongs) {
        drop(closure.subject, "its topic does not belong to the subject", "\"" + printableText(target) + "\"");
        return;
    }
    if (!busport::detail::travelsBetweenProcesses(target, decoded->getMessageType())) {
        drop(closure.subject, "only the agent's announcements travel on the agent event topic",
             "type \"" + printableText(decoded->getMessageType()) + "\"");
        return;
    }
    if (closure.shared) {
        // The subject is shared by every topic hashed onto it; a message for
        // one that nobody here subscribes to is normal traffic, not bad
        // input, so it is counted apart and not logged. Looked at again under
        // the lock: a subscription given up meanwhile may have a successor.
        bool claimed = false;
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            claimed = closure.active.load() && topics.count(target) != 0;
        }
        if (!claimed) {
            if (closure.active.load()) {
                unclaimedCount.fetch_add(1);
            }
            return;
        }
    }
    learnRoute(*decoded, natsMsg_GetReply(message));
    if (!enterDelivery()) {
        return;
    }
    struct Leave {
        Core& core;
        ~Leave() { core.leaveDelivery(); }
    } leave{*this};
    owner.deliverLocally(std::move(decoded));
}

void NatsDispatcher::Core::watchSlowConsumer(SubscriptionClosure& closure, natsSubscription* subscription) {
    const std::uint64_t reports = slowConsumerReports.load(std::memory_order_relaxed);
    if (!closure.slowConsumer.due(reports)) {
        return;
    }
    std::int64_t droppedSoFar = 0;
    int pending = 0;
    if (natsSubscription_GetDropped(subscription, &droppedSoFar) != NATS_OK ||
        natsSubscription_GetPending(subscription, &pending, nullptr) != NATS_OK) {
        return;
    }
    const busport::detail::SlowConsumerWatch::Step step = closure.slowConsumer.look(reports, droppedSoFar, pending);
    slowConsumerDropCount.fetch_add(step.newlyDropped);
    if (step.started) {
        logLine("messages from " + closure.subject +
                " are being dropped: they arrive faster than this process takes them (slow consumer)");
    }
    if (step.recovered) {
        logLine(closure.subject + " has caught up after " + std::to_string(step.droppedWhileBehind) +
                " messages were dropped (slow consumer)");
    }
}

void NatsDispatcher::Core::learnRoute(const LocalMessage& message, const char* replySubject) {
    if (replySubject == nullptr || !isReplyTopic(message.getReplyTopic())) {
        return;
    }
    const std::string_view reply(replySubject);
    if (!busport::detail::isInboxSubject(reply) || reply == inbox) {
        return;
    }
    routes.remember(message.getReplyTopic(), reply);
}

bool NatsDispatcher::Core::enterDelivery() {
    // Counted in before `open` is looked at, and stop() clears `open` before
    // it looks at the count: either stop() waits for this delivery or the
    // delivery sees that it must not start (both are sequentially consistent).
    deliveriesInFlight.fetch_add(1);
    if (open.load()) {
        return true;
    }
    leaveDelivery();
    return false;
}

void NatsDispatcher::Core::leaveDelivery() {
    if (deliveriesInFlight.fetch_sub(1) == 1 && !open.load()) {
        const std::lock_guard<std::mutex> lock(drainMutex);
        drained.notify_all();
    }
}

void NatsDispatcher::Core::drop(const std::string& subject, const char* reason, const std::string& detail) {
    droppedCount.fetch_add(1);
    logLine("dropped a message from " + subject + ": " + reason + (detail.empty() ? "" : " (" + detail + ")"));
}

void NatsDispatcher::Core::subscriptionCompleted() {
    const std::lock_guard<std::mutex> lock(closeMutex);
    --openSubscriptions;
    closeConfirmed.notify_all();
}

void NatsDispatcher::Core::connectionClosed() {
    bool expected = false;
    {
        const std::lock_guard<std::mutex> lock(closeMutex);
        closed = true;
        expected = stopping;
        closeConfirmed.notify_all();
    }
    if (!expected) {
        logLine("the connection to the NATS server is closed for good; publishes are refused");
    }
}

void NatsDispatcher::Core::connectionLost() {
    if (open.load()) {
        logLine("disconnected from the NATS server; reconnecting");
    }
}

void NatsDispatcher::Core::connectionRestored(natsConnection* restored) {
    refusalLogged.store(false);
    // The server now connected to may allow a different payload size.
    maxPayload.store(natsConnection_GetMaxPayload(restored));
    logLine("reconnected to " + urlOf(restored));
}

void NatsDispatcher::Core::asyncError(natsSubscription* subscription, natsStatus status) {
    if (status == NATS_SLOW_CONSUMER && subscription != nullptr) {
        // Reported again each time the subscription could queue a message
        // in between: counted only, and its delivery thread looks at the
        // client's counts and writes one line when the drops start and one
        // when it has caught up.
        slowConsumerReports.fetch_add(1);
        return;
    }
    logLine(std::string("error from the NATS client: ") + natsStatus_GetText(status));
}

std::string NatsDispatcher::Core::connectedUrl() { return connection == nullptr ? std::string() : urlOf(connection); }

const int NatsDispatcher::REFUSED_EMPTY;
const int NatsDispatcher::REFUSED_NO_CODEC;
const int NatsDispatcher::REFUSED_TOO_LARGE;
const int NatsDispatcher::REFUSED_BY_CONNECTION;

NatsDispatcher::NatsDispatcher(const NatsOptions& options) : core(std::make_shared<Core>(*this, options)) {
    core->start(options);
}

NatsDispatcher::~NatsDispatcher() { core->stop(); }

int NatsDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    if (!message) {
        return REFUSED_EMPTY;
    }
    // Sent first, so that a message the connection refuses is delivered
    // nowhere.
    const int sent = core->send(*message);
    if (sent != 0) {
        return sent;
    }
    return MessageDispatcher::publish(std::move(message));
}

int NatsDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return REFUSED_EMPTY;
    }
    if (isReplyTopic(topic)) {
        return MessageDispatcher::subscribe(sink, topic);
    }
    return core->subscribeTopic(sink, topic);
}

int NatsDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (sink == nullptr) {
        return REFUSED_EMPTY;
    }
    if (isReplyTopic(topic)) {
        return MessageDispatcher::unsubscribe(sink, topic);
    }
    return core->unsubscribeTopics(sink, topic);
}

std::uint64_t NatsDispatcher::droppedMessages() const { return core->dropped(); }

std::uint64_t NatsDispatcher::unclaimedMessages() const { return core->unclaimed(); }
std::uint64_t NatsDispatcher::slowConsumerDrops() const { return core->slowConsumerDrops(); }

std::string NatsDispatcher::connectedUrl() const { return core->connectedUrl(); }

int NatsDispatcher::deliverLocally(boost::shared_ptr<LocalMessage> message) {
    return MessageDispatcher::publish(std::move(message));
}

int NatsDispatcher::subscribeLocally(IMessageSink* sink, const std::string& topic) {
    return MessageDispatcher::subscribe(sink, topic);
}

int NatsDispatcher::unsubscribeLocally(IMessageSink* sink, const std::string& topic) {
    return MessageDispatcher::unsubscribe(sink, topic);
}
