// DeliveryGate: lets the deliveries of messages from other processes in
// while the NATS dispatcher is open, and lets its destruction wait for the
// ones it let in.
//
// Internal to busport::nats. A delivery holds a Pass for as long as it runs;
// closeAndDrain() stops new passes and returns once every pass given out is
// back, so that after it no delivery runs or starts.
//
// Threads: passes from any thread (the client's delivery threads);
// closeAndDrain from one thread, never from inside a delivery (it would wait
// for itself).
#ifndef BUSPORT_NATS_DETAIL_DELIVERYGATE_H
#define BUSPORT_NATS_DETAIL_DELIVERYGATE_H

#include <atomic>
#include <condition_variable>

#include "busport/detail/Mutex.h"

namespace busport {
namespace detail {

class DeliveryGate {
public:
    DeliveryGate() = default;
    DeliveryGate(const DeliveryGate&) = delete;
    DeliveryGate& operator=(const DeliveryGate&) = delete;

    // False once closeAndDrain has begun.
    bool isOpen() const { return open_.load(); }

    // Stops new passes, then waits until every pass given out is back.
    void closeAndDrain() BUSPORT_EXCLUDES(mutex_);

    // One delivery's permission to run: granted while the gate is open, and
    // given back at its end.
    class Pass {
    public:
        explicit Pass(DeliveryGate& gate) : gate_(gate.enter() ? &gate : nullptr) {}
        ~Pass() {
            if (gate_ != nullptr) {
                gate_->leave();
            }
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        explicit operator bool() const { return gate_ != nullptr; }

    private:
        DeliveryGate* gate_;
    };

private:
    bool enter() BUSPORT_EXCLUDES(mutex_);
    void leave() BUSPORT_EXCLUDES(mutex_);

    // Passes are counted in atomically; the mutex only pairs the drain's
    // wait with the last pass's notification.
    std::atomic<bool> open_{true};
    std::atomic<int> inFlight_{0};
    Mutex mutex_;
    std::condition_variable drained_;
};

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_NATS_DETAIL_DELIVERYGATE_H
