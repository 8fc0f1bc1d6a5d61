// Many threads publishing through one PublishCombiner on one connection:
// every publish reaches the server once, each thread's in its order, each
// caller learns the status of its own call, and a call that blocks (a hung
// server) holds the others up no longer than the write deadline, and then
// tells each of them, with the client's words for it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nats/nats.h>

#include "busport/nats/detail/PublishCombiner.h"
#include "tests/nats/NatsTestSupport.h"
#include "tests/support/TaskThread.h"

namespace {

using busport::detail::PublishCombiner;
using busport_test::kPatience;
using busport_test::NatsServer;
using busport_test::RawNatsClient;
using busport_test::TaskThread;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// More publishing threads than most machines the tests run on have
// processors, so that waiting threads yield and sleep too.
constexpr int kThreads = 16;

// A connection of its own to `server`, with `writeDeadline` when not 0.
class Connection {
public:
    explicit Connection(const NatsServer& server, int writeDeadline = 0) {
        natsOptions* options = nullptr;
        natsStatus status = natsOptions_Create(&options);
        if (status == NATS_OK) {
            status = natsOptions_SetURL(options, server.url().c_str());
        }
        if (status == NATS_OK && writeDeadline > 0) {
            status = natsOptions_SetWriteDeadline(options, writeDeadline);
        }
        // A reconnect attempt to a hung server holds the connection's lock
        // for up to the connect timeout: kept short.
        if (status == NATS_OK) {
            status = natsOptions_SetTimeout(options, 200);
        }
        if (status == NATS_OK) {
            status = natsOptions_SetReconnectBufSize(options, 64 * 1024);
        }
        if (status == NATS_OK) {
            status = natsConnection_Connect(&connection_, options);
        }
        natsOptions_Destroy(options);
        if (status != NATS_OK) {
            throw std::runtime_error("the test's connection cannot connect");
        }
    }
    ~Connection() { natsConnection_Destroy(connection_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    natsConnection* get() const { return connection_; }

private:
    natsConnection* connection_ = nullptr;
};

// Runs `task(t)` on kThreads threads at once and waits for all of them; a
// thread that hangs ends the test process (TaskThread) rather than the
// suite's patience.
template <typename Task>
void onEveryThread(std::vector<std::unique_ptr<TaskThread>>& threads, const Task& task) {
    for (int t = 0; t < kThreads; ++t) {
        threads[static_cast<std::size_t>(t)]->start([&task, t] { task(t); });
    }
    for (int t = 0; t < kThreads; ++t) {
        if (!threads[static_cast<std::size_t>(t)]->finishesWithin(std::chrono::seconds(20))) {
            ADD_FAILURE() << "publishing thread " << t << " did not finish within 20 s";
            std::abort();
        }
    }
}

std::vector<std::unique_ptr<TaskThread>> makeThreads() {
    std::vector<std::unique_ptr<TaskThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::make_unique<TaskThread>());
    }
    return threads;
}

TEST(PublishCombinerTest, EveryPublishArrivesOnceInItsThreadsOrderWithItsOwnStatus) {
    NatsServer server;
    RawNatsClient watcher(server);
    watcher.watch("combined.>");
    const Connection connection(server);
    PublishCombiner combiner;
    std::vector<std::unique_ptr<TaskThread>> threads = makeThreads();

    // Every thread with an odd index also makes calls the client refuses
    // (an empty subject), between its good ones, so that a status handed to
    // the wrong caller shows.
    constexpr int kEach = 1500;
    std::vector<std::vector<natsStatus>> statuses(kThreads);
    onEveryThread(threads, [&](int t) {
        const std::string subject = "combined." + std::to_string(t);
        std::vector<natsStatus>& mine = statuses[static_cast<std::size_t>(t)];
        for (int i = 0; i < kEach; ++i) {
            const std::string data = std::to_string(i);
            mine.push_back(
                combiner.publish(connection.get(), subject.c_str(), data.data(), static_cast<int>(data.size())));
            if (t % 2 == 1) {
                mine.push_back(combiner.publish(connection.get(), "", data.data(), 1));
            }
        }
    });
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<natsStatus>& mine = statuses[static_cast<std::size_t>(t)];
        for (std::size_t i = 0; i < mine.size(); ++i) {
            const bool refused = t % 2 == 1 && i % 2 == 1;
            EXPECT_EQ(mine[i] != NATS_OK, refused) << "thread " << t << ", call " << i << ": " << mine[i];
        }
    }

    ASSERT_EQ(natsConnection_FlushTimeout(connection.get(), 5000), NATS_OK);
    ASSERT_TRUE(watcher.waitForCount(static_cast<std::size_t>(kThreads) * kEach));
    std::map<std::string, std::vector<std::string>> bySubject;
    for (const RawNatsClient::Received& received : watcher.received()) {
        std::vector<std::string>& seen = bySubject[received.subject];
        EXPECT_EQ(received.data, std::to_string(seen.size())) << received.subject;
        seen.push_back(received.data);
    }
    EXPECT_EQ(bySubject.size(), static_cast<std::size_t>(kThreads));
    for (const auto& subject : bySubject) {
        EXPECT_EQ(subject.second.size(), static_cast<std::size_t>(kEach)) << subject.first;
    }
}

// The server hangs: the call that writes blocks until the write deadline,
// the others wait for it (queued, then asleep), and every thread is then
// refused and goes on, none held much longer than the deadline. Each refused
// caller gets the client's text of its failure, which the client keeps on the
// thread that made the call: often not the caller's own.
TEST(PublishCombinerTest, WhileTheServerHangsNoCallerIsHeldMuchLongerThanTheWriteDeadline) {
    NatsServer server;
    const Connection connection(server, 300);
    PublishCombiner combiner;
    std::vector<std::unique_ptr<TaskThread>> threads = makeThreads();
    const std::string data(16 * 1024, 'x');

    server.pause();
    std::vector<milliseconds> longest(kThreads, milliseconds(0));
    std::vector<int> refused(kThreads, 0);
    std::vector<int> withoutText(kThreads, 0);
    const auto paused = Clock::now();
    onEveryThread(threads, [&](int t) {
        const std::size_t index = static_cast<std::size_t>(t);
        for (int i = 0; i < 1000000 && Clock::now() - paused < std::chrono::seconds(2); ++i) {
            const auto start = Clock::now();
            std::string lastError;
            const natsStatus status = combiner.publish(connection.get(), "hung.subject", data.data(),
                                                       static_cast<int>(data.size()), &lastError);
            longest[index] = std::max(longest[index], std::chrono::duration_cast<milliseconds>(Clock::now() - start));
            refused[index] += status != NATS_OK ? 1 : 0;
            withoutText[index] += status != NATS_OK && lastError.empty() ? 1 : 0;
        }
    });
    server.resume();
    for (int t = 0; t < kThreads; ++t) {
        const std::size_t index = static_cast<std::size_t>(t);
        EXPECT_GE(refused[index], 1) << "thread " << t;
        EXPECT_LT(longest[index].count(), 1500) << "thread " << t;
        EXPECT_EQ(withoutText[index], 0) << "thread " << t << ", of " << refused[index] << " refused";
    }
    RecordProperty("longest_ms", static_cast<int>(std::max_element(longest.begin(), longest.end())->count()));
}

}  // namespace
