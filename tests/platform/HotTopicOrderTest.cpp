// A publish to a hot topic sees a prefix of the subscription order: if it
// reaches a sink, it reaches every sink whose subscribe returned before that
// sink's began. A hot topic's later subscribers sit in per-thread stripes
// that a publish copies one after another, those already joined in index
// order. Here a publish is held after copying the lowest joined stripe; a
// thread whose stripe lies between it and a higher joined one, and was never
// joined, subscribes a sink, and only after that subscribe returns does the
// thread of the higher stripe subscribe another. The publish then copies the
// higher stripe, with the later sink in it: it must not miss the stripe that
// was joined for the first time while it was held.
#include "busport/interfaces/MessageDispatcher.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

// The hook: holds the publishing thread after it copied its first stripe,
// and tells when the subscribing thread finds its stripe
// locked. Hooks are plain functions, so the state is the file's.
struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread::id publisher;
    std::thread::id subscriber;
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
    if (point == HubPoint::StripeCopied && me == script.publisher && script.stripesCopied++ == 0) {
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
    // Three threads with stripes of their own, ordered by stripe: the first
    // and the last join before the publish, the middle one only while it is
    // held after copying the first.
    constexpr int kThreads = 3;
    TaskThread threads[kThreads];
    std::uint32_t stripes[kThreads] = {};
    std::thread::id ids[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        threads[t].run([&stripes, &ids, t] {
            stripes[t] = busport::detail::hubStripeOfThisThread();
            ids[t] = std::this_thread::get_id();
        });
    }
    int order[kThreads] = {0, 1, 2};
    std::sort(std::begin(order), std::end(order), [&stripes](int a, int b) { return stripes[a] < stripes[b]; });
    ASSERT_LT(stripes[order[0]], stripes[order[1]]);
    ASSERT_LT(stripes[order[1]], stripes[order[2]]);
    TaskThread& lowest = threads[order[0]];
    TaskThread& earlier = threads[order[1]];
    TaskThread& later = threads[order[2]];
    SilentSink inLowest;
    SilentSink inHighest;
    lowest.run([&hub, &inLowest] { EXPECT_EQ(hub.subscribe(&inLowest, kHot), 0); });
    later.run([&hub, &inHighest] { EXPECT_EQ(hub.subscribe(&inHighest, kHot), 0); });

    TaskThread publishing;
    {
        const std::lock_guard<std::mutex> lock(script.mutex);
        script.publisher = std::thread::id();
        script.subscriber = ids[order[1]];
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

    // The earlier sink joins a stripe that nobody had joined when the
    // publish began: were that stripe locked, the subscribe would wait for
    // the publish; otherwise it returns at once.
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
    hub.unsubscribe(&inLowest, "");
    hub.unsubscribe(&inHighest, "");
    for (const std::unique_ptr<SilentSink>& sink : before) {
        hub.unsubscribe(sink.get(), "");
    }
}

}  // namespace
