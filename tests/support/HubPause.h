// HubPause: holds chosen test threads at chosen points inside the built-in
// hub (see platform/dispatcher/HubTestHooks.h), so that a race that needs a
// thread to sit in a window of a few instructions can be played out step by
// step, and tells the test when a thread has reached a point.
//
// A thread takes part by naming itself (nameThisThread). A stop names a
// thread, a point and optionally a sink; it fires once, the first time that
// thread reaches that point (for that sink) after the stop was armed. A
// holding stop keeps the thread there until the test releases it; a passing
// stop only records that the thread got there. Every wait is bounded: a
// thread that does not arrive, or is not released, ends the test process with
// a message instead of hanging the suite.
//
// One HubPause at a time: it installs the hub's hook for its lifetime.
// Thread-safe.
#ifndef BUSPORT_TESTS_SUPPORT_HUBPAUSE_H
#define BUSPORT_TESTS_SUPPORT_HUBPAUSE_H

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <string>

#include "platform/dispatcher/HubTestHooks.h"

namespace busport_test {

using busport::detail::HubPoint;

class HubPause {
public:
    HubPause() {
        State& state = shared();
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.stops.clear();
        busport::detail::setHubTestHook(&HubPause::reached);
    }
    ~HubPause() {
        busport::detail::setHubTestHook(nullptr);
        State& state = shared();
        const std::lock_guard<std::mutex> lock(state.mutex);
        for (Stop& stop : state.stops) {
            stop.released = true;
        }
        state.changed.notify_all();
    }
    HubPause(const HubPause&) = delete;
    HubPause& operator=(const HubPause&) = delete;

    // Names the calling thread for stops; a thread without a name never stops.
    static void nameThisThread(const char* name) { threadName() = name; }

    // The named thread stops at `point` the next time it gets there (for
    // `sink`, unless null) and stays until release().
    void hold(const char* thread, HubPoint point, const IMessageSink* sink = nullptr) {
        arm(thread, point, sink, true);
    }
    // The same, but the thread goes on at once; waitUntilReached tells when.
    void watch(const char* thread, HubPoint point, const IMessageSink* sink = nullptr) {
        arm(thread, point, sink, false);
    }

    // Waits until the named thread reached the stop armed for it at `point`.
    void waitUntilReached(const char* thread, HubPoint point) {
        State& state = shared();
        std::unique_lock<std::mutex> lock(state.mutex);
        Stop& stop = find(thread, point);
        if (!state.changed.wait_for(lock, kBound, [&stop] { return stop.reached; })) {
            fail("did not reach its stop", thread, point);
        }
    }

    // Lets the named thread go on from its stop at `point` (whether or not
    // it has got there yet), and forgets the stop.
    void release(const char* thread, HubPoint point) {
        State& state = shared();
        const std::lock_guard<std::mutex> lock(state.mutex);
        find(thread, point).released = true;
        state.changed.notify_all();
    }

private:
    // Generous: CI may be a loaded machine.
    static constexpr std::chrono::seconds kBound{20};

    struct Stop {
        std::string thread;
        HubPoint point;
        const IMessageSink* sink;
        bool holds;
        bool reached = false;
        bool released = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::list<Stop> stops;  // a list: a held thread keeps a reference to its stop
    };

    static State& shared() {
        static State state;
        return state;
    }
    static const char*& threadName() {
        thread_local const char* name = nullptr;
        return name;
    }

    static void fail(const char* what, const std::string& thread, HubPoint point) {
        std::fprintf(stderr, "HubPause: thread \"%s\" %s (point %d) within %lld s\n", thread.c_str(), what,
                     static_cast<int>(point), static_cast<long long>(kBound.count()));
        std::abort();
    }

    void arm(const char* thread, HubPoint point, const IMessageSink* sink, bool holds) {
        State& state = shared();
        const std::lock_guard<std::mutex> lock(state.mutex);
        state.stops.push_back(Stop{thread, point, sink, holds});
    }

    // REQUIRES: the state's mutex held.
    static Stop& find(const char* thread, HubPoint point) {
        for (Stop& stop : shared().stops) {
            if (stop.thread == thread && stop.point == point && !stop.released) {
                return stop;
            }
        }
        fail("has no stop armed", thread, point);
        std::abort();
    }

    static void reached(HubPoint point, const IMessageSink* sink) {
        const char* name = threadName();
        if (name == nullptr) {
            return;
        }
        State& state = shared();
        std::unique_lock<std::mutex> lock(state.mutex);
        for (Stop& stop : state.stops) {
            if (stop.reached || stop.released || stop.point != point || stop.thread != name ||
                (stop.sink != nullptr && stop.sink != sink)) {
                continue;
            }
            stop.reached = true;
            state.changed.notify_all();
            if (stop.holds && !state.changed.wait_for(lock, kBound, [&stop] { return stop.released; })) {
                fail("was not released", stop.thread, point);
            }
            return;
        }
    }
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_HUBPAUSE_H
