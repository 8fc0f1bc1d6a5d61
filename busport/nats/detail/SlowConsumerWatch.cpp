/*
 * Turns the client's running drop total into increments and into start and recovery events.
 * watch() reads the counts when due and hands them to look(), which keeps the state between
 * deliveries.
 */
#include "busport/nats/detail/SlowConsumerWatch.h"

#include "busport/nats/detail/NatsClient.h"

namespace busport {
namespace detail {

// With totals 5 then 8 and pending 3 then 0, the first look reports 5 new and started, the second
// 3 new and recovered with 8 dropped while behind.
SlowConsumerWatch::Step SlowConsumerWatch::look(std::uint64_t reports, std::int64_t dropped, int pending) {
    seenReports_ = reports;
    Step step;
    if (dropped > lastDropped_) {
        step.newlyDropped = static_cast<std::uint64_t>(dropped - lastDropped_);
        lastDropped_ = dropped;
        droppedWhileBehind_ += step.newlyDropped;
        if (!dropping_) {
            dropping_ = true;
            step.started = true;
        }
    }
    // Tested after the start, so one look can report both when drops are new but nothing is
    // queued.
    if (dropping_ && pending <= 0) {
        dropping_ = false;
        step.recovered = true;
        step.droppedWhileBehind = droppedWhileBehind_;
        droppedWhileBehind_ = 0;
    }
    return step;
}

std::uint64_t SlowConsumerWatch::watch(natsSubscription* subscription, const std::string& subject,
                                       std::uint64_t reports) {
    if (!due(reports)) {
        return 0;
    }
    std::int64_t droppedSoFar = 0;
    int pending = 0;
    if (natsSubscription_GetDropped(subscription, &droppedSoFar) != NATS_OK ||
        natsSubscription_GetPending(subscription, &pending, nullptr) != NATS_OK) {
        // Leaves seenReports_ as it was, so the next delivery is still due and tries again.
        return 0;
    }
    const Step step = look(reports, droppedSoFar, pending);
    if (step.started) {
        logLine("messages from " + subject +
                " are being dropped: they arrive faster than this process takes them (slow consumer)");
    }
    if (step.recovered) {
        logLine(subject + " has caught up after " + std::to_string(step.droppedWhileBehind) +
                " messages were dropped (slow consumer)");
    }
    return step.newlyDropped;
}

}  // namespace detail
}  // namespace busport
