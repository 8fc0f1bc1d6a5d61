// NatsDispatcher against a real nats-server: local delivery stays the hub's,
// remote delivery goes through NATS, each exactly once; subscriptions are in
// place when subscribe returns; the unsubscribe guarantee holds for messages
// arriving from NATS; requests and replies cross connections without a
// subscription round trip each.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/nats/detail/WireFormat.h"
#include "busport/payload/StatusReportPayload.h"
#include "busport/registry/MessageAddress.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsOracle.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;
using Clock = std::chrono::steady_clock;

constexpr const auto& kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;

// Two dispatchers on one server, standing for two processes.
class NatsDispatcherTest : public ::testing::Test {
protected:
    NatsServer server{{"-m", "-1"}};
    NatsDispatcher here{optionsFor(server)};
    NatsDispatcher there{optionsFor(server)};
};

TEST_F(NatsDispatcherTest, APublishReachesEachLocalAndEachRemoteSinkExactlyOnce) {
    CollectingSink local(here, {"app://events"});
    CollectingSink remote(there, {"app://events"});
    CollectingSink otherTopic(there, {"app://other"});

    for (int i = 0; i < 3; ++i) {
        auto message = makeMessage("app://events", "Tick");
        ASSERT_EQ(here.publish(message), 0);
        // Local delivery happens inside publish, as on the built-in hub.
        EXPECT_EQ(local.count(), static_cast<std::size_t>(i + 1));
    }
    ASSERT_TRUE(remote.waitForCount(3));
    // A round trip through the other side: had anything echoed or doubled,
    // it would have come before this.
    CollectingSink marker(here, {"app://marker"});
    ASSERT_EQ(there.publish(makeMessage("app://marker", "Done")), 0);
    ASSERT_TRUE(marker.waitForCount(1));
    EXPECT_EQ(local.count(), 3U);
    EXPECT_EQ(remote.count(), 3U);
    EXPECT_EQ(otherTopic.count(), 0U);
    EXPECT_EQ(remote.received()[0]->getMessageType(), "Tick");
}

TEST_F(NatsDispatcherTest, EveryPropertyButTheAttachmentTravels) {
    CollectingSink remote(there, {"app://props"});
    CommonMessageProperties properties;
    properties.targetTopic = "app://props";
    properties.messageType = "Full";
    properties.intProperty = -42;
    properties.replyTopic = "app://answers";
    properties.senderName = std::string("sender\0name", 11);
    properties.priority = 7;
    properties.attachment = boost::make_shared<int>(5);
    const auto message = boost::make_shared<LocalMessage>(properties);
    message->setPayload(boost::make_shared<StatusReportPayload>(12, "twelve"));
    ASSERT_EQ(here.publish(message), 0);
    ASSERT_TRUE(remote.waitForCount(1));

    const CommonMessageProperties& got = remote.received()[0]->getProperties();
    EXPECT_EQ(busport_test::travellingDifference(got, properties), "");
    EXPECT_FALSE(got.attachment);
    const auto report = boost::dynamic_pointer_cast<StatusReportPayload>(remote.received()[0]->getPayload());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->getCode(), 12);
    EXPECT_EQ(report->getMessage(), "twelve");
}

// Once subscribe has returned, the server knows the subscription: a message
// published right after on the other connection reaches the sink. Without
// the confirmation the publish would often overtake the subscription.
TEST_F(NatsDispatcherTest, ASubscriptionIsInPlaceWhenSubscribeReturns) {
    for (int round = 0; round < 20; ++round) {
        const std::string topic = "app://fresh/" + std::to_string(round);
        CollectingSink sink(there);
        ASSERT_EQ(sink.subscribe(topic), 0);
        ASSERT_EQ(here.publish(makeMessage(topic, "First")), 0);
        ASSERT_TRUE(sink.waitForCount(1)) << "round " << round;
    }
}

TEST_F(NatsDispatcherTest, SinksOfOneTopicShareOneNatsSubscription) {
    const long before = server.monitorNumber("/subsz", "num_subscriptions");
    {
        CollectingSink first(there, {"app://shared"});
        CollectingSink second(there, {"app://shared"});
        EXPECT_EQ(server.monitorNumber("/subsz", "num_subscriptions"), before + 1);
        ASSERT_EQ(here.publish(makeMessage("app://shared", "Both")), 0);
        ASSERT_TRUE(first.waitForCount(1));
        ASSERT_TRUE(second.waitForCount(1));
    }
}

// Every request joins and leaves the agent topic and subscribes a reply
// topic: none of it may cost a subscription on the server.
TEST_F(NatsDispatcherTest, RequestsSubscribeNothingOnTheServer) {
    const ScopedDispatcher installed(&here);
    CollectingSink served(there, {"service://remote"});
    served.onMessage(
        [this](const MessagePtr& request) { there.publish(makeMessage(request->getReplyTopic(), "Reply")); });
    const long insertsBefore = server.monitorNumber("/subsz", "num_inserts");
    ASSERT_GE(insertsBefore, 0);
    for (int i = 0; i < 20; ++i) {
        const MessagePtr reply =
            DispatcherHelper::sendAndWait("service://remote", "Ask", boost::shared_ptr<ISerializable>(), 10, UUId());
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->getMessageType(), "Reply");
    }
    EXPECT_EQ(server.monitorNumber("/subsz", "num_inserts"), insertsBefore);
}

// A request answered in its own process stays there: nothing comes back
// from the server for it (no "no responders" message, no echo).
TEST_F(NatsDispatcherTest, ARequestAnsweredInItsOwnProcessNeedsNoOtherProcess) {
    const ScopedDispatcher installed(&here);
    CollectingSink served(here, {"service://local"});
    served.onMessage([this](const MessagePtr& request) { here.publish(busport_test::makeReply(request, "Reply")); });
    busport_test::RawNatsClient everything(server);
    everything.watch("busport.r.>");
    for (int i = 0; i < 3; ++i) {
        const UUId identity;
        const MessagePtr reply =
            DispatcherHelper::sendAndWait("service://local", "Ask", boost::shared_ptr<ISerializable>(), 10, identity);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
    }
    // A round trip through the server after the requests: a message for the
    // inbox would have come before it.
    CollectingSink marker(here, {"app://marker"});
    ASSERT_EQ(there.publish(makeMessage("app://marker", "Done")), 0);
    ASSERT_TRUE(marker.waitForCount(1));
    EXPECT_EQ(here.droppedMessages(), 0U);
    EXPECT_TRUE(everything.received().empty());
}

// A request passed on to a third process keeps the requester's inbox, so
// the third process's reply reaches the requester.
TEST_F(NatsDispatcherTest, AReplyFromAProcessARequestWasPassedOnToReachesTheRequester) {
    NatsDispatcher third(optionsFor(server));
    const ScopedDispatcher installed(&here);
    CollectingSink front(there, {"service://front"});
    front.onMessage([this](const MessagePtr& request) {
        CommonMessageProperties passedOn = request->getProperties();
        passedOn.targetTopic = "service://back";
        there.publish(boost::make_shared<LocalMessage>(passedOn));
    });
    CollectingSink back(third, {"service://back"});
    back.onMessage(
        [&third](const MessagePtr& request) { third.publish(busport_test::makeReply(request, "FromBack")); });
    const UUId identity;
    const MessagePtr reply =
        DispatcherHelper::sendAndWait("service://front", "Ask", boost::shared_ptr<ISerializable>(), 10, identity);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "FromBack");
    EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
}

// A responder remembers the reply routes of the last replyRoutes requests
// only: a reply to an older one stays in its process, and its request ends
// by its timeout (memory stays bounded whatever requesters do).
TEST_F(NatsDispatcherTest, AResponderRemembersOnlyTheLastReplyRoutes) {
    NatsOptions options = optionsFor(server);
    options.replyRoutes = 1;
    NatsDispatcher forgetful(options);
    const ScopedDispatcher installed(&here);
    CollectingSink requests(forgetful, {"service://forgetful"});
    std::vector<boost::shared_ptr<MessageHandler>> handlers;
    for (const char* name : {"first", "second"}) {
        handlers.push_back(
            DispatcherHelper::sendMessage("service://forgetful", name, boost::shared_ptr<ISerializable>(), UUId()));
    }
    ASSERT_TRUE(requests.waitForCount(2));
    for (const MessagePtr& request : requests.received()) {
        ASSERT_EQ(forgetful.publish(busport_test::makeReply(request, "Answer")), 0);
    }
    EXPECT_TRUE(handlers[1]->waitForResponse(10));
    EXPECT_FALSE(handlers[0]->waitForResponse(1));
}

TEST_F(NatsDispatcherTest, RepliesReachTheirOwnRequestsUnderConcurrency) {
    const ScopedDispatcher installed(&here);
    CollectingSink served(there, {"service://echo"});
    served.onMessage([this](const MessagePtr& request) { there.publish(busport_test::makeReply(request, "Reply")); });
    constexpr int kThreads = 8;
    constexpr int kRequests = 25;
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                const UUId identity;
                const MessagePtr reply = DispatcherHelper::sendAndWait(
                    "service://echo", "Ask", boost::shared_ptr<ISerializable>(), 10, identity);
                if (!reply) {
                    continue;
                }
                ++answered;
                if (reply->getProperties().suppliedId.getValue() != identity.getValue()) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kRequests);
    EXPECT_EQ(wrong.load(), 0);
}

// A sink that notes whether a call on it runs or starts after its
// unsubscribe returned.
class GuardedSink : public IMessageSink {
public:
    explicit GuardedSink(MessageDispatcher& dispatcher) : dispatcher_(dispatcher) {}
    ~GuardedSink() override { unsubscribeOnDestroy = false; }

    void receiveMessage(MessagePtr /*message*/) override {
        ++running_;
        if (unsubscribed_.load()) {
            ++late_;
        }
        ++calls_;
        // Stays a little, so that a delivery is often in flight when the
        // unsubscribe comes.
        const auto until = Clock::now() + std::chrono::microseconds(200);
        while (Clock::now() < until) {
        }
        if (unsubscribed_.load()) {
            ++late_;
        }
        --running_;
    }
    void unsubscribe() {
        dispatcher_.unsubscribe(this, "");
        unsubscribed_.store(true);
        if (running_.load() != 0) {
            ++late_;
        }
    }
    int calls() const { return calls_.load(); }
    int late() const { return late_.load(); }

private:
    MessageDispatcher& dispatcher_;
    std::atomic<int> running_{0};
    std::atomic<int> calls_{0};
    std::atomic<int> late_{0};
    std::atomic<bool> unsubscribed_{false};
};

TEST_F(NatsDispatcherTest, NoCallOnASinkRunsOrStartsAfterItsUnsubscribeWhileRemoteMessagesFlow) {
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        for (int i = 0; flooding.load() && i < 2000000; ++i) {
            there.publish(makeMessage("app://flood", "Drop"));
            if (i % 64 == 0) {
                std::this_thread::yield();
            }
        }
    });
    CollectingSink witness(here, {"app://flood"});
    for (int round = 0; round < 10; ++round) {
        GuardedSink sink(here);
        ASSERT_EQ(here.subscribe(&sink, "app://flood"), 0);
        const std::size_t seen = witness.count();
        ASSERT_TRUE(witness.waitForCount(seen + 20));
        sink.unsubscribe();
        // Messages keep arriving; none may reach the sink.
        const std::size_t after = witness.count();
        ASSERT_TRUE(witness.waitForCount(after + 20));
        EXPECT_GT(sink.calls(), 0) << "round " << round;
        EXPECT_EQ(sink.late(), 0) << "round " << round;
    }
    flooding.store(false);
    flood.join();
}

TEST_F(NatsDispatcherTest, ACallbackThatMakesARequestGetsItsReply) {
    const ScopedDispatcher installed(&here);
    CollectingSink served(there, {"service://echo"});
    served.onMessage(
        [this](const MessagePtr& request) { there.publish(makeMessage(request->getReplyTopic(), "Reply")); });
    std::mutex mutex;
    std::condition_variable answered;
    MessagePtr nestedReply;
    bool done = false;
    DispatcherBusport client;
    // Runs on the delivery thread of "app://trigger", blocked until the
    // reply comes in on another one.
    client.registerCallback(
        [&](MessagePtr) {
            MessagePtr reply =
                DispatcherHelper::sendAndWait("service://echo", "Ask", boost::shared_ptr<ISerializable>(), 10, UUId());
            const std::lock_guard<std::mutex> lock(mutex);
            nestedReply = reply;
            done = true;
            answered.notify_all();
        },
        MessageAddress("app://trigger", "Go"));
    ASSERT_EQ(there.publish(makeMessage("app://trigger", "Go")), 0);
    ASSERT_TRUE(busport_test::waitUntil(mutex, answered, [&] { return done; }));
    ASSERT_TRUE(nestedReply);
    EXPECT_EQ(nestedReply->getMessageType(), "Reply");
}

TEST_F(NatsDispatcherTest, AnAgentShutdownFromAnotherConnectionReleasesAWaitingRequest) {
    const ScopedDispatcher installed(&here);
    std::atomic<bool> released{false};
    MessagePtr reply = makeMessage("untouched", "Untouched");
    const auto start = Clock::now();
    std::thread waiter([&] {
        reply =
            DispatcherHelper::sendAndWait("service://nobody", "Ask", boost::shared_ptr<ISerializable>(), 60, UUId());
        released.store(true);
    });
    // An announcement releases only a request already waiting, so it is
    // repeated until the waiter has let go.
    for (int i = 0; !released.load() && i < 2000; ++i) {
        ASSERT_EQ(there.publish(makeMessage(kAgentTopic, RequestTopics::AGENT_SHUTDOWN)), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_FALSE(reply);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

// A message from another process reaches every local sink of its topic,
// also those after sinks that throw; each exception is logged once.
TEST_F(NatsDispatcherTest, AMessageFromAnotherProcessReachesEveryLocalSinkWhenSomeThrow) {
    busport_test::CapturingLogger logger;
    const busport_test::ScopedLogger installedLogger(&logger);
    CollectingSink firstThrower(here, {"app://events"});
    CollectingSink before(here, {"app://events"});
    CollectingSink secondThrower(here, {"app://events"});
    CollectingSink after(here, {"app://events"});
    firstThrower.onMessage([](const MessagePtr&) { throw std::runtime_error("first fault"); });
    secondThrower.onMessage([](const MessagePtr&) { throw std::runtime_error("second fault"); });

    ASSERT_EQ(there.publish(makeMessage("app://events", "Tick")), 0);
    ASSERT_TRUE(after.waitForCount(1));
    EXPECT_EQ(before.count(), 1U);
    EXPECT_EQ(firstThrower.count(), 1U);
    EXPECT_EQ(secondThrower.count(), 1U);
    // The hub logs the second as it happens, the NATS dispatcher the first
    // once the hub has passed it on.
    ASSERT_TRUE(busport_test::becomesTrueWithin(kPatience, [&] { return logger.lines().size() >= 2; }));
    const std::vector<std::string> lines = logger.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("second fault"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("first fault"), std::string::npos) << lines[1];
}

// A payload type that has no codec.
class Mystery : public ISerializable {
public:
    std::string getSerializableType() const override { return "Mystery\r\ntype"; }
};

struct RefusalCase {
    const char* name;
    std::function<MessagePtr()> make;  // the message to publish
    int expected;                      // publish's result
    const char* logged;                // what the one log line says
};

TEST_F(NatsDispatcherTest, APublishThatCannotTravelIsRefusedAndDeliveredNowhere) {
    NatsOptions refusing = optionsFor(server);
    refusing.payloadCodecs.add(
        "Mystery\r\ntype", [](const ISerializable&, std::string&) { return false; },
        [](std::string_view) { return boost::shared_ptr<ISerializable>(); });
    // A dispatcher whose codec for the payload type refuses every payload.
    NatsDispatcher sender(refusing);
    const std::vector<RefusalCase> cases = {
        {"a payload its codec refuses",
         [] {
             auto message = makeMessage("app://refused", "Odd");
             message->setPayload(boost::make_shared<Mystery>());
             return message;
         },
         NatsDispatcher::REFUSED_NO_CODEC, "the codec of payload type \"Mystery\\x0D\\x0Atype\" refused the payload"},
        {"a message past the server's maximum payload",
         [] {
             CommonMessageProperties properties;
             properties.targetTopic = "app://refused";
             properties.messageType = "Big";
             properties.senderName.assign(1 << 20, 's');
             return boost::make_shared<LocalMessage>(properties);
         },
         NatsDispatcher::REFUSED_TOO_LARGE, "pass the server's maximum payload"},
        {"an empty message", [] { return MessagePtr(); }, NatsDispatcher::REFUSED_EMPTY, nullptr},
    };
    CollectingSink local(sender, {"app://refused"});
    CollectingSink remote(there, {"app://refused"});
    for (const RefusalCase& c : cases) {
        busport_test::CapturingLogger logger;
        {
            const busport_test::ScopedLogger scoped(&logger);
            EXPECT_EQ(sender.publish(c.make()), c.expected) << c.name;
        }
        const auto lines = logger.lines();
        if (c.logged == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_EQ(lines.size(), 1U) << c.name;
            EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        }
    }
    // A message published after the refused ones overtakes nothing.
    ASSERT_EQ(sender.publish(makeMessage("app://refused", "Fine")), 0);
    ASSERT_TRUE(remote.waitForCount(1));
    EXPECT_EQ(remote.received()[0]->getMessageType(), "Fine");
    EXPECT_EQ(local.count(), 1U);
}

// An in-process payload: a handle to an object of this process, for which
// no codec can exist.
class LocalHandle : public ISerializable {
public:
    explicit LocalHandle(std::string type) : type_(std::move(type)) {}
    std::string getSerializableType() const override { return type_; }

private:
    std::string type_;
};

MessagePtr withHandle(const std::string& topic, const std::string& type, const std::string& payloadType,
                      const std::string& replyTopic = std::string()) {
    MessagePtr message = makeMessage(topic, type, replyTopic);
    message->setPayload(boost::make_shared<LocalHandle>(payloadType));
    return message;
}

TEST_F(NatsDispatcherTest, APayloadWithoutCodecIsDeliveredHereAsOnTheHubAndTravelsNowhere) {
    CollectingSink local(here, {"app://handles"});
    CollectingSink remote(there, {"app://handles"});
    busport_test::CapturingLogger logger;
    {
        const busport_test::ScopedLogger scoped(&logger);
        const MessagePtr first = withHandle("app://handles", "Take", "Handle");
        EXPECT_EQ(here.publish(first), 0);
        EXPECT_EQ(here.publish(withHandle("app://handles", "Take", "Handle")), 0);
        EXPECT_EQ(here.publish(withHandle("app://handles", "Take", "Pointer")), 0);
        ASSERT_EQ(local.count(), 3U);
        // The very payload object, as the hub hands it on.
        EXPECT_EQ(local.received()[0]->getPayload(), first->getPayload());
    }
    // One line per payload type, not per message.
    const std::vector<std::string> lines = logger.lines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_NE(lines[0].find("payload type \"Handle\" has no codec"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("payload type \"Pointer\" has no codec"), std::string::npos) << lines[1];
    EXPECT_EQ(here.messagesWithoutCodec(), 3U);
    // Nothing went to the other process: a message sent after them arrives
    // there first and alone.
    ASSERT_EQ(here.publish(makeMessage("app://handles", "Fine")), 0);
    ASSERT_TRUE(remote.waitForCount(1));
    EXPECT_EQ(remote.received()[0]->getMessageType(), "Fine");
    EXPECT_EQ(there.droppedMessages(), 0U);
}

TEST_F(NatsDispatcherTest, ARequestWithAPayloadWithoutCodecIsAnsweredInThisProcess) {
    const ScopedDispatcher installed(&here);
    DispatcherBusport responder;
    responder.registerCallback(
        [&](MessagePtr request) { responder.send(withHandle(request->getReplyTopic(), "Done", "Handle")); },
        MessageAddress("service://handles", "Use"));
    DispatcherBusport client;
    BusportStatus status = STATUS_FAILED;
    const MessagePtr reply = client.sendAndWait(
        withHandle("service://handles", "Use", "Handle", RequestTopics::REPLY_TOPIC_PREFIX + UUId().getValue()), 5,
        status);
    EXPECT_EQ(status, STATUS_OK);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Done");
}

TEST_F(NatsDispatcherTest, BadInputArrivingIsDroppedCountedAndLoggedOnce) {
    CollectingSink sink(here, {"app://target"});
    busport_test::RawNatsClient raw(server);
    const std::string subject = busport::detail::subjectForTopic("app://target");
    // Messages another dispatcher would write, for the cases that need a
    // valid message around the fault.
    PayloadCodecRegistry withMystery;
    withMystery.add(
        "Mystery\r\ntype", [](const ISerializable&, std::string&) { return true; },
        [](std::string_view) { return boost::shared_ptr<ISerializable>(); });
    auto wire = [&](const MessagePtr& message) {
        std::string out;
        std::string type;
        EXPECT_EQ(busport::detail::encodeMessage(*message, withMystery, out, type),
                  busport::detail::EncodeResult::Encoded);
        return out;
    };
    auto mystery = makeMessage("app://target", "Odd");
    mystery->setPayload(boost::make_shared<Mystery>());
    std::string newer = wire(makeMessage("app://target", "Future"));
    newer[1] = '\x02';  // the version, right after the array header
    struct Case {
        const char* name;
        std::string bytes;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"garbage", "\r\nPUB x 1\r\n", "malformed"},
        {"a newer version", newer, "an unknown format version"},
        {"an unknown payload type", wire(mystery), "no codec for its payload type (payload type \"Mystery\\x0D"},
        {"another topic's message", wire(makeMessage("app://other", "Smuggled")), "does not belong"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        busport_test::CapturingLogger logger;
        const std::uint64_t before = here.droppedMessages();
        {
            const busport_test::ScopedLogger scoped(&logger);
            raw.publish(subject, c.bytes);
            // Any line would come before the delivery of a message sent after.
            raw.publish(subject, wire(makeMessage("app://target", c.name)));
            ASSERT_TRUE(sink.waitForCount(i + 1)) << c.name;
        }
        EXPECT_EQ(here.droppedMessages(), before + 1) << c.name;
        const auto lines = logger.lines();
        ASSERT_EQ(lines.size(), 1U) << c.name;
        EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find(subject), std::string::npos) << lines[0];
    }
    // Only the good messages came through, in order.
    const auto received = sink.received();
    ASSERT_EQ(received.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(received[i]->getMessageType(), cases[i].name);
    }
}

TEST_F(NatsDispatcherTest, TopicsLeftStaySubscribedUpToTheKeptNumber) {
    NatsOptions options = optionsFor(server);
    options.keptTopics = 2;
    NatsDispatcher keeper(options);
    const long base = server.monitorNumber("/subsz", "num_subscriptions");
    auto subscriptions = [&] { return server.monitorNumber("/subsz", "num_subscriptions") - base; };
    { CollectingSink a(keeper, {"app://a"}); }
    { CollectingSink b(keeper, {"app://b"}); }
    EXPECT_EQ(subscriptions(), 2);
    const long inserts = server.monitorNumber("/subsz", "num_inserts");
    {
        // Joining a kept topic again costs no subscription.
        CollectingSink a(keeper, {"app://a"});
        ASSERT_EQ(there.publish(makeMessage("app://a", "Again")), 0);
        ASSERT_TRUE(a.waitForCount(1));
    }
    EXPECT_EQ(server.monitorNumber("/subsz", "num_inserts"), inserts);
    {
        // A third idle topic pushes out the one left longest ago ("app://b").
        CollectingSink c(keeper, {"app://c"});
    }
    // The server drops the subscription when the client's UNSUB arrives.
    busport_test::becomesTrueWithin(
        std::chrono::seconds(10), [&] { return subscriptions() == 2; }, std::chrono::milliseconds(5));
    EXPECT_EQ(subscriptions(), 2);
    {
        CollectingSink b(keeper, {"app://b"});
        ASSERT_EQ(there.publish(makeMessage("app://b", "Back")), 0);
        ASSERT_TRUE(b.waitForCount(1));
        EXPECT_EQ(b.count(), 1U);
    }
}

}  // namespace
