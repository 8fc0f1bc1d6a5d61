// Installing a NatsDispatcher and destroying it: a dispatcher destroyed
// while it is the process-wide instance puts back the one it replaced, so
// the components that go on working in the process keep a live dispatcher.
#include <memory>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/nats/NatsDispatcher.h"
#include "busport/request/DispatcherHelper.h"
#include "tests/nats/NatsTestSupport.h"

namespace {

using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedDispatcher;

// One callback and one request through whatever dispatcher is installed:
// both reach a responder in this process.
void expectAdaptersAndRequestsWork() {
    DispatcherBusport responder;
    int seen = 0;
    responder.registerCallback(
        [&](MessagePtr request) {
            ++seen;
            if (!request->getReplyTopic().empty()) {
                responder.send(makeMessage(request->getReplyTopic(), "Answer"));
            }
        },
        MessageAddress("service://install-test", "Ask"));
    DispatcherBusport sender;
    sender.send(makeMessage("service://install-test", "Ask"));
    EXPECT_EQ(seen, 1);
    const MessagePtr reply = DispatcherHelper::sendAndWait("service://install-test", "Ask", nullptr, 5, UUId());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->getMessageType(), "Answer");
    EXPECT_EQ(seen, 2);
}

class NatsInstallTest : public ::testing::Test {
protected:
    NatsServer server;
    // Another dispatcher installed before the NATS one, which must come back.
    MessageDispatcher before;
    ScopedDispatcher installedBefore{&before};
};

TEST_F(NatsInstallTest, DestroyedAfterInstallItPutsBackTheDispatcherItReplaced) {
    {
        NatsDispatcher nats(optionsFor(server));
        nats.install();
        EXPECT_EQ(MessageDispatcher::getInstance(), &nats);
        nats.install();  // again: still remembers `before`, not itself
        expectAdaptersAndRequestsWork();
    }
    EXPECT_EQ(MessageDispatcher::getInstance(), &before);
    expectAdaptersAndRequestsWork();
}

TEST_F(NatsInstallTest, DestroyedWhileInstalledBySetInstanceItLeavesTheBuiltInHub) {
    MessageDispatcher::setInstance(nullptr);
    MessageDispatcher* const builtIn = MessageDispatcher::getInstance();
    MessageDispatcher::setInstance(&before);
    {
        NatsDispatcher nats(optionsFor(server));
        MessageDispatcher::setInstance(&nats);  // and never restored by hand
        expectAdaptersAndRequestsWork();
    }
    // Not `before`: only install() says what was replaced. The hub always
    // exists, so every later call has a live dispatcher.
    EXPECT_EQ(MessageDispatcher::getInstance(), builtIn);
    expectAdaptersAndRequestsWork();
}

TEST_F(NatsInstallTest, DestroyedWhileAnotherIsInstalledItLeavesThatOneAlone) {
    MessageDispatcher later;
    {
        NatsDispatcher nats(optionsFor(server));
        nats.install();
        MessageDispatcher::setInstance(&later);
    }
    EXPECT_EQ(MessageDispatcher::getInstance(), &later);
    { NatsDispatcher neverInstalled(optionsFor(server)); }
    EXPECT_EQ(MessageDispatcher::getInstance(), &later);
}

}  // namespace
