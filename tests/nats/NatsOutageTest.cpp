// A server that hangs rather than goes: the process is frozen (SIGSTOP), its
// connections stay open and nothing answers, as with a hung server or a
// network partition. A request still ends by its timeout, a publishing
// thread is held up no longer than the write deadline, refusals are logged
// once per outage, and on a cluster the clients of the hung node notice
// within the ping time and move to another node.
//
// Also what a kill -9 and a restart on the same port do to messages: nothing
// arrives twice, and what was buffered during the outage all arrives when
// the receiver was back before the sender.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/request/DispatcherHelper.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::becomesTrueWithin;
using busport_test::CapturingLogger;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::makeNumbered;
using busport_test::makeReply;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using busport_test::ScopedLogger;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool waitForConnection(const NatsDispatcher& dispatcher, bool connected) {
    return becomesTrueWithin(
        kPatience, [&] { return dispatcher.connectedUrl().empty() != connected; }, milliseconds(2));
}

milliseconds since(Clock::time_point start) { return std::chrono::duration_cast<milliseconds>(Clock::now() - start); }

// Publishes one-way messages from its own thread, as fast as it can, until
// it is destroyed (bounded), and keeps the longest any publish took and how
// many were refused. hold() parks it between two publishes (it returns once
// the sender is parked) until release().
class Sender {
public:
    explicit Sender(NatsDispatcher& dispatcher)
        : thread_([this, &dispatcher] {
              const std::string body(512, 'x');
              for (int i = 0; running_.load() && i < 5000000; ++i) {
                  const auto start = Clock::now();
                  const int result = dispatcher.publish(makeMessage("app://steady", body));
                  const milliseconds took = since(start);
                  std::unique_lock<std::mutex> lock(mutex_);
                  longest_ = std::max(longest_, took);
                  refused_ += result != 0 ? 1 : 0;
                  ++sent_;
                  if (held_) {
                      parked_ = true;
                      changed_.notify_all();
                      changed_.wait(lock, [this] { return !held_; });
                      parked_ = false;
                  }
              }
          }) {}
    ~Sender() {
        running_.store(false);
        release();
        thread_.join();
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Returns once the sender is parked, or after kPatience.
    bool hold() {
        std::unique_lock<std::mutex> lock(mutex_);
        held_ = true;
        return changed_.wait_for(lock, kPatience, [this] { return parked_; });
    }
    void release() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    milliseconds longest() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }
    long refused() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return refused_;
    }
    long sent() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool parked_ = false;
    milliseconds longest_{0};
    long refused_ = 0;
    long sent_ = 0;
    std::thread thread_;
};

std::size_t linesContaining(const CapturingLogger& logger, const std::string& text) {
    const std::vector<std::string> lines = logger.lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The settings of the tests with a hung server.
NatsOptions hungServerOptions(const NatsServer& server) {
    NatsOptions options = optionsFor(server);
    options.writeDeadlineMilliseconds = 500;
    // A reconnect attempt to the hung server holds the client's lock, and
    // so the publishes, for up to the connect timeout: kept below the
    // write deadline here, so that the bound seen is the write deadline's.
    options.connectTimeoutMilliseconds = 300;
    // Small, so that the sender fills it while the server hangs.
    options.reconnectBufferBytes = 256 * 1024;
    return options;
}

TEST(NatsHungServerTest, RequestsEndByTheirTimeoutAndPublishesStayBoundedWhileTheServerHangs) {
    NatsServer server;
    const NatsOptions options = hungServerOptions(server);
    // Made before the client, so that it outlives the client's callbacks.
    CapturingLogger logger;
    const ScopedLogger scoped(&logger);
    NatsDispatcher client(options);
    const ScopedDispatcher installed(&client);
    Sender sender(client);
    ASSERT_TRUE(becomesTrueWithin(kPatience, [&] { return sender.sent() > 1000; }));

    // The first request is made with the sender parked, so that its publish
    // finds room on the connection and it waits for a reply that cannot
    // come: on a loaded machine the sender's flood could otherwise fill the
    // connection first and have every request refused at once. The sender
    // goes on once that request is out.
    ASSERT_TRUE(sender.hold());
    server.pause();
    // The requests, for 3 s, span the blocked writes, the detection of the
    // hung server, the reconnect attempts and the full buffer: each ends by
    // its timeout, or at once when its publish is refused. The server goes
    // on after 10 s in any case, which ends requests that would wait for it.
    const auto paused = Clock::now();
    // The longest request, how many ran, and how many of them waited for a
    // reply rather than being refused at once.
    milliseconds longestRequest{0};
    int requestsMade = 0;
    int requestsWaited = 0;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread requests([&] {
        for (int i = 0; i < 2000000 && (i < 3 || since(paused) < std::chrono::seconds(3)); ++i) {
            const auto start = Clock::now();
            const MessagePtr reply =
                DispatcherHelper::sendAndWait("service://nobody", "Ask", boost::shared_ptr<ISerializable>(), 1, UUId());
            const milliseconds took = since(start);
            EXPECT_FALSE(reply);
            const std::lock_guard<std::mutex> lock(mutex);
            longestRequest = std::max(longestRequest, took);
            ++requestsMade;
            requestsWaited += took >= milliseconds(990) ? 1 : 0;
            if (i == 0) {
                sender.release();
            }
        }
        const std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    // The sender ran into the hang: it was refused, and no publish held it
    // up for much longer than the write deadline.
    const long refusedWhilePaused = sender.refused();
    const milliseconds longestPublish = sender.longest();
    const std::size_t refusalLines = linesContaining(logger, "refused a publish");
    server.resume();
    requests.join();
    // A refused publish ends its request at once; otherwise the timeout
    // does, counted from the call.
    EXPECT_LT(longestRequest.count(), 2000);
    EXPECT_GE(requestsWaited, 1);
    RecordProperty("longest_request_ms", static_cast<int>(longestRequest.count()));
    RecordProperty("longest_publish_ms", static_cast<int>(longestPublish.count()));
    RecordProperty("requests", requestsMade);
    EXPECT_GT(refusedWhilePaused, 1);
    EXPECT_LT(longestPublish.count(), 1500);
    // However many were refused, the outage was told once.
    EXPECT_EQ(refusalLines, 1U);

    // Once the server goes on, the client is back and publishes go through.
    ASSERT_TRUE(waitForConnection(client, true));
    ASSERT_TRUE(becomesTrueWithin(kPatience, [&] { return client.publish(makeMessage("app://after", "Fine")) == 0; }));
}

// Replies travel on a connection of their own, which writes at once: while
// the server hangs, a thread that sends replies and other messages is held
// up no longer than the write deadline by either connection, the refusals
// of both are told once, and once the server goes on replies find their
// requesters again.
TEST(NatsHungServerTest, RepliesStayBoundedWhileTheServerHangsAndAreAnsweredAfterwards) {
    NatsServer server;
    const NatsOptions options = hungServerOptions(server);
    CapturingLogger logger;
    const ScopedLogger scoped(&logger);
    NatsDispatcher client(options);
    NatsDispatcher service(options);
    const ScopedDispatcher installed(&client);
    CollectingSink answering(service, {"service://replies"});
    std::atomic<bool> answer{true};
    answering.onMessage([&](const MessagePtr& request) {
        if (answer.load()) {
            service.publish(makeReply(request, "Answer"));
        }
    });
    ASSERT_TRUE(
        DispatcherHelper::sendAndWait("service://replies", "Ask", boost::shared_ptr<ISerializable>(), 10, UUId()));

    // A request the service has learnt the route of, and holds: the test
    // thread sends its replies while the server hangs.
    answer.store(false);
    std::thread asking([] {
        DispatcherHelper::sendAndWait("service://replies", "Ask", boost::shared_ptr<ISerializable>(), 1, UUId());
    });
    ASSERT_TRUE(answering.waitForCount(2));
    asking.join();
    const MessagePtr held = answering.received().back();

    server.pause();
    const auto paused = Clock::now();
    const std::string body(512, 'x');
    milliseconds longest{0};
    long refused = 0;
    for (int i = 0; i < 5000000 && since(paused) < std::chrono::seconds(3); ++i) {
        CommonMessageProperties properties;
        properties.targetTopic = i % 2 == 0 ? held->getReplyTopic() : std::string("app://steady");
        properties.messageType = body;
        const auto start = Clock::now();
        refused += service.publish(boost::make_shared<LocalMessage>(properties)) != 0 ? 1 : 0;
        longest = std::max(longest, since(start));
    }
    const std::size_t refusalLines = linesContaining(logger, "refused a publish");
    server.resume();
    RecordProperty("longest_reply_ms", static_cast<int>(longest.count()));
    EXPECT_GT(refused, 1);
    EXPECT_LT(longest.count(), 1500);
    EXPECT_EQ(refusalLines, 1U);

    // The reply connection gave the hung server up and comes back on its
    // own; replies reach their requesters through it again.
    ASSERT_TRUE(
        becomesTrueWithin(kPatience, [&] { return linesContaining(logger, "the reply connection is back") > 0; }));
    answer.store(true);
    const UUId identity;
    MessagePtr reply;
    for (int i = 0; i < 20 && !reply; ++i) {
        reply =
            DispatcherHelper::sendAndWait("service://replies", "Ask", boost::shared_ptr<ISerializable>(), 1, identity);
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
}

TEST(NatsHungServerTest, AHungServerIsNoticedWithinThePingTime) {
    NatsServer server;
    NatsOptions options = optionsFor(server);
    options.pingIntervalMilliseconds = 200;
    options.maxPingsOut = 2;
    NatsDispatcher client(options);
    server.pause();
    const auto paused = Clock::now();
    // Idle, the connection is lost by its unanswered pings: after two
    // intervals at the least, three at the most.
    ASSERT_TRUE(waitForConnection(client, false));
    const milliseconds noticed = since(paused);
    server.resume();
    EXPECT_GE(noticed.count(), 400);
    EXPECT_LT(noticed.count(), 3000);
    EXPECT_TRUE(waitForConnection(client, true));
}

// A three-node cluster, a service on node C, a requester on node A.
class NatsHungNodeTest : public ::testing::Test {
protected:
    NatsHungNodeTest() { EXPECT_TRUE(cluster.formed) << "the cluster did not form"; }

    static bool routedTo(const NatsServer& node, const std::string& subject) {
        return busport_test::ThreeNodeCluster::routedTo(node, subject);
    }

    busport_test::ThreeNodeCluster cluster;
    std::vector<std::unique_ptr<NatsServer>>& nodes = cluster.nodes;
};

TEST_F(NatsHungNodeTest, WhenTheServicesNodeHangsItsRequestsAreAnsweredThroughAnotherWithinTheDetectionTime) {
    NatsDispatcher requester(optionsFor(*nodes[0]));
    // Default ping settings: what the README promises is what is tested.
    // The service knows only C; the cluster tells its client of A and B.
    NatsDispatcher service(optionsFor(*nodes[2]));
    ASSERT_EQ(service.connectedUrl(), nodes[2]->url());
    const ScopedDispatcher installed(&requester);
    CollectingSink answering(service, {"service://hung"});
    answering.onMessage([&service](const MessagePtr& request) { service.publish(makeReply(request, "Answer")); });
    ASSERT_TRUE(routedTo(*nodes[0], busport::detail::subjectForTopic("service://hung")));
    ASSERT_TRUE(routedTo(*nodes[2], "busport.r."));
    ASSERT_TRUE(DispatcherHelper::sendAndWait("service://hung", "Ask", boost::shared_ptr<ISerializable>(), 10, UUId()));

    nodes[2]->pause();
    const auto paused = Clock::now();
    // Requests of 1 s, one after another, until one is answered (bounded):
    // the service's client notices the hang by its pings (6 s by default at
    // the most), may try the hung node first (the connect timeout, 2 s) and
    // then reconnects to A or B.
    MessagePtr reply;
    int requests = 0;
    while (!reply && requests < 40 && since(paused) < kPatience) {
        const UUId identity;
        reply = DispatcherHelper::sendAndWait("service://hung", "Ask", boost::shared_ptr<ISerializable>(), 1, identity);
        ++requests;
        if (reply) {
            EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
        }
    }
    const milliseconds failover = since(paused);
    const std::string moved = service.connectedUrl();
    nodes[2]->resume();
    ASSERT_TRUE(reply) << "no request was answered within " << failover.count() << " ms";
    EXPECT_EQ(reply->getMessageType(), "Answer");
    EXPECT_NE(moved, nodes[2]->url());
    EXPECT_LT(failover.count(), 12000);
    RecordProperty("failover_ms", static_cast<int>(failover.count()));
    RecordProperty("requests", requests);
}

// Kill -9 and a restart on the same port: the receiver reconnects at once,
// the sender only seconds later, so the receiver is subscribed again before
// the sender's buffer goes out.
TEST(NatsRestartTest, NothingArrivesTwiceAndWhatWasBufferedArrivesWhenTheReceiverIsBackFirst) {
    NatsServer server({"-m", "-1"});
    NatsOptions senderOptions = optionsFor(server);
    senderOptions.reconnectWaitMilliseconds = 5000;
    NatsDispatcher sender(senderOptions);
    NatsDispatcher receiver(optionsFor(server));
    CollectingSink sink(receiver, {"app://numbered"});
    std::atomic<std::int32_t> next{0};
    const auto publishNumbered = [&] {
        const std::int32_t number = next.fetch_add(1);
        return sender.publish(makeNumbered("app://numbered", "Numbered", number));
    };

    // Messages in flight when the server dies may be lost, never doubled;
    // the publish that runs into the broken connection may be refused.
    std::atomic<bool> killed{false};
    std::thread flow([&] {
        for (int i = 0; i < 200000 && !killed.load(); ++i) {
            publishNumbered();
        }
    });
    ASSERT_TRUE(sink.waitForCount(100));
    server.kill();
    ASSERT_TRUE(waitForConnection(sender, false));
    killed.store(true);
    flow.join();

    // Accepted while the server is gone: buffered by the sender.
    const std::int32_t firstBuffered = next.load();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(publishNumbered(), 0);
    }
    server.restart();
    ASSERT_TRUE(waitForConnection(receiver, true));
    ASSERT_TRUE(becomesTrueWithin(
        kPatience, [&] { return server.monitorNumber("/varz", "subscriptions") >= 3; }, milliseconds(2)));
    ASSERT_TRUE(sender.connectedUrl().empty()) << "the sender was back before the receiver";
    ASSERT_TRUE(waitForConnection(sender, true));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(publishNumbered(), 0);
    }
    const std::int32_t last = next.load() - 1;
    EXPECT_TRUE(becomesTrueWithin(
        kPatience, [&] { return sink.received().back()->getProperties().intProperty == last; }, milliseconds(5)));

    std::set<std::int32_t> seen;
    std::int32_t previous = -1;
    for (const MessagePtr& message : sink.received()) {
        const std::int32_t number = message->getProperties().intProperty;
        EXPECT_TRUE(seen.insert(number).second) << number << " arrived twice";
        EXPECT_GT(number, previous) << "out of order";
        previous = number;
    }
    for (std::int32_t number = firstBuffered; number <= last; ++number) {
        ASSERT_EQ(seen.count(number), 1U) << "message " << number << " was lost";
    }
}

}  // namespace
