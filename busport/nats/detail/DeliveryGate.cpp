#include "busport/nats/detail/DeliveryGate.h"

namespace busport {
namespace detail {

void DeliveryGate::closeAndDrain() {
    open_.store(false);
    MutexLock lock(mutex_);
    while (inFlight_.load() != 0) {
        drained_.wait(lock.native());
    }
}

bool DeliveryGate::enter() {
    // Counted in before `open_` is looked at, and closeAndDrain clears
    // `open_` before it looks at the count: either the drain waits for this
    // pass or the pass sees that it must not start (both sequentially
    // consistent).
    inFlight_.fetch_add(1);
    if (open_.load()) {
        return true;
    }
    leave();
    return false;
}

void DeliveryGate::leave() {
    if (inFlight_.fetch_sub(1) == 1 && !open_.load()) {
        const MutexLock lock(mutex_);
        drained_.notify_all();
    }
}

}  // namespace detail
}  // namespace busport
