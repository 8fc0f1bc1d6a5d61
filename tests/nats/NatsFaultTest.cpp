// Faults: the server goes away and comes back. Dispatchers reconnect and
// their subscriptions come back; publishes while disconnected are buffered
// up to the bound and then refused; a request in flight ends as its timeout
// says, or gets its reply when one comes in time; and destroying a
// dispatcher while messages arrive, or while it is disconnected, touches no
// freed state (the sanitizer and valgrind runs of this test are the check).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::becomesTrueWithin;
using busport_test::CapturingLogger;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using busport_test::ScopedLogger;
using Clock = std::chrono::steady_clock;

// Polls, bounded, until the dispatcher is (or is not) connected.
bool waitForConnection(const NatsDispatcher& dispatcher, bool connected) {
    return becomesTrueWithin(
        kPatience, [&] { return dispatcher.connectedUrl().empty() != connected; }, std::chrono::milliseconds(2));
}

TEST(NatsFaultTest, DispatchersReconnectAndTheirSubscriptionsComeBack) {
    NatsServer server;
    NatsDispatcher sender(optionsFor(server));
    NatsDispatcher receiver(optionsFor(server));
    CollectingSink sink(receiver, {"app://survives"});
    CapturingLogger logger;
    const ScopedLogger scoped(&logger);

    server.stop();
    ASSERT_TRUE(waitForConnection(receiver, false));
    server.restart();
    ASSERT_TRUE(waitForConnection(sender, true));
    ASSERT_TRUE(waitForConnection(receiver, true));
    // The receiver's subscription reaches the server when it reconnects;
    // the sender's first messages may come before it.
    for (int i = 0; i < 2000 && sink.count() == 0; ++i) {
        ASSERT_EQ(sender.publish(makeMessage("app://survives", "Again")), 0);
        sink.waitForCount(1, std::chrono::milliseconds(10));
    }
    EXPECT_GE(sink.count(), 1U);
    // The host was told, without a credential or anything else it gave.
    bool toldDisconnected = false;
    bool toldReconnected = false;
    for (const std::string& line : logger.lines()) {
        toldDisconnected = toldDisconnected || line.find("disconnected from the NATS server") != std::string::npos;
        toldReconnected = toldReconnected || line.find("reconnected to " + server.url()) != std::string::npos;
    }
    EXPECT_TRUE(toldDisconnected);
    EXPECT_TRUE(toldReconnected);
}

TEST(NatsFaultTest, PublishesWhileDisconnectedAreBufferedUpToTheBoundThenRefused) {
    NatsServer server({"-m", "-1"});
    NatsOptions options = optionsFor(server);
    options.reconnectBufferBytes = 64 * 1024;
    NatsDispatcher sender(options);
    CollectingSink local(sender, {"app://buffered"});
    server.stop();
    ASSERT_TRUE(waitForConnection(sender, false));

    CapturingLogger logger;
    int accepted = 0;
    int result = 0;
    {
        const ScopedLogger scoped(&logger);
        // Each message is about 130 bytes: the 64 KiB buffer holds some
        // hundreds of them.
        for (int i = 0; i < 100000 && result == 0; ++i) {
            result = sender.publish(busport_test::makeNumbered("app://buffered", "Held", i));
            accepted += result == 0 ? 1 : 0;
        }
    }
    EXPECT_EQ(result, NatsDispatcher::REFUSED_BY_CONNECTION);
    EXPECT_GT(accepted, 100);
    EXPECT_LT(accepted, 1000);
    // The refused one was delivered nowhere, here included.
    EXPECT_EQ(local.count(), static_cast<std::size_t>(accepted));
    // One line for the refusal (the line on the disconnection may come
    // meanwhile from the client's thread).
    std::vector<std::string> refusals;
    for (const std::string& line : logger.lines()) {
        if (line.find("disconnected from the NATS server") == std::string::npos) {
            refusals.push_back(line);
        }
    }
    ASSERT_EQ(refusals.size(), 1U);
    EXPECT_NE(
        refusals[0].find("refused a publish to \"app://buffered\": the connection is down and its buffer is full"),
        std::string::npos)
        << refusals[0];

    // What was buffered reaches the server once the sender is back: its
    // count of messages received (reset by the restart) says so.
    server.restart();
    ASSERT_TRUE(waitForConnection(sender, true));
    long received = 0;
    becomesTrueWithin(
        kPatience,
        [&] {
            received = server.monitorNumber("/varz", "in_msgs");
            return received >= accepted;
        },
        std::chrono::milliseconds(5));
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(sender.publish(makeMessage("app://buffered", "Fine")), 0);
}

TEST(NatsFaultTest, ARequestInFlightEndsAsItsTimeoutSaysWhileTheServerIsGone) {
    NatsServer server;
    NatsDispatcher client(optionsFor(server));
    const ScopedDispatcher installed(&client);
    MessagePtr reply = makeMessage("untouched", "Untouched");
    const auto start = Clock::now();
    std::thread waiter([&] {
        reply = DispatcherHelper::sendAndWait("service://nobody", "Ask", boost::shared_ptr<ISerializable>(), 1, UUId());
    });
    server.stop();
    waiter.join();
    const auto waited = Clock::now() - start;
    EXPECT_FALSE(reply);
    EXPECT_GE(waited, std::chrono::milliseconds(990));
    EXPECT_LT(waited, kPatience);
}

TEST(NatsFaultTest, AReplyThatComesInTimeAfterAReconnectReachesItsRequest) {
    NatsServer server;
    NatsDispatcher client(optionsFor(server));
    NatsDispatcher service(optionsFor(server));
    const ScopedDispatcher installed(&client);
    busport_test::HeldService held(service, "service://held", "Late");
    CollectingSink probes(service, {"app://probe"});
    const UUId identity;
    MessagePtr reply;
    std::thread waiter([&] {
        reply =
            DispatcherHelper::sendAndWait("service://held", "Ask", boost::shared_ptr<ISerializable>(), 60, identity);
    });
    held.requestArrived.wait();
    server.stop();
    ASSERT_TRUE(waitForConnection(client, false));
    server.restart();
    ASSERT_TRUE(waitForConnection(client, true));
    // Once a probe from the client reaches the service, the server has the
    // client's subscriptions (sent before the probe on its connection) and
    // the service's.
    for (int i = 0; i < 2000 && probes.count() == 0; ++i) {
        client.publish(makeMessage("app://probe", "Probe"));
        probes.waitForCount(1, std::chrono::milliseconds(10));
    }
    ASSERT_GE(probes.count(), 1U);
    held.mayAnswer.open();
    waiter.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Late");
    EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
}

// Publishes on two topics from its own thread for as long as it lives.
class Flood {
public:
    explicit Flood(NatsDispatcher& sender)
        : thread_([this, &sender] {
              for (int i = 0; flooding_.load() && i < 2000000; ++i) {
                  // Only the agent's announcements cross processes on its topic.
                  sender.publish(i % 2 == 0
                                     ? makeMessage("app://flood", "Tick")
                                     : makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_STARTED));
                  if (i % 64 == 0) {
                      std::this_thread::yield();
                  }
              }
          }) {}
    ~Flood() {
        flooding_.store(false);
        thread_.join();
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

private:
    std::atomic<bool> flooding_{true};
    std::thread thread_;
};

TEST(NatsFaultTest, DestroyingADispatcherWhileMessagesArriveTouchesNoFreedState) {
    NatsServer server;
    NatsDispatcher sender(optionsFor(server));
    for (int round = 0; round < 8; ++round) {
        std::unique_ptr<NatsDispatcher> receiver(new NatsDispatcher(optionsFor(server)));
        MessageDispatcher* const previous = MessageDispatcher::setInstance(receiver.get());
        DispatcherBusport adapter;
        std::atomic<int> calls{0};
        // Registered before the messages flow: an adapter's table must not
        // change while a delivery may read it.
        adapter.registerCallback([&calls](MessagePtr) { ++calls; }, MessageAddress("app://flood", "Tick"));
        // Subscribed after the adapter, so the hub calls the adapter first.
        CollectingSink sink(*receiver, {"app://flood"});
        CollectingSink agentSink(*receiver, {RequestTopics::AGENT_EVENT_TOPIC});
        const Flood flood(sender);
        ASSERT_TRUE(sink.waitForCount(10));
        ASSERT_TRUE(agentSink.waitForCount(10));
        // Destroyed with its sinks subscribed and deliveries in flight, as a
        // host does that restores the previous dispatcher first.
        MessageDispatcher::setInstance(previous);
        receiver.reset();
        sink.forgetDispatcher();
        agentSink.forgetDispatcher();
        EXPECT_GE(calls.load(), 10);
    }
}

TEST(NatsFaultTest, DestroyingADisconnectedDispatcherTouchesNoFreedState) {
    NatsServer server;
    std::unique_ptr<NatsDispatcher> dispatcher(new NatsDispatcher(optionsFor(server)));
    CollectingSink sink(*dispatcher, {"app://gone"});
    server.stop();
    ASSERT_TRUE(waitForConnection(*dispatcher, false));
    EXPECT_EQ(dispatcher->publish(makeMessage("app://gone", "Buffered")), 0);
    EXPECT_EQ(sink.count(), 1U);
    const auto start = Clock::now();
    dispatcher.reset();
    sink.forgetDispatcher();
    // Closing needs no server: it does not wait out the close timeout.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
}

}  // namespace
