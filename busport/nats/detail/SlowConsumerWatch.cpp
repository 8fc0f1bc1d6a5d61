#include "busport/nats/detail/SlowConsumerWatch.h"

namespace busport {
namespace detail {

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
    if (dropping_ && pending <= 0) {
        dropping_ = false;
        step.recovered = true;
        step.droppedWhileBehind = droppedWhileBehind_;
        droppedWhileBehind_ = 0;
    }
    return step;
}

}  // namespace detail
}  // namespace busport
