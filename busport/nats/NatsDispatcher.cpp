#include "busport/nats/NatsDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nats/nats.h>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/UUId.h"
#include "busport/nats/detail/AgentTopic.h"
#include "busport/nats/detail/DeliveryGate.h"
#include "busport/nats/detail/Installations.h"
#include "busport/nats/detail/NatsClient.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/Publisher.h"
#include "busport/nats/detail/QueueGroups.h"
#include "busport/nats/detail/StatisticsExchange.h"
#include "busport/nats/detail/SubscriptionTable.h"
#include "busport/nats/detail/TrafficCounters.h"
#include "busport/nats/detail/WaitingRequests.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/request/RequestTopics.h"

namespace {

using busport::detail::clientError;
using busport::detail::isReplyTopic;
using busport::detail::logLine;
using busport::detail::printableText;
using busport::detail::requireClient;
using busport::detail::TrafficCounters;

}  // namespace

// Core belongs to an exported class, but is not exported with it.
#if defined(__GNUC__) && !defined(_WIN32)
#define BUSPORT_NATS_HIDDEN __attribute__((visibility("hidden")))
#else
#define BUSPORT_NATS_HIDDEN
#endif

// The dispatcher's state that the client's callbacks reach, and the
// composition of the units that do the work: the client's objects and
// their closures (NatsClient.h), the sending half with the routes of
// replies (Publisher.h), the topics subscribed on NATS
// (SubscriptionTable.h), the wire format (WireFormat.h) and the watch on
// slow consumers (SlowConsumerWatch.h), the counts of the traffic
// (TrafficCounters.h) and of the requests waiting (WaitingRequests.h). What
// is left here is the connections' life, from start() to stop(), the
// receiving half, and the answers to statistics requests
// (StatisticsExchange.h), which come on a subscription of their own.
//
// Two connections, made with the same options: the main one carries the
// subscriptions and every message but replies and grouped ones; replies to
// other processes, and messages on this process's grouped topics, go on
// the other, which writes each publish at once (Publisher.h).
//
// Ownership: shared by the dispatcher and the closures of its connections'
// and subscriptions' callbacks, so it lives until the last callback that
// may use it has been confirmed gone (or for good, when the client never
// confirms). Threads: publish, subscribe and unsubscribe come from any
// thread; receive from a subscription's delivery thread; the connections'
// callbacks from the client's own threads; start and stop from the dispatcher's constructor and destructor only.
class BUSPORT_NATS_HIDDEN NatsDispatcher::Core final : public std::enable_shared_from_this<NatsDispatcher::Core>,
                                                       private busport::detail::SubscriptionTable::Client {
public:
    // Throws std::invalid_argument for an entry of options.queueGroups
    // that cannot be, before anything connects.
    Core(MessageDispatcher& dispatcher, const NatsOptions& options)
        : Core(dispatcher, options, busport::detail::QueueGroups(options.queueGroups)) {}
    Core(MessageDispatcher& dispatcher, const NatsOptions& options, const busport::detail::QueueGroups& groups)
        : hub(dispatcher),
          codecs(options.payloadCodecs),
          name(options.name),
          answersStatistics(options.answerStatistics),
          started(std::chrono::steady_clock::now()),
          publisher(codecs, traffic, options.replyRoutes, busport::detail::inboxSubject(UUId().getValue()), groups),
          table(*this, options.keptTopics, groups),
          subscribeTimeout(options.subscribeTimeoutMilliseconds > 0 ? options.subscribeTimeoutMilliseconds : 1),
          closeTimeout(options.closeTimeoutMilliseconds > 0 ? options.closeTimeoutMilliseconds : 1) {}

    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Connects, subscribes the inbox and the agent topic. Throws
    // std::runtime_error; on a throw everything made so far is released.
    void start(const NatsOptions& options);
    // Waits for remote deliveries in flight, closes the connections and
    // releases the client's objects.
    void stop() BUSPORT_EXCLUDES(closeMutex);

    int publish(boost::shared_ptr<LocalMessage> message);
    int subscribe(IMessageSink* sink, const std::string& topic);
    int unsubscribe(IMessageSink* sink, const std::string& topic);

    std::uint64_t dropped() const { return droppedCount.load(); }
    std::uint64_t unclaimed() const { return unclaimedCount.load(); }
    std::uint64_t slowConsumerDrops() const { return slowConsumerDropCount.load(); }
    std::uint64_t permissionViolations() const { return permissionViolationCount.load(); }
    std::uint64_t withoutCodec() const { return publisher.withoutCodec(); }
    std::string connectedUrl() const {
        return messages.connection ? busport::detail::connectedServerUrl(messages.connection.get()) : std::string();
    }
    NatsStatistics statistics();

private:
    // What a NATS subscription delivers: busport messages on a topic's
    // subject or to the reply inbox, or statistics requests.
    enum class Delivers { Topic, Inbox, StatisticsRequests };
    // A subscription's closure: the subject it delivers from, and this
    // state.
    struct Closure : busport::detail::SubscriptionClosure {
        Closure(std::shared_ptr<Core> owner, std::string subject, Delivers what, std::string group)
            : SubscriptionClosure(std::move(subject), what == Delivers::Inbox, std::move(group)),
              statisticsRequests(what == Delivers::StatisticsRequests),
              core(std::move(owner)) {}
        const bool statisticsRequests;
        std::shared_ptr<Core> core;
    };
    using Channel = busport::detail::Publisher::Channel;
    // What a connection's callbacks are handed: the dispatcher's own
    // reference to this state, and which of its connections calls.
    struct Caller {
        Caller(std::shared_ptr<Core> owner, Channel which) : core(std::move(owner)), channel(which) {}
        std::shared_ptr<Core> core;
        Channel channel;
    };
    using ConnectionClosure = busport::detail::ClientClosure<Caller>;
    // One of the dispatcher's connections and its callbacks' closure.
    struct Link {
        busport::detail::ConnectionHandle connection;
        ConnectionClosure closure;
    };
    using Subscription = busport::detail::SubscriptionTable::Subscription;

    // The client's callbacks.
    static void onMessage(natsConnection* connection, natsSubscription* subscription, natsMsg* message, void* closure);
    static void onSubscriptionComplete(void* closure);
    static void onClosed(natsConnection* connection, void* closure);
    static void onDisconnected(natsConnection* connection, void* closure);
    static void onReconnected(natsConnection* connection, void* closure);
    static void onAsyncError(natsConnection* connection, natsSubscription* subscription, natsStatus status,
                             void* closure);

    int subscribeLocally(IMessageSink* sink, const std::string& topic) override {
        return hub.MessageDispatcher::subscribe(sink, topic);
    }
    int unsubscribeLocally(IMessageSink* sink, const std::string& topic) override {
        return hub.MessageDispatcher::unsubscribe(sink, topic);
    }
    // Subscribes `subject` on NATS and waits for the server to confirm it.
    // Returns REFUSED_BY_CONNECTION, with a log line, when the client refuses.
    int subscribeSubject(const std::string& subject, const std::string& group, Subscription& made) override;
    // A round trip to the server, bounded by the subscribe timeout; none
    // while disconnected (the client subscribes afresh on reconnecting).
    void confirmUnsubscribed() override;
    // Connects `link` for `channel` with `client`, its callbacks added.
    // Throws std::runtime_error when it cannot.
    void connect(Link& link, Channel channel, natsOptions* client, const NatsOptions& options)
        BUSPORT_EXCLUDES(closeMutex);
    // Closes `link`'s connection, once made; the client confirms it from
    // its own threads.
    static void close(const Link& link);
    // Releases `link`, and its closure when the client has confirmed the
    // close.
    static void release(Link& link, bool confirmed);
    // Subscribes `subject`, in the queue group `group` unless it is empty.
    int makeSubscription(const std::string& subject, const std::string& group, Delivers what, Subscription& made)
        BUSPORT_EXCLUDES(closeMutex);

    void receive(Closure& closure, natsMsg* message);
    // Answers a statistics request, when it names a reply subject.
    void answerStatistics(natsMsg* request);
    void drop(const std::string& subject, const char* reason, const std::string& detail);

    void subscriptionCompleted() BUSPORT_EXCLUDES(closeMutex);
    void connectionClosed(Channel channel) BUSPORT_EXCLUDES(closeMutex);
    void connectionRestored(Channel channel, natsConnection* restored);
    void asyncError(natsConnection* connection, natsSubscription* subscription, natsStatus status);

    MessageDispatcher& hub;
    const PayloadCodecRegistry codecs;
    const std::string name;
    const bool answersStatistics;
    const std::chrono::steady_clock::time_point started;
    // Before the publisher, which counts in it.
    TrafficCounters traffic;
    busport::detail::Publisher publisher;
    busport::detail::SubscriptionTable table;
    const int subscribeTimeout;
    const int closeTimeout;

    // Made by start() and released by stop(), in between used from any
    // thread without a lock: the client's objects are thread-safe.
    busport::detail::OptionsHandle clientOptions;
    Link messages;
    Link replies;
    Subscription inboxSubscription;
    Subscription statisticsSubscription;
    // Whether statisticsSubscription is made, for statistics(), which a
    // statistics request may call while start() still sets it.
    std::atomic<bool> statisticsSubscribed{false};

    std::atomic<std::uint64_t> droppedCount{0};
    std::atomic<std::uint64_t> unclaimedCount{0};
    // The client's slow-consumer reports, and the messages it dropped so.
    std::atomic<std::uint64_t> slowConsumerReports{0};
    std::atomic<std::uint64_t> slowConsumerDropCount{0};
    std::atomic<std::uint64_t> permissionViolationCount{0};
    std::atomic<std::uint64_t> reconnectCount{0};
    busport::detail::WaitingRequests waiting;

    // Remote deliveries run with a pass; stop() closes the gate and waits
    // for the passes given out.
    busport::detail::DeliveryGate deliveries;

    // closeMutex protects the following state: what the client has still to
    // confirm before its objects may go.
    busport::detail::Mutex closeMutex;
    std::condition_variable closeConfirmed;
    int openSubscriptions BUSPORT_GUARDED_BY(closeMutex) = 0;
    int openConnections BUSPORT_GUARDED_BY(closeMutex) = 0;
    bool stopping BUSPORT_GUARDED_BY(closeMutex) = false;
};

void NatsDispatcher::Core::onMessage(natsConnection* /*connection*/, natsSubscription* subscription, natsMsg* message,
                                     void* closure) {
    Closure& state = busport::detail::ClientClosure<Closure>::of(closure);
    // Before each delivery: the messages the client dropped for the
    // subscription, looked at only when it has reported some.
    Core& core = *state.core;
    if (state.statisticsRequests) {
        core.answerStatistics(message);
        natsMsg_Destroy(message);
        return;
    }
    core.slowConsumerDropCount.fetch_add(state.slowConsumer.watch(
        subscription, state.subject, core.slowConsumerReports.load(std::memory_order_relaxed)));
    try {
        core.receive(state, message);
    } catch (const std::exception& error) {
        // A sink's callback threw: the client's C code must not see it.
        logLine("a callback threw while a message from " + state.subject +
                " was delivered: " + printableText(error.what()));
    } catch (...) {
        logLine("a callback threw while a message from " + state.subject + " was delivered");
    }
    natsMsg_Destroy(message);
}

void NatsDispatcher::Core::onSubscriptionComplete(void* closure) {
    // The client's last call with this closure.
    std::unique_ptr<Closure> state = busport::detail::ClientClosure<Closure>::reclaim(closure);
    const std::shared_ptr<Core> core = std::move(state->core);
    state.reset();
    core->subscriptionCompleted();
}

void NatsDispatcher::Core::onClosed(natsConnection* /*connection*/, void* closure) {
    const Caller& caller = ConnectionClosure::of(closure);
    caller.core->connectionClosed(caller.channel);
}

void NatsDispatcher::Core::onDisconnected(natsConnection* /*connection*/, void* closure) {
    const Caller& caller = ConnectionClosure::of(closure);
    if (caller.core->deliveries.isOpen()) {
        logLine(caller.channel == Channel::Replies
                    ? "the reply connection was disconnected from the NATS server; reconnecting"
                    : "disconnected from the NATS server; reconnecting");
    }
}

void NatsDispatcher::Core::onReconnected(natsConnection* connection, void* closure) {
    const Caller& caller = ConnectionClosure::of(closure);
    caller.core->connectionRestored(caller.channel, connection);
}

void NatsDispatcher::Core::onAsyncError(natsConnection* connection, natsSubscription* subscription, natsStatus status,
                                        void* closure) {
    ConnectionClosure::of(closure).core->asyncError(connection, subscription, status);
}

void NatsDispatcher::Core::start(const NatsOptions& options) {
    try {
        clientOptions = busport::detail::clientOptionsFor(options);
        natsOptions* const client = clientOptions.get();
        connect(messages, Channel::Messages, client, options);
        // Each reply is written at once, and no thread waits for the server
        // to answer a flush for it. Nothing comes back on this connection: it
        // subscribes nothing, and replies go to other processes' inboxes.
        requireClient(natsOptions_SetSendAsap(client, true), "cannot make the reply connection send at once");
        connect(replies, Channel::Replies, client, options);
        publisher.connected(messages.connection.get(), replies.connection.get());
        if (makeSubscription(publisher.inbox(), std::string(), Delivers::Inbox, inboxSubscription) != 0) {
            throw std::runtime_error("busport nats: cannot subscribe the reply inbox");
        }
        // The dispatcher's own subscription (no sink): kept for its life.
        if (table.subscribe(nullptr, RequestTopics::AGENT_EVENT_TOPIC) != 0) {
            throw std::runtime_error("busport nats: cannot subscribe the agent event topic");
        }
        // Without it the dispatcher works all the same (makeSubscription
        // has logged why): it just does not answer.
        // Counted from before it is made: its first request may come before
        // makeSubscription returns.
        if (answersStatistics) {
            statisticsSubscribed.store(true);
            if (makeSubscription(busport::detail::kStatisticsSubject, std::string(), Delivers::StatisticsRequests,
                                 statisticsSubscription) != 0) {
                statisticsSubscribed.store(false);
            }
        }
    } catch (...) {
        stop();
        throw;
    }
}

void NatsDispatcher::Core::connect(Link& link, Channel channel, natsOptions* client, const NatsOptions& options) {
    link.closure = ConnectionClosure(std::make_unique<Caller>(shared_from_this(), channel));
    void* const closure = link.closure.get();
    requireClient(natsOptions_SetClosedCB(client, &onClosed, closure), "cannot set a callback");
    requireClient(natsOptions_SetDisconnectedCB(client, &onDisconnected, closure), "cannot set a callback");
    requireClient(natsOptions_SetReconnectedCB(client, &onReconnected, closure), "cannot set a callback");
    requireClient(natsOptions_SetErrorHandler(client, &onAsyncError, closure), "cannot set a callback");

    natsConnection* const made = busport::detail::connectOrThrow(client, options);
    link.connection.reset(made);
    const busport::detail::MutexLock lock(closeMutex);
    ++openConnections;
}

void NatsDispatcher::Core::close(const Link& link) {
    if (link.connection) {
        natsConnection_Close(link.connection.get());
    }
}

void NatsDispatcher::Core::release(Link& link, bool confirmed) {
    link.connection.reset();
    if (confirmed) {
        link.closure.confirmed();
    } else {
        link.closure.leaveToClient();
    }
}

void NatsDispatcher::Core::stop() {
    if (messages.connection) {
        // Out of the queue groups first, the server confirming it: what
        // other processes publish from then on goes to the other members.
        // Messages the server has already sent here are still delivered
        // until the gate closes; the ones after that are lost.
        table.leaveGroups();
    }
    deliveries.closeAndDrain();
    bool confirmed = true;
    if (messages.connection) {
        {
            const busport::detail::MutexLock lock(closeMutex);
            stopping = true;
        }
        // Closing ends every subscription; the client confirms each, and
        // each connection, from its own threads. Nothing publishes any more,
        // so the order of the two does not matter.
        close(messages);
        close(replies);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(closeTimeout);
        busport::detail::MutexLock lock(closeMutex);
        while (!(openConnections == 0 && openSubscriptions == 0)) {
            if (closeConfirmed.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
                confirmed = openConnections == 0 && openSubscriptions == 0;
                break;
            }
        }
    }
    if (!confirmed) {
        logLine("the NATS client did not confirm the close within " + std::to_string(closeTimeout) +
                " ms; the state its callbacks use is kept");
    }
    table.clear();
    inboxSubscription = Subscription();
    statisticsSubscription = Subscription();
    publisher.forgetConnections();
    release(replies, confirmed);
    release(messages, confirmed);
    clientOptions.reset();
}

int NatsDispatcher::Core::subscribeSubject(const std::string& subject, const std::string& group, Subscription& made) {
    return makeSubscription(subject, group, Delivers::Topic, made);
}

void NatsDispatcher::Core::confirmUnsubscribed() {
    if (natsConnection_Status(messages.connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        const natsStatus status = natsConnection_FlushTimeout(messages.connection.get(), subscribeTimeout);
        if (status != NATS_OK && status != NATS_CONNECTION_CLOSED) {
            logLine("the server did not confirm leaving a queue group within " + std::to_string(subscribeTimeout) +
                    " ms (" + clientError(status) + "); it may still pick this process for a while");
        }
    }
}

int NatsDispatcher::Core::makeSubscription(const std::string& subject, const std::string& group, Delivers what,
                                           Subscription& made) {
    busport::detail::ClientClosure<Closure> closure(
        std::make_unique<Closure>(shared_from_this(), subject, what, group));
    natsSubscription* subscribed = nullptr;
    natsStatus status = group.empty()
                            ? natsConnection_Subscribe(&subscribed, messages.connection.get(), subject.c_str(),
                                                       &onMessage, closure.get())
                            : natsConnection_QueueSubscribe(&subscribed, messages.connection.get(), subject.c_str(),
                                                            group.c_str(), &onMessage, closure.get());
    if (status != NATS_OK) {
        logLine("cannot subscribe " + subject + ": " + clientError(status));
        return REFUSED_BY_CONNECTION;
    }
    busport::detail::SubscriptionHandle handle(subscribed);
    {
        const busport::detail::MutexLock lock(closeMutex);
        ++openSubscriptions;
    }
    status = natsSubscription_SetOnCompleteCB(handle.get(), &onSubscriptionComplete, closure.get());
    if (status != NATS_OK) {
        // Closed already (the connection went at this moment): its last
        // message callback may still be running, and no completion will
        // come for it.
        closure.get()->active->store(false);
        closure.leaveToClient();
        {
            const busport::detail::MutexLock lock(closeMutex);
            --openSubscriptions;
        }
        logLine("cannot subscribe " + subject + ": " + clientError(status));
        return REFUSED_BY_CONNECTION;
    }
    // Once handed over, the closure is the client's to free, at any moment.
    const std::shared_ptr<std::atomic<bool>> active = closure.get()->active;
    static_cast<void>(closure.handOver());
    // While disconnected the client subscribes again when it is back, and a
    // round trip now would only wait for that.
    if (natsConnection_Status(messages.connection.get()) == NATS_CONN_STATUS_CONNECTED) {
        status = natsConnection_FlushTimeout(messages.connection.get(), subscribeTimeout);
        if (status == NATS_CONNECTION_CLOSED) {
            active->store(false);
            logLine("cannot subscribe " + subject + ": " + clientError(status));
            return REFUSED_BY_CONNECTION;
        }
        if (status != NATS_OK) {
            logLine("the server did not confirm the subscription of " + subject + " within " +
                    std::to_string(subscribeTimeout) + " ms (" + clientError(status) +
                    "); messages published meanwhile may miss it");
        }
    }
    made.handle = std::move(handle);
    made.active = active;
    return 0;
}

void NatsDispatcher::Core::receive(Closure& closure, natsMsg* message) {
    if (!closure.active->load() || !deliveries.isOpen()) {
        return;
    }
    const char* data = natsMsg_GetData(message);
    const int size = natsMsg_GetDataLength(message);
    traffic.add(TrafficCounters::BytesIn, size > 0 ? static_cast<std::uint64_t>(size) : 0);
    boost::shared_ptr<LocalMessage> decoded;
    std::string detail;
    const busport::detail::DecodeResult result =
        busport::detail::decodeMessage(data, size > 0 ? static_cast<std::size_t>(size) : 0, codecs, decoded, detail);
    if (result != busport::detail::DecodeResult::Decoded) {
        drop(closure.subject, busport::detail::decodeFailure(result), detail);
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
    // The subject is shared by every topic hashed onto it; a message for one
    // that nobody here subscribes to is normal traffic, not bad input, so it
    // is counted apart and not logged. Looked at again under the table's
    // lock: a subscription given up meanwhile may have a successor.
    if (closure.shared && !table.claims(closure, target)) {
        if (closure.active->load()) {
            unclaimedCount.fetch_add(1);
        }
        return;
    }
    publisher.learnRoute(*decoded, natsMsg_GetReply(message));
    const busport::detail::DeliveryGate::Pass pass(deliveries);
    if (pass) {
        traffic.add(TrafficCounters::Received, 1);
        hub.MessageDispatcher::publish(std::move(decoded));
    }
}

void NatsDispatcher::Core::answerStatistics(natsMsg* request) {
    const char* const replySubject = natsMsg_GetReply(request);
    if (replySubject == nullptr || *replySubject == '\0') {
        return;
    }
    // Held to the end, so that stop() waits for the answer before the
    // connection and the table go.
    const busport::detail::DeliveryGate::Pass pass(deliveries);
    if (!pass) {
        return;
    }
    busport::detail::StatisticsAnswer answer;
    answer.name = name;
    answer.url = connectedUrl();
    answer.uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    answer.counters = statistics();
    const std::string bytes = busport::detail::encodeStatisticsAnswer(answer);
    // On this subscription's own delivery thread: a slow write holds up
    // the next statistics request only. A failure is the asker's loss; the
    // connection's own callbacks say what went wrong with it.
    static_cast<void>(
        natsConnection_Publish(messages.connection.get(), replySubject, bytes.data(), static_cast<int>(bytes.size())));
}

NatsStatistics NatsDispatcher::Core::statistics() {
    NatsStatistics result;
    result.published = traffic.sum(TrafficCounters::Published);
    result.publishRefused = traffic.sum(TrafficCounters::PublishRefused);
    result.received = traffic.sum(TrafficCounters::Received);
    result.dropped = droppedCount.load();
    result.reconnects = reconnectCount.load();
    result.bytesOut = traffic.sum(TrafficCounters::BytesOut);
    result.bytesIn = traffic.sum(TrafficCounters::BytesIn);
    // Besides the table's subjects: the reply inbox, there from start() to
    // stop(), and the statistics subject when it is subscribed.
    result.subscriptions = table.subjectCount() + 1 + (statisticsSubscribed.load() ? 1 : 0);
    result.replyRoutes = publisher.replyRoutes();
    result.requestsWaiting = waiting.count();
    return result;
}

void NatsDispatcher::Core::drop(const std::string& subject, const char* reason, const std::string& detail) {
    droppedCount.fetch_add(1);
    logLine("dropped a message from " + subject + ": " + reason + (detail.empty() ? "" : " (" + detail + ")"));
}

void NatsDispatcher::Core::subscriptionCompleted() {
    const busport::detail::MutexLock lock(closeMutex);
    --openSubscriptions;
    closeConfirmed.notify_all();
}

void NatsDispatcher::Core::connectionClosed(Channel channel) {
    bool expected = false;
    {
        const busport::detail::MutexLock lock(closeMutex);
        --openConnections;
        expected = stopping;
        closeConfirmed.notify_all();
    }
    if (!expected) {
        logLine(channel == Channel::Replies
                    ? "the NATS server ended the reply connection for good; replies to other processes, and "
                      "messages on grouped topics, are refused"
                    : "the connection to the NATS server is closed for good; publishes are refused");
    }
}

void NatsDispatcher::Core::connectionRestored(Channel channel, natsConnection* restored) {
    reconnectCount.fetch_add(1);
    publisher.reconnected(channel, restored);
    logLine(std::string(channel == Channel::Replies ? "the reply connection is back, on " : "reconnected to ") +
            busport::detail::connectedServerUrl(restored));
}

void NatsDispatcher::Core::asyncError(natsConnection* connection, natsSubscription* subscription, natsStatus status) {
    if (status == NATS_SLOW_CONSUMER && subscription != nullptr) {
        // Reported again each time the subscription could queue a message
        // in between: counted only, and its delivery thread looks at the
        // client's counts and writes one line when the drops start and one
        // when it has caught up.
        slowConsumerReports.fetch_add(1);
        return;
    }
    if (status == NATS_NOT_PERMITTED) {
        // The server refused a publish or a subscription that this user
        // may not make, and keeps the connection: the client keeps the
        // server's words, which name the subject (never a credential).
        permissionViolationCount.fetch_add(1);
        const char* text = nullptr;
        natsConnection_GetLastError(connection, &text);
        logLine("the NATS server refused an operation: " +
                printableText(text != nullptr && *text != '\0' ? text : natsStatus_GetText(status)));
        return;
    }
    logLine(std::string("error from the NATS client: ") + natsStatus_GetText(status));
}

int NatsDispatcher::Core::publish(boost::shared_ptr<LocalMessage> message) {
    // Sent first, so that a message the connection refuses is delivered
    // nowhere.
    bool deliverHere = true;
    const int sent = publisher.send(*message, deliverHere);
    if (sent != 0) {
        return sent;
    }
    // A message on a grouped topic reaches this process's sinks only when
    // the server picks this process for it: delivered here as well, it
    // would be handled twice.
    return deliverHere ? hub.MessageDispatcher::publish(std::move(message)) : 0;
}

int NatsDispatcher::Core::subscribe(IMessageSink* sink, const std::string& topic) {
    // Reply topics are never subscribed on NATS: their messages come to the
    // inbox. A sink on one is a request waiting for its reply.
    if (!isReplyTopic(topic)) {
        return table.subscribe(sink, topic);
    }
    const int result = subscribeLocally(sink, topic);
    if (result == 0) {
        waiting.subscribed(sink, topic);
    }
    return result;
}

int NatsDispatcher::Core::unsubscribe(IMessageSink* sink, const std::string& topic) {
    if (!isReplyTopic(topic)) {
        const int result = table.unsubscribe(sink, topic);
        if (result == 0 && topic.empty()) {
            waiting.unsubscribed(sink, topic);
        }
        return result;
    }
    const int result = unsubscribeLocally(sink, topic);
    if (result == 0) {
        waiting.unsubscribed(sink, topic);
    }
    return result;
}

const int NatsDispatcher::REFUSED_EMPTY;
const int NatsDispatcher::REFUSED_NO_CODEC;
const int NatsDispatcher::REFUSED_TOO_LARGE;
const int NatsDispatcher::REFUSED_BY_CONNECTION;

NatsDispatcher::NatsDispatcher(const NatsOptions& options) : core(std::make_shared<Core>(*this, options)) {
    core->start(options);
}

NatsDispatcher::~NatsDispatcher() {
    // Left installed, this dispatcher would be every later call's freed
    // memory. Put back first, so that no new call reaches it while it stops.
    busport::detail::Installations::processWide().forget(*this);
    core->stop();
}

void NatsDispatcher::install() { busport::detail::Installations::processWide().install(*this); }

int NatsDispatcher::publish(boost::shared_ptr<LocalMessage> message) {
    return message ? core->publish(std::move(message)) : REFUSED_EMPTY;
}

int NatsDispatcher::subscribe(IMessageSink* sink, const std::string& topic) {
    return sink != nullptr ? core->subscribe(sink, topic) : REFUSED_EMPTY;
}

int NatsDispatcher::unsubscribe(IMessageSink* sink, const std::string& topic) {
    return sink != nullptr ? core->unsubscribe(sink, topic) : REFUSED_EMPTY;
}

std::uint64_t NatsDispatcher::droppedMessages() const { return core->dropped(); }
std::uint64_t NatsDispatcher::unclaimedMessages() const { return core->unclaimed(); }
std::uint64_t NatsDispatcher::slowConsumerDrops() const { return core->slowConsumerDrops(); }
std::uint64_t NatsDispatcher::permissionViolations() const { return core->permissionViolations(); }
std::uint64_t NatsDispatcher::messagesWithoutCodec() const { return core->withoutCodec(); }
std::string NatsDispatcher::connectedUrl() const { return core->connectedUrl(); }
NatsStatistics NatsDispatcher::statistics() const { return core->statistics(); }
