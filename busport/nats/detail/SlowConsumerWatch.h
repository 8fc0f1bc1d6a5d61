// SlowConsumerWatch: what one NATS subscription's deliveries know of the
// messages the client drops for it.
//
// Internal to busport::nats. When a subscription's queue of messages not yet
// delivered is full, the client drops what arrives and reports it, again
// each time a message could be queued in between: a consumer that keeps
// falling behind is reported over and over. The dispatcher counts those
// reports only, and each subscription's delivery thread, before a delivery,
// looks at the client's counts for the subscription when a report has come
// since it last looked or while it is dropping. The subscription starts
// dropping when its drop count grows, and has recovered at the first
// delivery that finds nothing queued behind it: it has caught up. So one
// line is written for each start and one for each recovery, and no more than
// a queue's worth of messages can separate two starts.
//
// Thread safety: one object per subscription, used only on that
// subscription's delivery thread.
#ifndef BUSPORT_NATS_DETAIL_SLOWCONSUMERWATCH_H
#define BUSPORT_NATS_DETAIL_SLOWCONSUMERWATCH_H

#include <cstdint>
#include <string>

#include <nats/nats.h>

namespace busport {
namespace detail {

class SlowConsumerWatch {
public:
    // What a look found.
    struct Step {
        std::uint64_t newlyDropped = 0;        // since the last look
        bool started = false;                  // it was not dropping before
        bool recovered = false;                // it has caught up
        std::uint64_t droppedWhileBehind = 0;  // on recovery: since it started
    };

    // Whether this delivery must look: cheap, for every delivery. `reports`
    // is the dispatcher's count of the client's slow-consumer reports.
    bool due(std::uint64_t reports) const { return dropping_ || reports != seenReports_; }

    // Takes the client's counts: `dropped`, all the messages it has dropped
    // for the subscription, and `pending`, the messages queued behind this
    // delivery.
    Step look(std::uint64_t reports, std::int64_t dropped, int pending);

    // Before a delivery from `subscription` (of `subject`): when due, reads
    // the client's counts, takes them (look), and writes one log line when
    // the drops start and one when the subscription has caught up. Returns
    // the messages newly dropped.
    std::uint64_t watch(natsSubscription* subscription, const std::string& subject, std::uint64_t reports);

private:
    std::uint64_t seenReports_ = 0;
    std::int64_t lastDropped_ = 0;
    std::uint64_t droppedWhileBehind_ = 0;
    bool dropping_ = false;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_SLOWCONSUMERWATCH_H
