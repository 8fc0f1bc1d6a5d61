#include "platform/dispatcher/detail/ShortLock.h"

#include <condition_variable>
#include <cstddef>
#include <new>

#include "busport/detail/Mutex.h"
#include "busport/detail/SpinPause.h"

namespace busport {
namespace detail {

namespace {

// Where threads wait for a ShortLock that stayed taken past their spinning:
// a mutex and condition variable pair shared by all locks whose addresses
// fall on it, so that a lock itself is one word. Made at the first wait and
// never destroyed, so that nothing runs at unload. The mutex guards no
// state of its own (the lock's word is atomic): a waiter looks at the word
// and goes to sleep under it, and a waker takes it before it notifies, so no
// wake-up falls in between.
struct ParkingSlot {
    Mutex mutex;
    std::condition_variable wakeUp;
};

ParkingSlot& parkingSlotFor(const void* lock) {
    constexpr std::size_t kSlots = 64;
    // Built in static storage at the first wait: a thread can first have to
    // wait inside an unsubscribe, which runs in destructors and must not
    // fail for want of memory. Never destroyed, so nothing runs at unload.
    alignas(ParkingSlot) static unsigned char storage[kSlots * sizeof(ParkingSlot)];
    static ParkingSlot* const slots = [] {
        ParkingSlot* const built = reinterpret_cast<ParkingSlot*>(storage);
        for (std::size_t i = 0; i < kSlots; ++i) {
            new (&built[i]) ParkingSlot();
        }
        return built;
    }();
    return slots[(reinterpret_cast<std::uintptr_t>(lock) / 64) % kSlots];
}

}  // namespace

void ShortLock::lockTaken() {
    for (int attempt = 0; attempt < kSpins; ++attempt) {
        spinPause();
        if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) {
            return;
        }
    }
    ParkingSlot& slot = parkingSlotFor(this);
    MutexLock guard(slot.mutex);
    // Taken as "waited for": a thread woken here cannot tell whether
    // others still wait, so it lets its unlock wake them.
    while (state_.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
        slot.wakeUp.wait(guard.native());
    }
}

void ShortLock::wakeWaiters() {
    ParkingSlot& slot = parkingSlotFor(this);
    // A waiter marked the word and waits, or is about to under the
    // slot's mutex: taking that mutex makes sure it waits already. The
    // slot may serve other locks too, so all wake and look again.
    { const MutexLock guard(slot.mutex); }
    slot.wakeUp.notify_all();
}

}  // namespace detail
}  // namespace busport
