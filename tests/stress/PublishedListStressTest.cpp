// Subscribes and unsubscribes racing with publishes that read the topic's
// published list (the copy of its subscribers that publishers read with no
// lock, unlinked at every change). Each of a few threads moves a sink of its
// own in and out of the topic, and after each change publishes a message of
// its own: the publish after a subscribe must reach the sink, the publish
// after an unsubscribe must not. Meanwhile another thread publishes on the
// topic without a pause, so that lists are made, found stale and freed all
// the time. On an ordinary topic, and on a hot one, whose subscribers join
// per-thread stripes that a list is made from while they change.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "busport/interfaces/CommonMessageProperties.h"
#include "busport/interfaces/IMessageSink.h"
#include "busport/interfaces/LocalMessage.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"
#include "tests/support/SilentSink.h"

namespace {

using busport_test::makeMessage;
using busport_test::scaledIterations;
using busport_test::SilentSink;

const std::string kTopic = "event://Client/Service/Agent";

// Counts the messages of its own type; others' come from any thread.
class OwnMessagesSink : public IMessageSink {
public:
    explicit OwnMessagesSink(std::string type) : type_(std::move(type)) { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        if (message->getMessageType() == type_) {
            ++own;
        }
    }
    std::atomic<int> own{0};

private:
    const std::string type_;
};

struct StressCase {
    bool hot;  // whether the topic is made hot first
    const char* name;
};

std::ostream& operator<<(std::ostream& out, const StressCase& c) { return out << c.name; }

class PublishedListStressTest : public ::testing::TestWithParam<StressCase> {};

TEST_P(PublishedListStressTest, APublishAfterAChangeOnTheSameThreadSeesIt) {
    constexpr int kMovers = 4;
    MessageDispatcher hub;
    // Subscribers that stay, so that a list has more than the movers in it.
    std::vector<std::unique_ptr<SilentSink>> staying(GetParam().hot ? 64 : 4);
    for (std::unique_ptr<SilentSink>& sink : staying) {
        sink = std::make_unique<SilentSink>();
        ASSERT_EQ(hub.subscribe(sink.get(), kTopic), 0);
    }

    std::atomic<bool> done{false};
    // The run ends after its count of changes; the deadline only bounds a
    // machine too slow for them.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread publisher([&] {
        while (!done.load() && std::chrono::steady_clock::now() < deadline) {
            hub.publish(makeMessage(kTopic, "Background"));
        }
    });
    const int changes = scaledIterations(4000);
    std::atomic<int> missed{0};
    std::atomic<int> afterLeaving{0};
    std::vector<std::thread> movers;
    for (int m = 0; m < kMovers; ++m) {
        movers.emplace_back([&, m] {
            const std::string type = "Mover" + std::to_string(m);
            OwnMessagesSink sink(type);
            for (int i = 0; i < changes && std::chrono::steady_clock::now() < deadline; ++i) {
                const bool wholly = (i & 2) != 0;  // unsubscribe(sink, "") rather than from the topic
                EXPECT_EQ(hub.subscribe(&sink, kTopic), 0);
                const int before = sink.own.load();
                hub.publish(makeMessage(kTopic, type));
                missed += sink.own.load() == before + 1 ? 0 : 1;
                EXPECT_EQ(hub.unsubscribe(&sink, wholly ? "" : kTopic), 0);
                const int left = sink.own.load();
                hub.publish(makeMessage(kTopic, type));
                afterLeaving += sink.own.load() == left ? 0 : 1;
            }
            hub.unsubscribe(&sink, "");
        });
    }
    for (std::thread& mover : movers) {
        mover.join();
    }
    done = true;
    publisher.join();
    EXPECT_EQ(missed.load(), 0) << "publishes after a subscribe that missed the sink";
    EXPECT_EQ(afterLeaving.load(), 0) << "publishes after an unsubscribe that reached the sink";
    for (const std::unique_ptr<SilentSink>& sink : staying) {
        hub.unsubscribe(sink.get(), "");
    }
}

constexpr int kNumberingPublishers = 3;

// What a sink heard of each publisher, whose messages carry the publisher
// (as the priority) and its count of publishes so far. Each publisher's part
// is written only on that publisher's thread, and read once the sink's
// unsubscribe has waited for its deliveries.
class NumberedSink : public IMessageSink {
public:
    NumberedSink() { unsubscribeOnDestroy = false; }
    void receiveMessage(boost::shared_ptr<LocalMessage> message) override {
        const CommonMessageProperties& properties = message->getProperties();
        Heard& heard = heard_[static_cast<std::size_t>(properties.priority)];
        const auto number = static_cast<std::uint32_t>(properties.intProperty);
        if (heard.count != 0 && number != heard.last + 1) {
            ++heard.gaps;
        }
        heard.last = number;
        ++heard.count;
        deliveries.fetch_add(1, std::memory_order_relaxed);
    }
    // All deliveries so far, for the thread that waits for some.
    std::atomic<int> deliveries{0};
    // Publishes missed by this sink between two that reached it from the
    // same publisher.
    std::uint32_t gaps() const {
        std::uint32_t total = 0;
        for (const Heard& heard : heard_) {
            total += heard.gaps;
        }
        return total;
    }

private:
    struct Heard {
        std::uint32_t last = 0;
        std::uint32_t count = 0;
        std::uint32_t gaps = 0;
    };
    std::array<Heard, kNumberingPublishers> heard_{};
};

// A sink that joins a hot topic while publishers copy its subscribers and
// make lists of them: once a publisher's message reached the sink, each
// later one from that publisher must reach it too, until it leaves. A list
// made just before the join rightly lacks the sink; a publisher that copied
// the stripe after the join and then still found that list in the topic's
// slot would skip the sink once.
TEST(PublishedListGapStressTest, APublisherThatReachedAJoiningSinkKeepsReachingIt) {
    MessageDispatcher hub;
    // Enough subscribers from one thread to make the topic hot.
    std::vector<std::unique_ptr<SilentSink>> staying(64);
    for (std::unique_ptr<SilentSink>& sink : staying) {
        sink = std::make_unique<SilentSink>();
        ASSERT_EQ(hub.subscribe(sink.get(), kTopic), 0);
    }

    std::atomic<bool> done{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::atomic<int> publishing{0};
    std::vector<std::thread> publishers;
    for (int p = 0; p < kNumberingPublishers; ++p) {
        publishers.emplace_back([&, p] {
            ++publishing;
            CommonMessageProperties properties;
            properties.targetTopic = kTopic;
            properties.messageType = "Numbered";
            properties.priority = p;
            for (std::int32_t number = 1; !done.load() && std::chrono::steady_clock::now() < deadline; ++number) {
                properties.intProperty = number;
                hub.publish(boost::shared_ptr<LocalMessage>(new LocalMessage(properties)));
            }
        });
    }

    const auto running = [&] { return std::chrono::steady_clock::now() < deadline; };
    while (publishing.load() < kNumberingPublishers && running()) {
        std::this_thread::yield();
    }

    // A few sinks on the topic at a time: each step the oldest leaves once
    // it has heard a few publishes, which unlinks the topic's list, and a
    // new one joins while publishers make the next.
    constexpr std::size_t kOnTopic = 4;
    constexpr int kHeardBeforeLeaving = 4;
    const int steps = scaledIterations(100000);
    std::deque<std::unique_ptr<NumberedSink>> joined;
    int gapped = 0;
    int heard = 0;
    const auto leaveOldest = [&] {
        NumberedSink& oldest = *joined.front();
        while (oldest.deliveries.load() < kHeardBeforeLeaving && running()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(hub.unsubscribe(&oldest, ""), 0);  // waits for its deliveries
        gapped += oldest.gaps() != 0 ? 1 : 0;
        heard += oldest.deliveries.load() != 0 ? 1 : 0;
        joined.pop_front();
    };
    for (int step = 0; step < steps && running(); ++step) {
        joined.push_back(std::make_unique<NumberedSink>());
        EXPECT_EQ(hub.subscribe(joined.back().get(), kTopic), 0);
        if (joined.size() > kOnTopic) {
            leaveOldest();
        }
    }
    while (!joined.empty()) {
        leaveOldest();
    }
    done = true;
    for (std::thread& publisher : publishers) {
        publisher.join();
    }
    EXPECT_GT(heard, 0) << "no sink heard a publisher: the run tested nothing";
    EXPECT_EQ(gapped, 0) << "of " << steps << " sinks, these missed a publish between two that reached them";
    for (const std::unique_ptr<SilentSink>& sink : staying) {
        hub.unsubscribe(sink.get(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Topics, PublishedListStressTest,
                         ::testing::Values(StressCase{false, "Ordinary"}, StressCase{true, "Hot"}),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
