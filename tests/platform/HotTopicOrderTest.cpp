// A publish to a hot topic sees a prefix of the subscription order: if it
// reaches a sink, it reaches every sink whose subscribe returned before that
// sink's began. A hot topic's later subscribers sit in per-thread stripes
// that a publish copies one after another; here a publish is held after
// copying the stripe of one thread, which then subscribes a sink, and only
// after that subscribe returns does a thread with a later stripe subscribe
// another.
#include "busport/interfaces/MessageDispatcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"
#include "tests/support/SilentSink.h"
#include "tests/support/TaskThread.h"

namespace {

using busport::detail::HubPoint;
using busport_test::makeMessage;
using busport_test::SilentSink;
using busport_test::TaskThread;

const std::string kHot = "event://hot";
// Generous: CI may be a loaded machine.
constexpr std::chrono::seconds kBound(20);

// Counts its deliveries, which come from one publishing thread at a time.
class CountingSink : public IMessageSink {
public:
    CountingSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> /*message*/) override { ++deliveries; }
    std::atomic<int> deliveries{0};
};

// The hook: holds the publishing thread after it copied stripe
// `holdAfterStripe`, and tells when the subscribing thread finds its stripe
// locked. Hooks are plain functions, so the state is the file's.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id publisher;
    std::thread::id subscriber;
    std::uint32_t holdAfterStripe = 0;
    std::uint32_t stripesCopied = 0;
    bool held = false;
    bool released = false;
    bool subscriberWaits = false;
    bool subscribeReturned = false;
};
Script script;

void waitFor(std::unique_lock<std::mutex>& lock, bool (*done)(), const char* what) {
    if (!script.changed.wait_for(lock, kBound, done)) {
        std::fprintf(stderr, "HotTopicOrderTest: %s within %lld s\n", what, static_cast<long long>(kBound.count()));
        std::abort();
    }
}

void onHubPoint(HubPoint point, const IMessageSink* /*sink*/) {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(script.mutex);
    if (point == HubPoint::StripeCopied && me == script.publisher && script.stripesCopied++ == script.holdAfterStripe) {
        script.held = true;
        script.changed.notify_all();
        waitFor(
            lock, [] { return script.released; }, "the publisher was not released");
    } else if (point == HubPoint::StripeTaken && me == script.subscriber) {
        script.subscriberWaits = true;
        script.changed.notify_all();
    }
}

void releasePublisher() {
    const std::lock_guard<std::mutex> lock(script.mutex);
    script.released = true;
    script.changed.notify_all();
}

TEST(HotTopicOrderTest, APublishThatReachesALaterSubscriberReachesAnEarlierOne) {
    busport_test::SeamHub hub;
    // Enough subscribers to make the topic hot; the later ones join stripes.
    std::vector<std::unique_ptr<SilentSink>> before(64);
    for (std::unique_ptr<SilentSink>& sink : before) {
        sink = std::make_unique<SilentSink>();
        ASSERT_EQ(hub.subscribe(sink.get(), kHot), 0);
    }
    // Two threads with stripes of their own: the earlier subscriber joins
    // the one the publish copies first.
    TaskThread threads[2];
    std::uint32_t stripes[2] = {0, 0};
    std::thread::id ids[2];
    for (int t = 0; t < 2; ++t) {
        threads[t].run([&stripes, &ids, t] {
            stripes[t] = busport::detail::hubStripeOfThisThread();
            ids[t] = std::this_thread::get_id();
        });
    }
    ASSERT_NE(stripes[0], stripes[1]);
    const int first = stripes[0] < stripes[1] ? 0 : 1;
    TaskThread& earlier = threads[first];
    TaskThread& later = threads[1 - first];

    TaskThread publishing;
    {
        const std::lock_guard<std::mutex> lock(script.mutex);
        script.publisher = std::thread::id();
        script.subscriber = ids[first];
        script.holdAfterStripe = stripes[first];
        script.stripesCopied = 0;
        script.held = script.released = script.subscriberWaits = script.subscribeReturned = false;
    }
    publishing.run([] {
        const std::lock_guard<std::mutex> lock(script.mutex);
        script.publisher = std::this_thread::get_id();
    });
    const busport::detail::HubTestHook previous = busport::detail::setHubTestHook(&onHubPoint);
    publishing.start([&hub] { hub.publish(makeMessage(kHot, "Event")); });
    {
        std::unique_lock<std::mutex> lock(script.mutex);
        waitFor(
            lock, [] { return script.held; }, "the publisher did not reach the stripe");
    }

    // The earlier sink joins the stripe that the publish has just copied:
    // either the subscribe waits for the publish, or it returns at once.
    CountingSink earlierSink;
    CountingSink laterSink;
    earlier.start([&hub, &earlierSink] {
        EXPECT_EQ(hub.subscribe(&earlierSink, kHot), 0);
        const std::lock_guard<std::mutex> lock(script.mutex);
        script.subscribeReturned = true;
        script.changed.notify_all();
    });
    bool waits = false;
    {
        std::unique_lock<std::mutex> lock(script.mutex);
        waitFor(
            lock, [] { return script.subscriberWaits || script.subscribeReturned; },
            "the subscribe neither waited nor returned");
        waits = script.subscriberWaits;
    }
    // Only once the earlier subscribe has returned does the later one begin;
    // the publish goes on when it has to, or else after both.
    if (waits) {
        releasePublisher();
    }
    ASSERT_TRUE(earlier.finishesWithin(kBound));
    later.run([&hub, &laterSink] { EXPECT_EQ(hub.subscribe(&laterSink, kHot), 0); });
    releasePublisher();
    ASSERT_TRUE(publishing.finishesWithin(kBound));
    busport::detail::setHubTestHook(previous);

    EXPECT_FALSE(laterSink.deliveries == 1 && earlierSink.deliveries == 0)
        << "the publish reached the sink that subscribed later and missed the earlier one";
    // Both are subscribed now.
    const int earlierBefore = earlierSink.deliveries;
    const int laterBefore = laterSink.deliveries;
    hub.publish(makeMessage(kHot, "Event"));
    EXPECT_EQ(earlierSink.deliveries, earlierBefore + 1);
    EXPECT_EQ(laterSink.deliveries, laterBefore + 1);

    hub.unsubscribe(&earlierSink, "");
    hub.unsubscribe(&laterSink, "");
    for (const std::unique_ptr<SilentSink>& sink : before) {
        hub.unsubscribe(sink.get(), "");
    }
}

}  // namespace
