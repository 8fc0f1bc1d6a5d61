// Sinks made over and over at the same address while publishers deliver to
// their predecessors. Every other sink of a slot joins the busy topic; the
// ones in between join only their private topic. A subscribe refused, or a
// busy message reaching a sink that never joined the busy topic, is a fault.
// The publishers linger a few microseconds at each point where they count
// themselves into and out of a delivery, and the sinks' owners where their
// unsubscribe has waited out the deliveries in flight: that widens the
// windows in which a publisher holds a copy of a topic's subscribers while
// the sink it lists goes away and a new one takes its place.
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "platform/dispatcher/HubTestHooks.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"
#include "tests/support/SinkSlot.h"

namespace {

using busport::detail::HubPoint;
using busport_test::makeMessage;
using busport_test::scaledIterations;
using busport_test::SinkSlot;

const std::string kBusy = "recycle://busy";

// Counts deliveries of the busy topic to a sink that did not join it.
class RecycledSink : public IMessageSink {
public:
    RecycledSink(bool joinsBusy, std::atomic<int>& strays) : joinsBusy_(joinsBusy), strays_(strays) {
        unsubscribeOnDestroy = false;
    }
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        if (!joinsBusy_ && message->getTargetTopic() == kBusy) {
            ++strays_;
        }
    }

private:
    const bool joinsBusy_;
    std::atomic<int>& strays_;
};

enum class Role { None, Publisher, Owner };
thread_local Role role = Role::None;

void spinFor(std::chrono::nanoseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

void linger(HubPoint point, const IMessageSink* /*sink*/) {
    const bool publishing = point == HubPoint::BeforeCountingIn || point == HubPoint::AfterCountingIn ||
                            point == HubPoint::AfterCountingOut;
    if (role != (publishing ? Role::Publisher : Role::Owner) || point == HubPoint::UnsubscribeWaits) {
        return;
    }
    spinFor(std::chrono::microseconds(10));
}

struct ReuseOutcome {
    int refused = 0;
    int strays = 0;
    long busyDeliveries = 0;
};

// `recyclers` threads each make `sinksPerSlot` sinks in one slot while
// `publishers` threads publish to the busy topic until they are done.
ReuseOutcome recycleSinksUnderPublishers(int recyclers, int publishers, int sinksPerSlot) {
    busport_test::SeamHub hub;
    std::atomic<int> refused{0};
    std::atomic<int> strays{0};
    std::atomic<long> published{0};
    std::atomic<int> recycling{recyclers};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    const busport::detail::HubTestHook previous = busport::detail::setHubTestHook(&linger);
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
        threads.emplace_back([&] {
            role = Role::Publisher;
            const boost::shared_ptr<LocalMessage> busy = makeMessage(kBusy, "Event");
            while (recycling.load() > 0 && std::chrono::steady_clock::now() < deadline) {
                hub.publish(busy);
                ++published;
            }
        });
    }
    for (int r = 0; r < recyclers; ++r) {
        threads.emplace_back([&, r] {
            role = Role::Owner;
            SinkSlot<RecycledSink> slot;
            const std::string own = "recycle://private/" + std::to_string(r);
            // A sink subscribes, and leaves, at varying moments after its
            // predecessor left, so that both land inside the publishers'
            // windows now and then.
            std::minstd_rand pace(static_cast<unsigned>(r + 1));
            std::uniform_int_distribution<int> dwell(0, 20000);
            for (int i = 0; i < sinksPerSlot && std::chrono::steady_clock::now() < deadline; ++i) {
                const bool joinsBusy = i % 2 == 0;
                RecycledSink* sink = slot.make(joinsBusy, strays);
                spinFor(std::chrono::nanoseconds(dwell(pace)));
                if (joinsBusy && hub.subscribe(sink, kBusy) != 0) {
                    ++refused;
                }
                if (hub.subscribe(sink, own) != 0) {
                    ++refused;
                }
                spinFor(std::chrono::nanoseconds(dwell(pace)));
                hub.unsubscribe(sink, "");
            }
            --recycling;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    busport::detail::setHubTestHook(previous);
    ReuseOutcome outcome;
    outcome.refused = refused.load();
    outcome.strays = strays.load();
    outcome.busyDeliveries = published.load();
    return outcome;
}

TEST(SinkAddressReuseStressTest, ANewSinkAtAReusedAddressIsNeitherRefusedNorHandedItsPredecessorsTopics) {
    const ReuseOutcome outcome = recycleSinksUnderPublishers(4, 4, scaledIterations(1000));
    EXPECT_EQ(outcome.refused, 0) << "subscriptions refused for a new sink";
    EXPECT_EQ(outcome.strays, 0) << "busy messages delivered to sinks that never joined the busy topic";
    EXPECT_GT(outcome.busyDeliveries, 0);
}

}  // namespace
