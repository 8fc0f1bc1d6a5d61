// Gate: a one-shot gate for tests, which one thread opens and others wait at.
//
// Threads in tests meet through it rather than through sleeps. Thread-safe;
// once open it stays open.
#ifndef BUSPORT_TESTS_SUPPORT_GATE_H
#define BUSPORT_TESTS_SUPPORT_GATE_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace busport_test {

class Gate {
public:
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool isOpen() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }
    // Waits at most `limit`; whether the gate is open.
    bool opensWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, limit, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_GATE_H
