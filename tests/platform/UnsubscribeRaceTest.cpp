// The hub's unsubscribe guarantee where unsubscribes overlap each other and
// the deliveries they wait for: a second unsubscribe waits as the first does,
// a delivery being waited for cannot subscribe its sink again, and sinks that
// unsubscribe themselves inside nested deliveries on two threads do not wait
// for each other.
#include "busport/interfaces/MessageDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"

namespace {

using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::makeMessage;
using std::chrono::seconds;

// Generous: CI may be a loaded machine.
constexpr seconds kPromptly(10);

// A sink whose deliveries run `onDelivery` and count themselves. It makes no
// call on the process-wide dispatcher.
class ScriptedSink : public IMessageSink {
public:
    ScriptedSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override {
        inside = true;
        ++deliveries;
        if (onDelivery) {
            onDelivery();
        }
        inside = false;
    }

    std::function<void()> onDelivery;
    std::atomic<bool> inside{false};
    std::atomic<int> deliveries{0};
};

// Waits for `done` within kPromptly; a hang ends the test process, so that a
// deadlock is reported instead of blocking the suite.
void expectFinishes(std::future<void>& done, const char* what) {
    if (done.wait_for(kPromptly) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not finish: deadlock";
        std::abort();
    }
    done.get();
}

TEST(UnsubscribeRaceTest, ASecondUnsubscribeWaitsForTheDeliveryInFlightAsTheFirstDoes) {
    busport_test::SeamHub hub;
    ScriptedSink sink;
    Gate entered;
    Gate release;
    sink.onDelivery = [&] {
        entered.open();
        release.wait();
    };
    ASSERT_EQ(hub.subscribe(&sink, "t"), 0);
    std::thread publisher([&] { hub.publish(makeMessage("t", "x")); });
    entered.wait();

    std::atomic<bool> firstReturned{false};
    std::atomic<bool> secondReturned{false};
    HubPause pause;
    pause.watch("first", HubPoint::UnsubscribeWaits, &sink);
    pause.watch("second", HubPoint::UnsubscribeWaits, &sink);
    std::thread first([&] {
        HubPause::nameThisThread("first");
        hub.unsubscribe(&sink, "");
        firstReturned = true;
    });
    pause.waitUntilReached("first", HubPoint::UnsubscribeWaits);  // the first took the sink out
    std::thread second([&] {
        HubPause::nameThisThread("second");
        hub.unsubscribe(&sink, "");
        // Had it returned at once, the delivery would still be inside.
        EXPECT_FALSE(sink.inside.load());
        secondReturned = true;
    });
    pause.waitUntilReached("second", HubPoint::UnsubscribeWaits);
    EXPECT_FALSE(firstReturned.load());
    EXPECT_FALSE(secondReturned.load());

    release.open();
    publisher.join();
    first.join();
    second.join();
    EXPECT_TRUE(firstReturned.load());
    EXPECT_TRUE(secondReturned.load());
    hub.publish(makeMessage("t", "x"));
    EXPECT_EQ(sink.deliveries.load(), 1);
}

// Whether the delivery unsubscribes its own sink before it subscribes it
// again: that does not wait, but it does not lift the refusal either.
class SubscribeWhileOwnerWaitsTest : public ::testing::TestWithParam<bool> {};

TEST_P(SubscribeWhileOwnerWaitsTest, ADeliveryThatAnUnsubscribeWaitsForCannotSubscribeItsSinkAgain) {
    const bool unsubscribesItselfFirst = GetParam();
    busport_test::SeamHub hub;
    ScriptedSink sink;
    Gate entered;
    Gate release;
    std::atomic<int> resubscribed{-1};
    sink.onDelivery = [&] {
        entered.open();
        release.wait();
        // The owner is unsubscribing the sink, about to destroy it.
        if (unsubscribesItselfFirst) {
            hub.unsubscribe(&sink, "");
        }
        resubscribed = hub.subscribe(&sink, "other");
    };
    ASSERT_EQ(hub.subscribe(&sink, "t"), 0);
    std::thread publisher([&] { hub.publish(makeMessage("t", "x")); });
    entered.wait();

    HubPause pause;
    pause.watch("owner", HubPoint::UnsubscribeWaits, &sink);
    std::thread owner([&] {
        HubPause::nameThisThread("owner");
        hub.unsubscribe(&sink, "");
    });
    pause.waitUntilReached("owner", HubPoint::UnsubscribeWaits);  // the owner took the sink out
    release.open();
    publisher.join();
    owner.join();

    EXPECT_NE(resubscribed.load(), 0);
    // Nothing reaches the sink once the owner's unsubscribe has returned.
    hub.publish(makeMessage("t", "x"));
    hub.publish(makeMessage("other", "x"));
    EXPECT_EQ(sink.deliveries.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(UnsubscribeRaceTest, SubscribeWhileOwnerWaitsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AfterUnsubscribingItself" : "Directly";
                         });

TEST(UnsubscribeRaceTest, ASinkThatUnsubscribedItselfInADeliveryMaySubscribeAgainInIt) {
    MessageDispatcher hub;
    ScriptedSink sink;
    int resubscribed = -1;
    sink.onDelivery = [&] {
        if (sink.deliveries.load() == 1) {
            hub.unsubscribe(&sink, "");
            resubscribed = hub.subscribe(&sink, "next");
        }
    };
    ASSERT_EQ(hub.subscribe(&sink, "t"), 0);
    hub.publish(makeMessage("t", "x"));
    EXPECT_EQ(resubscribed, 0);

    hub.publish(makeMessage("t", "x"));     // left
    hub.publish(makeMessage("next", "x"));  // joined
    EXPECT_EQ(sink.deliveries.load(), 2);
    hub.unsubscribe(&sink, "");
}

TEST(UnsubscribeRaceTest, SinksUnsubscribingThemselvesInCrossedNestedDeliveriesDoNotWaitForEachOther) {
    // Thread 1 delivers to A, which publishes to B inside it; thread 2
    // delivers to B, which publishes to A inside it. Each inner delivery
    // unsubscribes its own sink while the other thread's outer delivery to
    // that sink is in flight.
    MessageDispatcher hub;
    ScriptedSink a;
    ScriptedSink b;
    Gate aEntered;
    Gate bEntered;
    thread_local bool nested = false;
    const auto crossOver = [&hub](Gate& mine, Gate& theirs, ScriptedSink& self, const char* otherTopic) {
        if (nested) {
            hub.unsubscribe(&self, "");
            return;
        }
        mine.open();
        theirs.wait();
        nested = true;
        hub.publish(makeMessage(otherTopic, "x"));
        nested = false;
    };
    a.onDelivery = [&] { crossOver(aEntered, bEntered, a, "b"); };
    b.onDelivery = [&] { crossOver(bEntered, aEntered, b, "a"); };
    ASSERT_EQ(hub.subscribe(&a, "a"), 0);
    ASSERT_EQ(hub.subscribe(&b, "b"), 0);

    std::future<void> first = std::async(std::launch::async, [&] { hub.publish(makeMessage("a", "x")); });
    std::future<void> second = std::async(std::launch::async, [&] { hub.publish(makeMessage("b", "x")); });
    expectFinishes(first, "the delivery to A");
    expectFinishes(second, "the delivery to B");

    // Both left; an unsubscribe from outside finds nothing in flight.
    hub.unsubscribe(&a, "");
    hub.unsubscribe(&b, "");
    hub.publish(makeMessage("a", "x"));
    hub.publish(makeMessage("b", "x"));
    EXPECT_EQ(a.deliveries.load(), 2);
    EXPECT_EQ(b.deliveries.load(), 2);
}

TEST(UnsubscribeRaceTest, ASinkLeavingInsideItsOwnDeliveryHoldsOffNoSubscribeFromOutside) {
    // Leaving from inside a delivery waits for nothing, so nothing is held
    // off meanwhile: a subscribe from another thread at that moment joins.
    busport_test::SeamHub hub;
    ScriptedSink sink;
    sink.onDelivery = [&] { hub.unsubscribe(&sink, ""); };
    ASSERT_EQ(hub.subscribe(&sink, "t"), 0);
    HubPause pause;
    pause.hold("deliverer", HubPoint::UnsubscribeWaits, &sink);
    std::thread deliverer([&] {
        HubPause::nameThisThread("deliverer");
        hub.publish(makeMessage("t", "x"));
    });
    pause.waitUntilReached("deliverer", HubPoint::UnsubscribeWaits);
    EXPECT_EQ(hub.subscribe(&sink, "u"), 0);
    pause.release("deliverer", HubPoint::UnsubscribeWaits);
    deliverer.join();

    hub.publish(makeMessage("u", "x"));
    EXPECT_EQ(sink.deliveries.load(), 2);
    hub.unsubscribe(&sink, "");
}

}  // namespace
