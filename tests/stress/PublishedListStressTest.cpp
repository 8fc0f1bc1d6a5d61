// Subscribes and unsubscribes racing with publishes that read the topic's
// published list (the copy of its subscribers that publishers read with no
// lock, unlinked at every change). Each of a few threads moves a sink of its
// own in and out of the topic, and after each change publishes a message of
// its own: the publish after a subscribe must reach the sink, the publish
// after an unsubscribe must not. Meanwhile another thread publishes on the
// topic without a pause, so that lists are made, found stale and freed all
// the time. On an ordinary topic, and on a hot one, whose subscribers join
// per-thread stripes that a list is made from while they change.
#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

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

INSTANTIATE_TEST_SUITE_P(Topics, PublishedListStressTest,
                         ::testing::Values(StressCase{false, "Ordinary"}, StressCase{true, "Hot"}),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

}  // namespace
