// A receiver slower than its publisher: the NATS client drops what its
// subscription's full queue cannot take. The dispatcher writes one line
// when a subscription starts dropping and one when it has caught up (with
// the count dropped in between), however often the client reports, and
// slowConsumerDrops() counts exactly the messages the sink never got.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "busport/interfaces/IMessageSink.h"
#include "busport/nats/NatsDispatcher.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/BecomesTrue.h"

namespace {

using busport_test::CapturingLogger;
using busport_test::CollectingSink;
using busport_test::Gate;
using busport_test::kPatience;
using busport_test::makeMessage;
using busport_test::MessagePtr;
using busport_test::NatsServer;
using busport_test::optionsFor;
using busport_test::ScopedLogger;

// The client queues at most this many messages per subscription by default;
// what arrives past it while nobody takes them is dropped.
constexpr int kClientQueue = 65536;

// Counts what reaches it. The first delivery holds until `release` opens;
// while `slow` is set each delivery takes a little while, as a busy host's
// would.
class SlowSink : public IMessageSink {
public:
    SlowSink(NatsDispatcher& dispatcher, const std::string& topic) : dispatcher_(dispatcher) {
        EXPECT_EQ(dispatcher_.subscribe(this, topic), 0);
    }
    ~SlowSink() override {
        release.open();
        dispatcher_.unsubscribe(this, "");
        unsubscribeOnDestroy = false;
    }
    SlowSink(const SlowSink&) = delete;
    SlowSink& operator=(const SlowSink&) = delete;

    void receiveMessage(MessagePtr /*message*/) override {
        release.wait();
        if (slow.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        received.fetch_add(1);
    }

    Gate release;
    std::atomic<bool> slow{true};
    std::atomic<std::uint64_t> received{0};

private:
    NatsDispatcher& dispatcher_;
};

TEST(NatsSlowConsumerTest, AFloodedSlowReceiverWritesTwoLinesAndCountsWhatItDidNotGet) {
    NatsServer server;
    CapturingLogger logger;
    const ScopedLogger scoped(&logger);
    NatsDispatcher receiver(optionsFor(server));
    NatsDispatcher sender(optionsFor(server));
    SlowSink sink(receiver, "app://slow");
    CollectingSink marker(receiver, {"app://marker"});

    // The held sink's queue fills and overflows: 10,000 past what the queue
    // and the one message in the sink's hands (out of the queue already, for
    // the newer clients) can take...
    std::uint64_t sent = 0;
    for (int i = 0; i < kClientQueue + 1 + 10000; ++i, ++sent) {
        ASSERT_EQ(sender.publish(makeMessage("app://slow", "Flood")), 0);
    }
    // ...by the time a message sent after them arrives (one connection: in
    // order).
    ASSERT_EQ(sender.publish(makeMessage("app://marker", "Marker")), 0);
    ASSERT_TRUE(marker.waitForCount(1));
    // Then it takes messages slowly while more keep coming: the queue stays
    // full, and the client reports the drops again and again.
    sink.release.open();
    for (int i = 0; i < 100000; ++i, ++sent) {
        ASSERT_EQ(sender.publish(makeMessage("app://slow", "Flood")), 0);
    }
    sink.slow.store(false);

    ASSERT_TRUE(busport_test::becomesTrueWithin(
        kPatience, [&] { return sink.received.load() + receiver.slowConsumerDrops() == sent; }))
        << sink.received.load() << " received and " << receiver.slowConsumerDrops() << " dropped of " << sent;
    EXPECT_GE(receiver.slowConsumerDrops(), 10000U);
    EXPECT_EQ(receiver.droppedMessages(), 0U);

    int started = 0;
    std::uint64_t droppedInLines = 0;
    int recovered = 0;
    for (const std::string& line : logger.lines()) {
        if (line.find("are being dropped") != std::string::npos) {
            ++started;
        }
        const std::size_t after = line.find("has caught up after ");
        if (after != std::string::npos) {
            ++recovered;
            droppedInLines += std::strtoull(line.c_str() + after + 20, nullptr, 10);
        }
    }
    EXPECT_GE(started, 1);
    EXPECT_EQ(recovered, started);
    // The queue has to fill up again for another start: a handful at most.
    EXPECT_LE(started, 5) << logger.lines().size() << " lines";
    EXPECT_LE(logger.lines().size(), 10U) << logger.lines().front();
    EXPECT_EQ(droppedInLines, receiver.slowConsumerDrops());
}

}  // namespace
