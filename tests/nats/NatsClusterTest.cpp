// A three-node nats-server cluster on loopback, routes between the nodes: a
// sink in this process on node A gets what a process on node C publishes, a
// request from A is answered from C, an "AgentShutdown" from C releases a
// request waiting on A, and when the requester's node dies while a request
// waits, the client reconnects to another node and the request still gets
// its reply.
//
// A subscription made on one node reaches the others a few milliseconds
// later, and messages published there meanwhile miss it; the tests wait for
// it through the nodes' own route monitoring (/routez) rather than guess.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "busport/nats/detail/NatsSubjects.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"
#include "tests/support/ChildProcess.h"

namespace {

using busport_test::ChildProcess;
using busport_test::CollectingSink;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::ScopedDispatcher;

class NatsClusterTest : public ::testing::Test {
protected:
    NatsClusterTest() { EXPECT_TRUE(cluster.formed) << "the cluster did not form"; }

    // Polls `done`, bounded, a few milliseconds apart: most conditions here
    // are read off a server's monitoring port.
    template <typename Predicate>
    static bool until(Predicate done) {
        return busport_test::becomesTrueWithin(kPatience, done, std::chrono::milliseconds(5));
    }

    static bool routedTo(const NatsServer& node, const std::string& subject) {
        return busport_test::ThreeNodeCluster::routedTo(node, subject);
    }

    // True when `node`'s route to `peer` carries a subscription whose
    // subject contains `subject`.
    static bool routeCarries(const NatsServer& node, const NatsServer& peer, const std::string& subject) {
        const std::string id = quoted(peer.monitor("/varz"), "server_id");
        const std::string routes = node.monitor("/routez?subs=1");
        const std::size_t route = routes.find("\"remote_id\": \"" + id + "\"");
        if (id.empty() || route == std::string::npos) {
            return false;
        }
        const std::size_t next = routes.find("\"rid\":", route);
        const std::size_t found = routes.find(subject, route);
        return found != std::string::npos && (next == std::string::npos || found < next);
    }

    // The text of a string field of the server's JSON.
    static std::string quoted(const std::string& json, const std::string& field) {
        const std::string key = "\"" + field + "\": \"";
        const std::size_t start = json.find(key);
        if (start == std::string::npos) {
            return std::string();
        }
        const std::size_t end = json.find('"', start + key.size());
        return json.substr(start + key.size(), end - start - key.size());
    }

    NatsOptions optionsFor(std::initializer_list<std::size_t> indexes) const {
        NatsOptions options = busport_test::optionsFor(*nodes[*indexes.begin()]);
        options.servers.clear();
        for (const std::size_t index : indexes) {
            options.servers.push_back(nodes[index]->url());
        }
        return options;
    }

    std::unique_ptr<ChildProcess> startPeer(const std::string& role, std::size_t node, const std::string& topic) {
        std::vector<std::string> arguments = {role, nodes[node]->url()};
        if (!topic.empty()) {
            arguments.push_back(topic);
        }
        std::unique_ptr<ChildProcess> peer(
            new ChildProcess(BUSPORT_NATS_PEER, arguments, nodes[node]->directory() + "/peer.log", true));
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << "the peer (" << role << ") did not start";
        return peer;
    }

    busport_test::ThreeNodeCluster cluster;
    std::vector<std::unique_ptr<NatsServer>>& nodes = cluster.nodes;
};

TEST_F(NatsClusterTest, ASinkOnOneNodeGetsWhatAProcessOnAnotherPublishes) {
    NatsDispatcher onA(optionsFor({0}));
    CollectingSink sink(onA, {"app://across"});
    ASSERT_TRUE(routedTo(*nodes[2], busport::detail::subjectForTopic("app://across")));
    // The peer publishes numbered events every 5 ms from node C.
    const auto publisher = startPeer("publish", 2, "app://across");
    ASSERT_TRUE(sink.waitForCount(20));
    publisher->stop();
    // Once the subscription is known on C, nothing is lost or doubled.
    const auto received = sink.received();
    const std::int32_t first = received.front()->getProperties().intProperty;
    for (std::size_t i = 0; i < received.size(); ++i) {
        EXPECT_EQ(received[i]->getProperties().intProperty, first + static_cast<std::int32_t>(i));
    }
}

TEST_F(NatsClusterTest, ARequestIsAnsweredAcrossNodes) {
    NatsDispatcher onA(optionsFor({0}));
    const ScopedDispatcher installed(&onA);
    const auto responder = startPeer("respond", 2, "service://across");
    ASSERT_TRUE(routedTo(*nodes[0], busport::detail::subjectForTopic("service://across")));
    ASSERT_TRUE(routedTo(*nodes[2], "busport.r."));  // A's reply inbox is known on C
    for (int i = 0; i < 5; ++i) {
        const UUId identity;
        const MessagePtr reply = DispatcherHelper::sendAndWait("service://across", "Request",
                                                               boost::shared_ptr<ISerializable>(), 10, identity);
        ASSERT_TRUE(reply) << "request " << i;
        EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
    }
}

TEST_F(NatsClusterTest, AnAgentShutdownFromAProcessOnAnotherNodeReleasesAWaitingClient) {
    NatsDispatcher onA(optionsFor({0}));
    const ScopedDispatcher installed(&onA);
    ASSERT_TRUE(routedTo(*nodes[2], busport::detail::subjectForTopic(RequestTopics::AGENT_EVENT_TOPIC)));
    std::atomic<bool> released{false};
    MessagePtr reply = makeMessage("untouched", "Untouched");
    std::thread waiter([&] {
        reply = DispatcherHelper::sendAndWait("service://nobody", "Ask", boost::shared_ptr<ISerializable>(),
                                              MessageHandler::NO_TIMEOUT, UUId());
        released.store(true);
    });
    // The peer on C announces the shutdown every 10 ms until it is stopped.
    const auto agent = startPeer("shutdown", 2, "");
    EXPECT_TRUE(until([&] { return released.load(); }));
    if (!released.load()) {
        // Without a release the waiter would never return: end the test.
        onA.publish(makeMessage(RequestTopics::AGENT_EVENT_TOPIC, RequestTopics::AGENT_SHUTDOWN));
    }
    waiter.join();
    EXPECT_FALSE(reply);
}

TEST_F(NatsClusterTest, WhenTheRequestersNodeDiesItsRequestIsAnsweredThroughAnother) {
    // The requester may connect to A or B; the service is on C.
    NatsDispatcher requester(optionsFor({0, 1}));
    NatsDispatcher service(optionsFor({2}));
    const ScopedDispatcher installed(&requester);
    busport_test::HeldService held(service, "service://held", "Answer");
    ASSERT_TRUE(routedTo(*nodes[0], busport::detail::subjectForTopic("service://held")));
    ASSERT_TRUE(routedTo(*nodes[1], busport::detail::subjectForTopic("service://held")));
    const UUId identity;
    MessagePtr reply;
    std::thread waiter([&] {
        reply =
            DispatcherHelper::sendAndWait("service://held", "Ask", boost::shared_ptr<ISerializable>(), 60, identity);
    });
    held.requestArrived.wait();

    const std::string before = requester.connectedUrl();
    const std::size_t dying = before == nodes[0]->url() ? 0 : 1;
    ASSERT_EQ(before, nodes[dying]->url());
    nodes[dying]->kill();
    // The client knows every node (the cluster tells it of C too) and takes
    // any of those left.
    std::string after;
    ASSERT_TRUE(until([&] {
        after = requester.connectedUrl();
        return !after.empty() && after != before;
    }));
    if (after == nodes[2]->url()) {
        // On C itself: once a probe from the requester reaches the service,
        // C has the requester's reply inbox (sent before the probe).
        CollectingSink probes(service, {"app://probe"});
        ASSERT_TRUE(until([&] {
            requester.publish(makeMessage("app://probe", "Probe"));
            return probes.waitForCount(1, std::chrono::milliseconds(5));
        }));
    } else {
        // On the other node: C learns the reply inbox anew, on its route to it.
        ASSERT_EQ(after, nodes[1 - dying]->url());
        ASSERT_TRUE(until([&] { return routeCarries(*nodes[2], *nodes[1 - dying], "busport.r."); }));
    }
    held.mayAnswer.open();
    waiter.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Answer");
    EXPECT_EQ(reply->getProperties().suppliedId.getValue(), identity.getValue());
}

}  // namespace
