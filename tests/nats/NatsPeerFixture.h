// A fixture for tests that talk to busport_nats_peer processes: a server the
// test starts, this process's NatsDispatcher on it, installed as the
// process-wide dispatcher, and startPeer, which starts a peer in one of its
// roles and returns once the peer says it is ready.
//
// Threads: the fixture's members belong to the test's thread; the peers are
// other processes.
#ifndef BUSPORT_TESTS_NATS_NATSPEERFIXTURE_H
#define BUSPORT_TESTS_NATS_NATSPEERFIXTURE_H

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/nats/NatsDispatcher.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/ChildProcess.h"

namespace busport_test {

class NatsPeerFixture : public ::testing::Test {
protected:
    // Starts a peer in `role` (with `topic` when given); it is connected and
    // subscribed when this returns. Its log is kept in the server's folder.
    std::unique_ptr<ChildProcess> startPeer(const std::string& role, const std::string& topic = "") {
        std::vector<std::string> arguments = {role, server.url()};
        if (!topic.empty()) {
            arguments.push_back(topic);
        }
        std::unique_ptr<ChildProcess> peer(
            new ChildProcess(BUSPORT_NATS_PEER, arguments, server.directory() + "/peer-" + role + ".log", true));
        EXPECT_TRUE(peer->waitForLine("ready", kPatience)) << "the peer (" << role << ") did not start";
        return peer;
    }

    NatsServer server;
    NatsDispatcher dispatcher{optionsFor(server)};
    ScopedDispatcher installed{&dispatcher};
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_NATS_NATSPEERFIXTURE_H
