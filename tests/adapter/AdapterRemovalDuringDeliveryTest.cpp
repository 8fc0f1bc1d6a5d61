// Removing callbacks from inside a callback, while the hub delivers to the
// adapter: unregisterCallbacks, clearRegistrations and assignment reach the
// adapter's table in the middle of its delivery. Removed callbacks are not
// called later in that delivery and are gone when it ends, while the
// adapter's subscriptions stay as they were. The table's own cases are in
// tests/registry/TableRemovalDuringDeliveryTest.cpp.
#include "busport/adapter/DispatcherBusport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "busport/interfaces/MessageDispatcher.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/RecordingDispatcher.h"
#include "tests/support/ScopedDispatcher.h"

namespace {

using busport_test::makeMessage;
using busport_test::RecordingDispatcher;
using busport_test::ScopedDispatcher;
using Calls = busport_test::CallRecorder::Calls;

const MessageAddress kX("event://x", "Tick");
const MessageAddress kXSplit("event://xTi", "ck");  // equivalent to kX
const MessageAddress kY("event://y", "Tock");

class AdapterRemovalDuringDeliveryTest : public ::testing::Test, protected busport_test::CallRecorder {
protected:
    // The callbacks one publication of `address` through the hub ran, in order.
    Calls publish(const MessageAddress& address) {
        calls.clear();
        EXPECT_EQ(hub.MessageDispatcher::publish(makeMessage(address.getTopic(), address.getMsgType())), 0);
        return calls;
    }

    RecordingDispatcher hub;
    ScopedDispatcher installed{&hub};
    DispatcherBusport adapter;
};

TEST_F(AdapterRemovalDuringDeliveryTest, UnregisterCallbacksFromCallback) {
    adapter.registerCallback(callback("A"), kX);
    adapter.registerCallback(callback("B", [&] { adapter.unregisterCallbacks(kXSplit); }), kX);
    adapter.registerCallback(callback("C"), kX);
    adapter.registerCallback(callback("D"), kY);

    EXPECT_EQ(publish(kX), (Calls{"A", "B"}));
    EXPECT_EQ(publish(kX), Calls{});
    EXPECT_EQ(publish(kY), Calls{"D"});
}

TEST_F(AdapterRemovalDuringDeliveryTest, ClearRegistrationsFromCallback) {
    adapter.registerCallback(callback("A", [&] { adapter.clearRegistrations(); }), kX);
    adapter.registerCallback(callback("B"), kX);
    adapter.registerCallback(callback("D"), kY);

    EXPECT_EQ(publish(kX), Calls{"A"});
    EXPECT_EQ(publish(kX), Calls{});
    EXPECT_EQ(publish(kY), Calls{});
}

TEST_F(AdapterRemovalDuringDeliveryTest, AssignmentToTheAdapterFromCallback) {
    DispatcherBusport source;
    source.registerCallback(callback("E"), kY);
    adapter.registerCallback(callback("A", [&] { adapter = source; }), kX);
    adapter.registerCallback(callback("B"), kX);
    adapter.registerCallback(callback("D"), kY);

    EXPECT_EQ(publish(kX), Calls{"A"});
    EXPECT_EQ(publish(kX), Calls{});
    // The adapter keeps its own subscription to kY's topic and now runs the
    // source's callback there; the source runs its own as well.
    EXPECT_EQ(publish(kY), (Calls{"E", "E"}));
}

}  // namespace
