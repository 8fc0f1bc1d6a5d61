// Sinks made over and over at the same addresses while publishers deliver to
// them and to their predecessors; some sinks leave and join again inside
// their own deliveries, some of those deliveries publish further or throw.
// The publishers and owners linger now and then at the hub's test points, to
// widen the windows between copying a topic's subscribers and delivering.
// Faults counted: a delivery to a sink after its owner's unsubscribe
// returned, or still running when it returned; a delivery of a topic the sink
// never joined; a subscribe by the owner refused; a message the owner
// publishes after subscribing that does not reach a sink that stays joined.
#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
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
#include "tests/support/SilentSink.h"
#include "tests/support/SinkSlot.h"

namespace {

using busport::detail::HubPoint;
using busport_test::makeMessage;
using busport_test::scaledIterations;
using busport_test::SilentSink;
using busport_test::SinkSlot;
using Deadline = std::chrono::steady_clock::time_point;

constexpr unsigned kSharedTopics = 4;

std::string sharedTopic(unsigned index) { return "generation://shared/" + std::to_string(index); }

struct Thrown {};

struct Faults {
    std::atomic<long> afterUnsubscribe{0};
    std::atomic<long> runningAtReturn{0};
    std::atomic<long> strays{0};
    std::atomic<long> refused{0};
    std::atomic<long> missed{0};
    std::atomic<long> deliveries{0};
};

thread_local std::minstd_rand* threadRandom = nullptr;
thread_local int nesting = 0;

// One sink of a slot. `closedGeneration` is the slot's last generation whose
// owner's unsubscribe has returned; it outlives the sinks.
class GenerationSink : public IMessageSink {
public:
    GenerationSink(MessageDispatcher& hub, Faults& faults, const std::atomic<long>& closedGeneration, long generation,
                   unsigned joined, bool rejoins, std::string own)
        : hub_(hub),
          faults_(faults),
          closedGeneration_(closedGeneration),
          generation_(generation),
          joined_(joined),
          rejoins_(rejoins),
          own_(std::move(own)) {
        unsubscribeOnDestroy = false;
    }

    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        ++inside_;
        ++faults_.deliveries;
        if (closedGeneration_.load() >= generation_) {
            ++faults_.afterUnsubscribe;
        }
        const std::string& topic = message->getTargetTopic();
        if (topic == own_) {
            ++ownSeen;
        } else if (!joinedShared(topic)) {
            ++faults_.strays;
        }
        const unsigned roll = static_cast<unsigned>((*threadRandom)() % 100);
        if (rejoins_ && roll < 20) {
            hub_.unsubscribe(this, "");
            // Refused while the owner unsubscribes the sink, which is fine.
            for (unsigned i = 0; i < kSharedTopics; ++i) {
                if (((joined_ >> i) & 1U) != 0) {
                    hub_.subscribe(this, sharedTopic(i));
                }
            }
            hub_.subscribe(this, own_);
        } else if (roll < 30 && nesting < 2) {
            ++nesting;
            try {
                hub_.publish(makeMessage(sharedTopic(static_cast<unsigned>((*threadRandom)() % kSharedTopics)), "x"));
            } catch (const Thrown&) {
            }
            --nesting;
        }
        --inside_;
        if (rejoins_ && roll >= 95) {
            throw Thrown{};
        }
    }

    bool deliveryRunning() const { return inside_.load() != 0; }
    std::atomic<long> ownSeen{0};

private:
    bool joinedShared(const std::string& topic) const {
        for (unsigned i = 0; i < kSharedTopics; ++i) {
            if (((joined_ >> i) & 1U) != 0 && topic == sharedTopic(i)) {
                return true;
            }
        }
        return false;
    }

    MessageDispatcher& hub_;
    Faults& faults_;
    const std::atomic<long>& closedGeneration_;
    const long generation_;
    const unsigned joined_;
    const bool rejoins_;
    const std::string own_;
    std::atomic<int> inside_{0};
};

void lingerSometimes(HubPoint /*point*/, const IMessageSink* /*sink*/) {
    if (threadRandom == nullptr || (*threadRandom)() % 4 != 0) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((*threadRandom)() % 20000);
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
}

// A publishing thread: messages to the shared topics, at random, for as long
// as any owner is at work.
void publishToSharedTopics(MessageDispatcher& hub, unsigned seed, const std::atomic<int>& owning) {
    std::minstd_rand random(seed);
    threadRandom = &random;
    std::vector<boost::shared_ptr<LocalMessage>> messages;
    for (unsigned i = 0; i < kSharedTopics; ++i) {
        messages.push_back(makeMessage(sharedTopic(i), "x"));
    }
    while (owning.load() > 0) {
        try {
            hub.publish(messages[random() % kSharedTopics]);
        } catch (const Thrown&) {
        }
    }
    threadRandom = nullptr;
}

// An owning thread: `generations` sinks, one after another in one slot, each
// joining a random set of the shared topics and its owner's own topic, then
// let go; what goes wrong is counted in `faults`.
void ownSinks(MessageDispatcher& hub, Faults& faults, int owner, int generations, Deadline deadline) {
    std::minstd_rand random(static_cast<unsigned>(owner + 1));
    threadRandom = &random;
    const std::string own = "generation://own/" + std::to_string(owner);
    std::atomic<long> closedGeneration{0};
    SinkSlot<GenerationSink> slot;
    for (long generation = 1; generation <= generations && std::chrono::steady_clock::now() < deadline; ++generation) {
        const unsigned joined = static_cast<unsigned>(random() % (1U << kSharedTopics));
        const bool rejoins = random() % 3 == 0;
        GenerationSink* sink = slot.make(hub, faults, closedGeneration, generation, joined, rejoins, own);
        for (unsigned i = 0; i < kSharedTopics; ++i) {
            if (((joined >> i) & 1U) != 0 && hub.subscribe(sink, sharedTopic(i)) != 0) {
                ++faults.refused;
            }
        }
        if (hub.subscribe(sink, own) != 0) {
            ++faults.refused;
        }
        if (!rejoins) {
            const long seen = sink->ownSeen.load();
            hub.publish(makeMessage(own, "x"));
            if (sink->ownSeen.load() == seen) {
                ++faults.missed;
            }
        }
        const auto dwell = std::chrono::steady_clock::now() + std::chrono::nanoseconds(random() % 30000);
        while (std::chrono::steady_clock::now() < dwell) {
            std::this_thread::yield();
        }
        hub.unsubscribe(sink, "");
        if (sink->deliveryRunning()) {
            ++faults.runningAtReturn;
        }
        closedGeneration = generation;
    }
    slot.destroy();
    threadRandom = nullptr;
}

// Run with the shared topics as they come, and with each made hot before
// the sinks join it (so that they join and leave its stripes).
class SinkGenerationStressTest : public ::testing::TestWithParam<bool> {};

TEST_P(SinkGenerationStressTest, NoSinkHearsOfAnotherGenerationOrAfterItsOwnerLetGo) {
    constexpr int kOwners = 6;
    constexpr int kPublishers = 4;
    const int sinksPerOwner = scaledIterations(3000);
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    busport_test::SeamHub hub;
    Faults faults;
    std::atomic<int> owning{kOwners};
    // Enough subscribers make a topic hot.
    std::vector<SilentSink> placeHolders(GetParam() ? 64 : 0);
    for (SilentSink& placeHolder : placeHolders) {
        for (unsigned i = 0; i < kSharedTopics; ++i) {
            ASSERT_EQ(hub.subscribe(&placeHolder, sharedTopic(i)), 0);
        }
    }

    const busport::detail::HubTestHook previous = busport::detail::setHubTestHook(&lingerSometimes);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] { publishToSharedTopics(hub, static_cast<unsigned>(1000 + p), owning); });
    }
    for (int o = 0; o < kOwners; ++o) {
        threads.emplace_back([&, o] {
            ownSinks(hub, faults, o, sinksPerOwner, deadline);
            --owning;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    busport::detail::setHubTestHook(previous);

    EXPECT_EQ(faults.afterUnsubscribe.load(), 0) << "deliveries after the owner's unsubscribe returned";
    EXPECT_EQ(faults.runningAtReturn.load(), 0) << "deliveries still running when the owner's unsubscribe returned";
    EXPECT_EQ(faults.strays.load(), 0) << "deliveries of topics the sink never joined";
    EXPECT_EQ(faults.refused.load(), 0) << "owner's subscribes refused";
    EXPECT_EQ(faults.missed.load(), 0) << "messages published after subscribing that did not arrive";
    EXPECT_GT(faults.deliveries.load(), 0);
    for (SilentSink& placeHolder : placeHolders) {
        hub.unsubscribe(&placeHolder, "");
    }
}

INSTANTIATE_TEST_SUITE_P(SharedTopics, SinkGenerationStressTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Hot" : "Plain"; });

}  // namespace
