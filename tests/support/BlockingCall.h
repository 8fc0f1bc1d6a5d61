// BlockingCall: runs one call that may block (a request, a wait for a
// response) on a boost::thread of its own, so that a test can watch it
// block, interrupt it, and see what came out of it: the message it returned,
// whether boost::thread_interrupted or another exception left it, and how
// long it took.
//
// The call starts in the constructor. The destructor interrupts the thread
// and joins it, so that a call that a failing test left blocked ends instead
// of hanging the suite; a call that blocks in a way interruption cannot end
// must be released before. One test thread uses an object; the optional
// `finished` runs on the call's thread after the outcome is kept.
//
// Also the bounds the tests of blocking calls share.
#ifndef BUSPORT_TESTS_SUPPORT_BLOCKINGCALL_H
#define BUSPORT_TESTS_SUPPORT_BLOCKINGCALL_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "busport/interfaces/LocalMessage.h"

namespace busport_test {

// Generous bound for "at once" on a loaded machine; well under every timeout
// that the tests expect to be cut short.
constexpr std::chrono::seconds kPromptly(3);
// How long a call that must go on blocking is watched.
constexpr std::chrono::milliseconds kStillWaiting(200);
// A timed wait may end this much before its deadline by the steady clock:
// the deadline is read from the wall clock at microsecond resolution.
constexpr std::chrono::milliseconds kClockSlack(1);

class BlockingCall {
public:
    using Message = boost::shared_ptr<LocalMessage>;
    using Clock = std::chrono::steady_clock;

    explicit BlockingCall(std::function<Message()> call, std::function<void()> finished = {})
        : finished_(std::move(finished)), thread_([this, call] { run(call); }) {}
    ~BlockingCall() {
        thread_.interrupt();
        thread_.join();
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    bool finishesWithin(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_; });
    }
    void interrupt() { thread_.interrupt(); }

    // Valid once finished.
    Message result() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return result_;
    }
    // Whether boost::thread_interrupted left the call.
    bool interrupted() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return interrupted_;
    }
    // Whether an exception other than boost::thread_interrupted left the call.
    bool threwOther() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return threwOther_;
    }
    Clock::duration elapsed() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return elapsed_;
    }

private:
    void run(const std::function<Message()>& call) {
        Message result;
        bool interrupted = false;
        bool threwOther = false;
        const Clock::time_point start = Clock::now();
        try {
            result = call();
        } catch (const boost::thread_interrupted&) {
            interrupted = true;
        } catch (...) {
            threwOther = true;
        }
        const Clock::duration elapsed = Clock::now() - start;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            result_ = result;
            interrupted_ = interrupted;
            threwOther_ = threwOther;
            elapsed_ = elapsed;
            done_ = true;
        }
        changed_.notify_all();
        if (finished_) {
            finished_();
        }
    }

    const std::function<void()> finished_;
    // mutex_ protects the following state.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool interrupted_ = false;
    bool threwOther_ = false;
    Message result_;
    Clock::duration elapsed_{};
    boost::thread thread_;  // last: it starts running in the constructor
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_BLOCKINGCALL_H
