// Waiting, in tests, for a condition that nothing signals: another
// process's state, a server's counters, a count read under someone else's
// lock. The condition is looked at again and again, a short interval apart,
// until it holds or a limit has passed; only a failing test waits that long.
//
// Thread-safe as far as `holds` is.
#ifndef BUSPORT_TESTS_SUPPORT_BECOMESTRUE_H
#define BUSPORT_TESTS_SUPPORT_BECOMESTRUE_H

#include <chrono>
#include <thread>

namespace busport_test {

// Whether `holds()` becomes true within `limit`, looking every `interval`.
template <typename Condition>
bool becomesTrueWithin(std::chrono::milliseconds limit, Condition holds,
                       std::chrono::milliseconds interval = std::chrono::milliseconds(1)) {
    const std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_BECOMESTRUE_H
