// A sink made where an unsubscribed one lived (the allocator reuses the
// address: a handler on the heap often, an adapter on the stack in a loop
// always) is a new sink to the hub. Publishers that copied a topic's
// subscribers before the old sink's final unsubscribe may still be counting
// themselves into deliveries to it; the hub's tests hold them there (see
// HubPause) and check that the new sink is neither refused nor handed the
// old sink's messages.
#include "busport/interfaces/MessageDispatcher.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "tests/support/Gate.h"
#include "tests/support/HubPause.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SeamHub.h"
#include "tests/support/SinkSlot.h"

namespace {

using busport_test::Gate;
using busport_test::HubPause;
using busport_test::HubPoint;
using busport_test::makeMessage;
using busport_test::SinkSlot;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A sink that records the target topic of everything delivered to it and
// runs an optional action inside the delivery. Its owner unsubscribes it;
// it makes no call on the process-wide dispatcher.
class TopicRecorder : public IMessageSink {
public:
    TopicRecorder() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            topics_.push_back(message->getTargetTopic());
        }
        if (onDelivery) {
            onDelivery();
        }
    }
    std::vector<std::string> topics() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return topics_;
    }

    std::function<void()> onDelivery;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> topics_;
};

const std::string kBusy = "recycle://busy";
const std::string kPrivate = "recycle://private";

class SinkAddressReuseTest : public ::testing::Test {
protected:
    // Starts a thread that publishes one message to `topic` under `name`.
    std::thread publishAs(const char* name, const std::string& topic) {
        return std::thread([this, name, topic] {
            HubPause::nameThisThread(name);
            hub_.publish(makeMessage(topic, "Event"));
        });
    }
    // Starts the owner's final unsubscribe of `sink` on a thread of its own.
    std::thread unsubscribeAs(const char* name, TopicRecorder* sink) {
        return std::thread([this, name, sink] {
            HubPause::nameThisThread(name);
            hub_.unsubscribe(sink, "");
        });
    }

    busport_test::SeamHub hub_;
    HubPause pause_;
    SinkSlot<TopicRecorder> slot_;
};

TEST_F(SinkAddressReuseTest, ANewSinkIsNotRefusedWhileAPublisherCountsItselfThroughTheOldOne) {
    TopicRecorder* old = slot_.make();
    ASSERT_EQ(hub_.subscribe(old, kBusy), 0);

    // The publisher has copied the busy topic's subscribers (the old sink).
    pause_.hold("publisher", HubPoint::BeforeCountingIn, old);
    std::thread publisher = publishAs("publisher", kBusy);
    pause_.waitUntilReached("publisher", HubPoint::BeforeCountingIn);

    // The owner's final unsubscribe finds nothing in flight; before it lets
    // go of the sink's record, the publisher counts itself in.
    pause_.hold("owner", HubPoint::UnsubscribeDrained);
    std::thread owner = unsubscribeAs("owner", old);
    pause_.waitUntilReached("owner", HubPoint::UnsubscribeDrained);
    pause_.hold("publisher", HubPoint::AfterCountingIn, old);
    pause_.release("publisher", HubPoint::BeforeCountingIn);
    pause_.waitUntilReached("publisher", HubPoint::AfterCountingIn);
    pause_.release("owner", HubPoint::UnsubscribeDrained);
    owner.join();

    // The owner destroys the old sink; a new one is made at its address.
    TopicRecorder* fresh = slot_.make();
    ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(old));
    EXPECT_EQ(hub_.subscribe(fresh, kPrivate), 0);

    pause_.release("publisher", HubPoint::AfterCountingIn);
    publisher.join();
    hub_.publish(makeMessage(kPrivate, "Event"));
    hub_.publish(makeMessage(kBusy, "Event"));
    EXPECT_THAT(fresh->topics(), ElementsAre(kPrivate));
    hub_.unsubscribe(fresh, "");
}

TEST_F(SinkAddressReuseTest, APublishersOldCopyOfATopicNeverReachesTheNewSink) {
    TopicRecorder* old = slot_.make();
    ASSERT_EQ(hub_.subscribe(old, kBusy), 0);

    // Two publishers hold copies of the busy topic's subscribers: one waits
    // for the end, the other passes through while the owner unsubscribes.
    pause_.hold("stale", HubPoint::BeforeCountingIn, old);
    std::thread stale = publishAs("stale", kBusy);
    pause_.waitUntilReached("stale", HubPoint::BeforeCountingIn);
    pause_.hold("passing", HubPoint::BeforeCountingIn, old);
    std::thread passing = publishAs("passing", kBusy);
    pause_.waitUntilReached("passing", HubPoint::BeforeCountingIn);

    pause_.hold("owner", HubPoint::UnsubscribeDrained);
    std::thread owner = unsubscribeAs("owner", old);
    pause_.waitUntilReached("owner", HubPoint::UnsubscribeDrained);
    pause_.hold("passing", HubPoint::AfterCountingIn, old);
    pause_.release("passing", HubPoint::BeforeCountingIn);
    pause_.waitUntilReached("passing", HubPoint::AfterCountingIn);
    pause_.release("owner", HubPoint::UnsubscribeDrained);
    owner.join();
    // The passing publisher has counted itself out, and not yet looked back
    // at the record.
    pause_.hold("passing", HubPoint::AfterCountingOut, old);
    pause_.release("passing", HubPoint::AfterCountingIn);
    pause_.waitUntilReached("passing", HubPoint::AfterCountingOut);

    TopicRecorder* fresh = slot_.make();
    ASSERT_EQ(static_cast<void*>(fresh), static_cast<void*>(old));
    EXPECT_EQ(hub_.subscribe(fresh, kPrivate), 0);

    // The stale publisher goes on with its copy, which lists the old sink.
    pause_.release("stale", HubPoint::BeforeCountingIn);
    stale.join();
    pause_.release("passing", HubPoint::AfterCountingOut);
    passing.join();

    EXPECT_THAT(fresh->topics(), IsEmpty()) << "the new sink received the old sink's topic";
    hub_.publish(makeMessage(kPrivate, "Event"));
    EXPECT_THAT(fresh->topics(), ElementsAre(kPrivate));
    hub_.unsubscribe(fresh, "");
}

TEST_F(SinkAddressReuseTest, AnOwnersUnsubscribeWaitsForDeliveriesOfTheSinksEarlierSubscription) {
    // The sink leaves every topic from inside one delivery and joins another
    // topic, while a delivery of its first subscription is still running on
    // another thread. Its owner's unsubscribe must wait for that one too.
    TopicRecorder sink;
    Gate inside;
    Gate finish;
    std::atomic<bool> slowDeliveryDone{false};
    std::atomic<int> resubscribed{-1};
    sink.onDelivery = [&] {
        if (!inside.isOpen()) {
            inside.open();
            finish.wait();
            slowDeliveryDone = true;
            return;
        }
        if (resubscribed.load() == -1) {
            hub_.unsubscribe(&sink, "");
            resubscribed = hub_.subscribe(&sink, "next");
        }
    };
    ASSERT_EQ(hub_.subscribe(&sink, "first"), 0);
    std::thread slow([this] { hub_.publish(makeMessage("first", "Event")); });
    inside.wait();
    hub_.publish(makeMessage("first", "Event"));
    EXPECT_EQ(resubscribed.load(), 0) << "a sink that left inside its own delivery could not join again";

    pause_.watch("owner", HubPoint::UnsubscribeWaits, &sink);
    std::atomic<bool> ownerReturned{false};
    std::thread owner([&] {
        HubPause::nameThisThread("owner");
        hub_.unsubscribe(&sink, "");
        EXPECT_TRUE(slowDeliveryDone.load()) << "the owner's unsubscribe returned while a delivery ran";
        ownerReturned = true;
    });
    pause_.waitUntilReached("owner", HubPoint::UnsubscribeWaits);
    EXPECT_FALSE(ownerReturned.load());
    finish.open();
    slow.join();
    owner.join();
    hub_.publish(makeMessage("next", "Event"));
    EXPECT_THAT(sink.topics(), ElementsAre("first", "first"));
}

}  // namespace
