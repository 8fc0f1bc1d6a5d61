// TaskThread: one thread that runs the tasks handed to it, one at a time, for
// tests that need work done on a particular thread again and again (the hub
// gives each thread a stripe of its own in hot topics).
//
// start() hands a task over and returns at once; finishesWithin() waits for
// it; run() does both. A task that does not finish within the bound of run()
// ends the test process with a message instead of hanging the suite. The
// destructor waits for the task in hand and ends the thread. Meant to be
// driven by one test thread.
#ifndef BUSPORT_TESTS_SUPPORT_TASKTHREAD_H
#define BUSPORT_TESTS_SUPPORT_TASKTHREAD_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace busport_test {

class TaskThread {
public:
    TaskThread() : thread_([this] { serve(); }) {}
    ~TaskThread() {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return !task_; });
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    TaskThread(const TaskThread&) = delete;
    TaskThread& operator=(const TaskThread&) = delete;

    // REQUIRES: the previous task finished.
    void start(std::function<void()> task) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            task_ = std::move(task);
            ++started_;
        }
        changed_.notify_all();
    }

    // Whether the task last started has finished, waiting at most `limit`.
    bool finishesWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return finished_ == started_; });
    }

    // Runs `task` on the thread and waits for it.
    void run(std::function<void()> task) {
        start(std::move(task));
        if (!finishesWithin(std::chrono::seconds(20))) {
            std::fprintf(stderr, "TaskThread: a task did not finish within 20 s\n");
            std::abort();
        }
    }

private:
    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return stopping_ || task_; });
            if (!task_) {
                return;
            }
            const std::function<void()> task = std::move(task_);
            lock.unlock();
            task();
            lock.lock();
            task_ = nullptr;
            ++finished_;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void()> task_;
    unsigned long started_ = 0;
    unsigned long finished_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_TASKTHREAD_H
