#include "tools/tap/SubCommand.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stdexcept>

#include <CLI/CLI.hpp>

#include "busport/ThreadSafety.h"
#include "busport/detail/Mutex.h"
#include "busport/nats/detail/NatsClient.h"
#include "tools/tap/MessagePrinter.h"
#include "tools/tap/StopSignal.h"
#include "tools/tap/TapConnection.h"
#include "tools/tap/TrafficReader.h"
#include "tools/tap/TrafficSummary.h"

namespace busport_tap {
namespace {

// Every topic's subject (escaped and hashed) and every reply inbox.
const char* const kWatchedSubjects[] = {"busport.t.>", "busport.h.>", "busport.r.>"};

// What the client's delivery threads hand to the main thread.
struct Arrivals {
    struct Arrival {
        std::string subject;
        std::string data;
    };
    // mutex protects the following state.
    busport::detail::Mutex mutex;
    std::deque<Arrival> queue BUSPORT_GUARDED_BY(mutex);
    std::condition_variable arrived;
};

extern "C" void onMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    auto& arrivals = *static_cast<Arrivals*>(closure);
    Arrivals::Arrival arrival;
    arrival.subject = natsMsg_GetSubject(message);
    const int size = natsMsg_GetDataLength(message);
    arrival.data.assign(natsMsg_GetData(message), size > 0 ? static_cast<std::size_t>(size) : 0);
    natsMsg_Destroy(message);
    {
        const busport::detail::MutexLock lock(arrivals.mutex);
        arrivals.queue.push_back(std::move(arrival));
    }
    arrivals.arrived.notify_one();
}

void printLine(std::FILE* stream, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

SubCommand::SubCommand(CLI::App& tap, int& exitStatus) {
    CLI::App* const command = tap.add_subcommand("sub", "Print the messages on busport topics");
    command->add_option("pattern", patterns_,
                        "topic to show, exact or a prefix ending in '*' ('service://*'); none: every topic");
    command->add_flag("--json", json_, "one JSON object per message and line");
    command->add_option("--count", count_, "stop after this many messages")->check(CLI::PositiveNumber);
    connection_.addTo(*command);
    command->callback([this, &exitStatus] { exitStatus = run(); });
}

int SubCommand::run() {
    StopSignal::install();
    const std::unique_ptr<TapConnection> tap = connection_.connectTap("busport-tap sub");
    if (!tap) {
        return kConnectionFailed;
    }
    // The client's delivery threads may still hold the closure for a moment
    // after their subscriptions end, so it lives as long as the process.
    static Arrivals* const arrivals = new Arrivals;
    std::vector<busport::detail::SubscriptionHandle> subscriptions;
    for (const char* subject : kWatchedSubjects) {
        natsSubscription* made = nullptr;
        const natsStatus status = natsConnection_Subscribe(&made, tap->connection(), subject, onMessage, arrivals);
        if (status != NATS_OK) {
            std::fprintf(stderr, "busport-tap: cannot subscribe to %s: %s\n", subject,
                         busport::detail::clientError(status).c_str());
            return 1;
        }
        subscriptions.emplace_back(made);
    }
    // Once the server has answered this, it has the subscriptions: what is
    // published from now on is seen.
    natsConnection_FlushTimeout(tap->connection(), 5000);
    std::fprintf(stderr, "busport-tap: watching busport traffic on %s\n", tap->url().c_str());

    TrafficReader reader{TopicPatterns(patterns_)};
    const MessagePrinter printer(json_);
    TrafficSummary summary;
    std::uint64_t shown = 0;
    std::deque<Arrivals::Arrival> batch;
    while (!StopSignal::requested() && (count_ == 0 || shown < count_)) {
        {
            busport::detail::MutexLock lock(arrivals->mutex);
            // Woken by arrivals; the short bound is how soon Ctrl-C is seen.
            // A wake-up with nothing queued just goes round the loop.
            if (arrivals->queue.empty()) {
                arrivals->arrived.wait_for(lock.native(), std::chrono::milliseconds(50));
            }
            batch.swap(arrivals->queue);
        }
        for (; !batch.empty() && (count_ == 0 || shown < count_); batch.pop_front()) {
            const Arrivals::Arrival& arrival = batch.front();
            SeenMessage seen;
            if (reader.read(arrival.subject, arrival.data.data(), arrival.data.size(), seen)) {
                printLine(stdout, printer.format(seen));
                summary.count(seen);
                ++shown;
            }
        }
        batch.clear();
    }
    for (auto& subscription : subscriptions) {
        natsSubscription_Unsubscribe(subscription.get());
    }
    // With --json, standard output holds JSON lines only.
    std::FILE* const summaryStream = json_ ? stderr : stdout;
    const std::string table = summary.table();
    std::fputs(table.c_str(), summaryStream);
    std::fflush(summaryStream);
    return 0;
}

}  // namespace busport_tap
