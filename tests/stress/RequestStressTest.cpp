// Many requests at once, answered from other threads, while the agent comes
// and goes.
//
// Client threads send requests through every request path (the helper's
// byte-string sendAndWait, the adapter's sendAndWait with a prepared message,
// and sendMessage with a later wait). Responder threads answer them from a
// queue, copying the request's identity into the reply; some requests are
// left unanswered and end by their timeout. Meanwhile an agent thread
// publishes "AgentStarted" and "AgentShutdown" on the agent event topic. Every
// request must end, a reply must belong to its request, and afterwards every
// handler must have ended its subscriptions.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::DispatcherCall;
using busport_test::RecordingDispatcher;
using busport_test::scaledIterations;
using busport_test::ScopedDispatcher;
using MessagePtr = boost::shared_ptr<LocalMessage>;
using SinkCalls = std::map<const IMessageSink*, std::size_t>;

const std::string kServiceTopic = "stress://service";
const std::string kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;
constexpr int kClients = 8;
constexpr int kResponders = 4;
// Every request whose number ends in 9 is left unanswered.
bool unanswered(std::int32_t number) { return number % 10 == 9; }

// Requests waiting for a responder thread.
class RequestQueue {
public:
    void push(MessagePtr request) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(std::move(request));
        }
        ready_.notify_one();
    }
    // Empty once stop() was called and the queue ran dry.
    MessagePtr pop() {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return stopped_ || !requests_.empty(); });
        if (requests_.empty()) {
            return MessagePtr();
        }
        MessagePtr request = requests_.front();
        requests_.pop_front();
        return request;
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<MessagePtr> requests_;
    bool stopped_ = false;
};

// Counts events and lets a thread wait for the count to pass a mark.
class Progress {
public:
    void add() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    void finish() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }
    // Waits until the count reaches `mark` or finish(); returns the count.
    int waitFor(int mark) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return finished_ || count_ >= mark; });
        return count_;
    }
    // Waits up to `limit` for the count to reach `mark`.
    bool waitFor(int mark, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= mark; });
    }
    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
    bool finished_ = false;
};

// A reply to `request` on its reply topic, carrying the request's identity:
// the same supplied identifier and the same payload.
MessagePtr replyTo(const LocalMessage& request) {
    CommonMessageProperties properties;
    properties.targetTopic = request.getReplyTopic();
    properties.messageType = "Reply";
    properties.suppliedId = request.getProperties().suppliedId;
    MessagePtr reply(new LocalMessage(properties));
    reply->setPayload(request.getPayload());
    return reply;
}

struct Outcomes {
    std::atomic<int> replies{0};
    std::atomic<int> empty{0};
    std::atomic<int> wrongReplies{0};
};

// Checks that `reply`, if any, belongs to the request numbered `number` with
// identifier `id` (and, when known, reply topic `replyTopic`).
void record(Outcomes& outcomes, const MessagePtr& reply, std::int32_t number, const std::string& tag, const UUId& id,
            const std::string& replyTopic = std::string()) {
    if (!reply) {
        ++outcomes.empty;
        return;
    }
    ++outcomes.replies;
    const auto payload = boost::dynamic_pointer_cast<StatusReportPayload>(reply->getPayload());
    const bool belongs = payload && payload->getCode() == number && payload->getMessage() == tag &&
                         reply->getProperties().suppliedId.getValue() == id.getValue() &&
                         (replyTopic.empty() || reply->getTargetTopic() == replyTopic) && !unanswered(number);
    if (!belongs) {
        ++outcomes.wrongReplies;
    }
}

// The sinks other than `except` whose last subscribe was not followed by an
// unsubscribe with "".
int sinksLeftSubscribed(const RecordingDispatcher& hub, const IMessageSink* except) {
    SinkCalls lastSubscribe;
    SinkCalls lastUnsubscribeAll;
    const auto calls = hub.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].kind == DispatcherCall::Subscribe) {
            lastSubscribe[calls[i].sink] = i;
        } else if (calls[i].kind == DispatcherCall::Unsubscribe && calls[i].topic.empty()) {
            lastUnsubscribeAll[calls[i].sink] = i;
        }
    }
    EXPECT_GT(lastSubscribe.size(), 1u);
    int left = 0;
    for (const auto& subscribed : lastSubscribe) {
        if (subscribed.first == except) {
            continue;
        }
        const auto ended = lastUnsubscribeAll.find(subscribed.first);
        left += ended == lastUnsubscribeAll.end() || ended->second < subscribed.second ? 1 : 0;
    }
    return left;
}

void runClient(int client, int requests, Outcomes& outcomes) {
    const std::string tag = "client-" + std::to_string(client);
    DispatcherBusport adapter;
    bool longTimeoutUsed = false;
    for (std::int32_t number = 0; number < requests; ++number) {
        const boost::shared_ptr<ISerializable> payload = boost::make_shared<StatusReportPayload>(number, tag);
        // Unanswered requests end by their timeout: at once, except the
        // first of each client, which really waits one second.
        std::int32_t timeout = 5;
        if (unanswered(number)) {
            timeout = longTimeoutUsed ? 0 : 1;
            longTimeoutUsed = true;
        }
        const UUId id;
        switch ((client + number) % 3) {
            case 0:
                record(outcomes, DispatcherHelper::sendAndWait(kServiceTopic, "Request", payload, timeout, id), number,
                       tag, id);
                break;
            case 1: {
                CommonMessageProperties properties;
                properties.targetTopic = kServiceTopic;
                properties.messageType = "Request";
                properties.replyTopic = RequestTopics::REPLY_TOPIC_PREFIX + tag + "-" + std::to_string(number);
                properties.suppliedId = id;
                MessagePtr request(new LocalMessage(properties));
                request->setPayload(payload);
                BusportStatus status = STATUS_OK;
                const MessagePtr reply = adapter.sendAndWait(request, timeout, status);
                EXPECT_EQ(status, reply ? STATUS_OK : STATUS_FAILED);
                record(outcomes, reply, number, tag, id, properties.replyTopic);
                break;
            }
            default: {
                const boost::shared_ptr<MessageHandler> handler =
                    DispatcherHelper::sendMessage(kServiceTopic, "Request", payload, id);
                record(outcomes, handler->waitForResponse(timeout), number, tag, id);
                break;
            }
        }
    }
}

TEST(RequestStressTest, ConcurrentRequestsEndAndRepliesReachTheirOwnRequest) {
    RecordingDispatcher hub;
    const ScopedDispatcher installed(&hub);
    const int requestsPerClient = scaledIterations(200);

    RequestQueue queue;
    Progress answered;
    DispatcherBusport service;
    service.registerCallback(
        [&queue](MessagePtr request) {
            const auto payload = boost::dynamic_pointer_cast<StatusReportPayload>(request->getPayload());
            if (payload && !unanswered(payload->getCode())) {
                queue.push(request);
            }
        },
        MessageAddress(kServiceTopic, "Request"));

    std::vector<std::thread> responders;
    for (int i = 0; i < kResponders; ++i) {
        responders.emplace_back([&] {
            while (const MessagePtr request = queue.pop()) {
                MessageDispatcher::getInstance()->publish(replyTo(*request));
                answered.add();
            }
        });
    }

    // The agent comes and goes after every few replies, so that waits are
    // ended by replies and by shutdowns alike.
    std::atomic<int> agentEvents{0};
    std::thread agent([&] {
        int mark = 0;
        while (!answered.finished()) {
            MessageDispatcher::getInstance()->publish(
                busport_test::makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
            MessageDispatcher::getInstance()->publish(
                busport_test::makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
            agentEvents += 2;
            mark = answered.waitFor(mark + 7);
        }
    });

    Outcomes outcomes;
    Progress clientsDone;
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            runClient(client, requestsPerClient, outcomes);
            clientsDone.add();
        });
    }
    // A client that hangs would hold the test until the suite's own time
    // limit; fail it here instead, with a message.
    if (!clientsDone.waitFor(kClients, std::chrono::seconds(60))) {
        std::cerr << "RequestStressTest: a client thread still waits after 60 s\n";
        std::abort();
    }
    for (auto& client : clients) {
        client.join();
    }
    answered.finish();
    queue.stop();
    agent.join();
    for (auto& responder : responders) {
        responder.join();
    }

    const int total = kClients * requestsPerClient;
    EXPECT_EQ(outcomes.replies + outcomes.empty, total);
    EXPECT_EQ(outcomes.wrongReplies.load(), 0);
    EXPECT_GT(outcomes.replies.load(), 0);
    std::cout << "[ figures  ] " << kClients << " clients, " << kResponders << " responders, 1 agent thread; " << total
              << " requests: " << outcomes.replies << " replies, " << outcomes.empty
              << " ended empty (timeout or shutdown); " << agentEvents << " agent events\n";

    const IMessageSink* serviceSink = &service;
    EXPECT_EQ(sinksLeftSubscribed(hub, serviceSink), 0);
}

// Boost threads blocked in requests without a time limit, interrupted: every
// request ends empty and every handler unsubscribes. This also runs the
// Boost thread library's interruption bookkeeping under the sanitizers.
TEST(RequestStressTest, InterruptedWaitsEndTheirRequests) {
    RecordingDispatcher hub;
    const ScopedDispatcher installed(&hub);
    constexpr int kThreads = 8;
    const int rounds = scaledIterations(25);

    std::atomic<int> endedEmpty{0};
    std::atomic<int> escaped{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<boost::thread> clients;
        for (int i = 0; i < kThreads; ++i) {
            clients.emplace_back([&] {
                try {
                    const MessagePtr reply =
                        DispatcherHelper::sendAndWait("stress://silent", "Request", boost::shared_ptr<ISerializable>(),
                                                      MessageHandler::NO_TIMEOUT, UUId());
                    endedEmpty += reply ? 0 : 1;
                } catch (const boost::thread_interrupted&) {
                    ++escaped;  // sendAndWait must turn it into an empty result
                }
            });
        }
        // An interruption requested before the thread reaches its wait is
        // kept and ends the wait when it starts.
        for (auto& client : clients) {
            client.interrupt();
        }
        for (auto& client : clients) {
            client.join();
        }
    }

    EXPECT_EQ(endedEmpty.load(), kThreads * rounds);
    EXPECT_EQ(escaped.load(), 0);
    EXPECT_EQ(sinksLeftSubscribed(hub, nullptr), 0);
    std::cout << "[ figures  ] " << kThreads << " boost threads x " << rounds << " rounds, interrupted: " << endedEmpty
              << " requests ended empty\n";
}

}  // namespace
