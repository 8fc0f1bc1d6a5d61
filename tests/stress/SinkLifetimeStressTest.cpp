// Sinks that come and go while agent events are delivered to them, and many
// deliveries to one adapter at once.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <gtest/gtest.h>

#include "busport/adapter/DispatcherBusport.h"
#include "busport/interfaces/MessageDispatcher.h"
#include "busport/request/DispatcherHelper.h"
#include "busport/request/MessageHandler.h"
#include "busport/request/RequestTopics.h"
#include "tests/stress/StressScale.h"
#include "tests/support/MakeMessage.h"

namespace {

using busport_test::makeMessage;
using busport_test::scaledIterations;
using MessagePtr = boost::shared_ptr<LocalMessage>;

const std::string kAgentTopic = RequestTopics::AGENT_EVENT_TOPIC;

// What an adapter's callback reports to: whether its adapter has been
// destroyed, and calls that came after that. Kept for the whole test, so
// that a late call finds it alive.
struct Liveness {
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
};

// Adapters handed from the threads that create them to the one that
// destroys them.
class AdapterQueue {
public:
    void push(std::unique_ptr<DispatcherBusport> adapter, Liveness* liveness) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            adapters_.emplace_back(std::move(adapter), liveness);
        }
        ready_.notify_one();
    }
    // False once every producer is done and the queue ran dry.
    bool pop(std::unique_ptr<DispatcherBusport>& adapter, Liveness*& liveness) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return producersDone_ || !adapters_.empty(); });
        if (adapters_.empty()) {
            return false;
        }
        adapter = std::move(adapters_.front().first);
        liveness = adapters_.front().second;
        adapters_.pop_front();
        return true;
    }
    void producersDone() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            producersDone_ = true;
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<std::unique_ptr<DispatcherBusport>, Liveness*>> adapters_;
    bool producersDone_ = false;
};

// Keeps the publishers a few events ahead of the adapters made so far, so
// that their work is bounded by the creators', and lets a creator wait for
// events published after its adapter was made.
class Pace {
public:
    // Waits until one more event may be published; false once the creators
    // are done.
    bool mayPublish() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return creatorsDone_ || published_ < 6 * (created_ + 1); });
        return !creatorsDone_;
    }
    void publishedOne() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++published_;
        }
        changed_.notify_all();
    }
    // Counts one more adapter made; returns the events published so far.
    int createdOne() {
        int published = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++created_;
            published = published_;
        }
        changed_.notify_all();
        return published;
    }
    // Waits until `count` more events than `before` have been published.
    void waitForEvents(int before, int count) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return published_ >= before + count; });
    }
    void creatorsDone() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            creatorsDone_ = true;
        }
        changed_.notify_all();
    }
    int published() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return published_;
    }

private:
    // mutex_ protects the following state.
    std::mutex mutex_;
    std::condition_variable changed_;
    int created_ = 0;
    int published_ = 0;
    bool creatorsDone_ = false;
};

// What the threads of the lifetime test share.
struct LifetimeRun {
    explicit LifetimeRun(std::size_t adapters) : liveness(adapters) {}

    // One record per adapter ever made, allocated up front.
    std::vector<Liveness> liveness;
    std::atomic<int> callsAfterDestruction{0};
    Pace pace;
    AdapterQueue handOver;
    // The table has no lock: a registration must not overlap a delivery to
    // the same adapter. The adapters here register for a topic that is being
    // published, so, as their header asks of such clients, they keep the two
    // apart by a means of their own: registrations hold this gate alone,
    // publications share it. Destruction needs no gate: the adapter's
    // unsubscribe waits for deliveries in flight. Boost's shared mutex, not
    // the standard one: on mingw's posix thread model that one is
    // winpthreads' read-write lock, which now and then deadlocks under load.
    boost::shared_mutex registrationGate;
};

// A publishing thread: agent events of the three types in turn, as the pace
// allows, until the creators are done.
void publishAgentEvents(LifetimeRun& run) {
    const char* const types[] = {RequestTopics::AGENT_STARTED, RequestTopics::AGENT_SHUTDOWN, "Other"};
    for (int i = 0; run.pace.mayPublish(); ++i) {
        const MessagePtr event = makeMessage(kAgentTopic, types[i % 3]);
        const boost::shared_lock<boost::shared_mutex> shared(run.registrationGate);
        MessageDispatcher::getInstance()->publish(event);
        run.pace.publishedOne();
    }
}

// A creating thread: `count` adapters listening to two of the event types.
// Each lives until three more events have been published (at least one of a
// type it listens to, since each publisher cycles through the three types),
// so that deliveries meet live adapters however the threads are scheduled,
// even under valgrind, which runs one thread at a time. Then even ones are
// destroyed here and odd ones handed to the destroying thread.
void createAdapters(LifetimeRun& run, int creator, int count) {
    for (int i = 0; i < count; ++i) {
        Liveness* const record = &run.liveness[static_cast<std::size_t>(creator * count + i)];
        std::unique_ptr<DispatcherBusport> adapter(new DispatcherBusport());
        std::atomic<int>& callsAfterDestruction = run.callsAfterDestruction;
        const MessageCallback check = [record, &callsAfterDestruction](MessagePtr) {
            ++record->calls;
            if (record->destroyed.load()) {
                ++callsAfterDestruction;
            }
        };
        {
            const boost::unique_lock<boost::shared_mutex> alone(run.registrationGate);
            adapter->registerCallback(check, MessageAddress(kAgentTopic, RequestTopics::AGENT_STARTED));
            adapter->registerCallback(check, MessageAddress(kAgentTopic, RequestTopics::AGENT_SHUTDOWN));
        }
        run.pace.waitForEvents(run.pace.createdOne(), 3);
        // Handlers too: made, subscribed, dropped here while events arrive; a
        // late delivery would touch a released handler.
        const boost::shared_ptr<MessageHandler> handler =
            DispatcherHelper::sendMessage("stress://nobody", "Request", boost::shared_ptr<ISerializable>(), UUId());
        handler->waitForResponse(0);
        if (i % 2 == 0) {
            adapter.reset();  // destroyed on the thread that made it
            record->destroyed = true;
        } else {
            run.handOver.push(std::move(adapter), record);  // destroyed on another thread
        }
    }
}

// The destroying thread: every adapter handed over, until the creators are done.
void destroyHandedOver(AdapterQueue& handOver) {
    std::unique_ptr<DispatcherBusport> adapter;
    Liveness* record = nullptr;
    while (handOver.pop(adapter, record)) {
        adapter.reset();
        record->destroyed = true;
    }
}

TEST(SinkLifetimeStressTest, SinksDestroyedWhileAgentEventsArriveAreNeverCalledAfterwards) {
    constexpr int kCreators = 4;
    constexpr int kPublishers = 2;
    const int perCreator = scaledIterations(500);
    LifetimeRun run(static_cast<std::size_t>(kCreators * perCreator));

    std::vector<std::thread> publishers;
    for (int p = 0; p < kPublishers; ++p) {
        publishers.emplace_back([&run] { publishAgentEvents(run); });
    }
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&run, c, perCreator] { createAdapters(run, c, perCreator); });
    }
    std::thread destroyer([&run] { destroyHandedOver(run.handOver); });

    for (auto& creator : creators) {
        creator.join();
    }
    run.handOver.producersDone();
    destroyer.join();
    // Events published after every sink is gone reach none of them.
    for (int i = 0; i < 10; ++i) {
        MessageDispatcher::getInstance()->publish(makeMessage(kAgentTopic, RequestTopics::AGENT_STARTED));
    }
    run.pace.creatorsDone();
    for (auto& publisher : publishers) {
        publisher.join();
    }

    int delivered = 0;
    for (const Liveness& record : run.liveness) {
        EXPECT_TRUE(record.destroyed.load());
        delivered += record.calls.load();
    }
    EXPECT_EQ(run.callsAfterDestruction.load(), 0);
    EXPECT_GT(delivered, 0);
    std::cout << "[ figures  ] " << kCreators << " creating threads, 1 destroying thread, " << kPublishers
              << " publishing threads; " << run.liveness.size() << " adapters and as many handlers; "
              << run.pace.published() << " agent events, " << delivered << " callback calls\n";
}

TEST(SinkLifetimeStressTest, ConcurrentDeliveriesToOneAdapterCallEachCallbackOncePerMessage) {
    constexpr int kThreads = 8;
    const int perThread = scaledIterations(5000);
    const std::string topic = "stress://fan-in";

    DispatcherBusport adapter;
    constexpr int kCallbacks = 4;
    std::atomic<int> counts[kCallbacks + 2] = {};
    for (int i = 0; i < kCallbacks; ++i) {
        adapter.registerCallback([&counts, i](MessagePtr) { ++counts[i]; }, MessageAddress(topic, "Tick"));
    }
    // The same key split differently, and another type of the same topic.
    adapter.registerCallback([&counts](MessagePtr) { ++counts[kCallbacks]; }, MessageAddress(topic + "Ti", "ck"));
    adapter.registerCallback([&counts](MessagePtr) { ++counts[kCallbacks + 1]; }, MessageAddress(topic, "Tock"));

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half through the hub, half straight into the adapter.
            const MessagePtr tick = makeMessage(topic, "Tick");
            for (int i = 0; i < perThread; ++i) {
                if (t % 2 == 0) {
                    MessageDispatcher::getInstance()->publish(tick);
                } else {
                    adapter.receiveMessage(tick);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    const int messages = kThreads * perThread;
    for (int i = 0; i <= kCallbacks; ++i) {
        EXPECT_EQ(counts[i].load(), messages) << "callback " << i;
    }
    EXPECT_EQ(counts[kCallbacks + 1].load(), 0);
    std::cout << "[ figures  ] " << kThreads << " delivering threads, " << messages << " messages to one adapter, "
              << kCallbacks + 1 << " callbacks each\n";
}

}  // namespace
