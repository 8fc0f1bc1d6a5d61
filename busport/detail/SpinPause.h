// One step of a short spin-wait: the processor's pause hint where there is
// one (it lets the other hardware thread of the core run and saves power),
// otherwise a yield.
//
// Internal to the library: the hub's lock and the response waiter spin with
// it. Callable from any thread.
#ifndef BUSPORT_DETAIL_SPINPAUSE_H
#define BUSPORT_DETAIL_SPINPAUSE_H

#include <thread>

namespace busport {
namespace detail {

inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace detail
}  // namespace busport

#endif  // BUSPORT_DETAIL_SPINPAUSE_H
