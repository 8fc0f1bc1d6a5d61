// A callback that destroys another adapter. The destructor waits for the
// destroyed adapter's deliveries on other threads wherever it runs, so this
// works as long as those deliveries do not, at the same time, destroy the
// adapter whose callback is running (which would make two destructors wait
// for each other).
#include <atomic>
#include <memory>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/ScopedDispatcher.h"
#include "tests/support/SeamHub.h"

namespace {

using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::makeMessage;
using busport_test::ScopedDispatcher;
using MessagePtr = boost::shared_ptr<LocalMessage>;

class DestructionFromCallbacksTest : public ::testing::Test {
protected:
    busport_test::SeamHub hub_;
    ScopedDispatcher installed_{&hub_};
};

TEST_F(DestructionFromCallbacksTest, ACallbackDestroysAnAdapterThatNothingDeliversTo) {
    DispatcherBusport a;
    auto b = std::make_unique<DispatcherBusport>();
    std::atomic<int> bCalls{0};
    b->registerCallback([&](MessagePtr) { ++bCalls; }, MessageAddress("app://b", "Event"));
    a.registerCallback([&](MessagePtr) { b.reset(); }, MessageAddress("app://a", "Event"));

    a.send(makeMessage("app://a", "Event"));

    EXPECT_EQ(b, nullptr);
    a.send(makeMessage("app://b", "Event"));
    EXPECT_EQ(bCalls.load(), 0);
}

TEST_F(DestructionFromCallbacksTest, ACallbackDestroyingAnAdapterWaitsForItsDeliveryOnAnotherThread) {
    // Thread 2 is inside a callback of B (which leaves A alone) when thread 1,
    // inside a callback of A, destroys B: the destructor returns only after
    // B's callback has.
    DispatcherBusport a;
    auto* b = new DispatcherBusport;
    Gate bInside;
    Gate bFinish;
    std::atomic<bool> bCallbackDone{false};
    std::atomic<bool> bDestroyed{false};
    std::atomic<bool> doneBeforeDestroyed{false};
    b->registerCallback(
        [&](MessagePtr) {
            bInside.open();
            bFinish.wait();
            bCallbackDone = true;
        },
        MessageAddress("app://b", "Event"));
    a.registerCallback(
        [&](MessagePtr) {
            delete b;
            doneBeforeDestroyed = bCallbackDone.load();
            bDestroyed = true;
        },
        MessageAddress("app://a", "Event"));

    HubPause pause;
    std::thread second([&] { a.send(makeMessage("app://b", "Event")); });
    bInside.wait();
    pause.watch("first", HubPoint::UnsubscribeWaits, static_cast<IMessageSink*>(b));
    std::thread first([&] {
        HubPause::nameThisThread("first");
        a.send(makeMessage("app://a", "Event"));
    });
    pause.waitUntilReached("first", HubPoint::UnsubscribeWaits);
    EXPECT_FALSE(bDestroyed.load()) << "B was destroyed while its callback ran";
    bFinish.open();
    second.join();
    first.join();

    EXPECT_TRUE(bDestroyed.load());
    EXPECT_TRUE(doneBeforeDestroyed.load());
}

}  // namespace
