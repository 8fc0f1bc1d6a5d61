// The test programs' main on Windows (the tests under Wine), in place of
// GoogleTest's own.
//
// GoogleTest's Windows port gives every thread that records a result a
// watcher thread, which blocks until that thread ends and then frees what it
// recorded. With the tests on the main thread, that watcher is still blocked
// when the process exits, and Wine, stopping it, now and then crashes in its
// own code (a segfault of the wine process, after every test passed: about
// one process in a thousand on a loaded machine).
//
// So the tests run on a thread of their own. When it ends, its watcher wakes
// and ends too, and main returns once the threads it sees have ended
// (bounded: a thread a test left running does not hold the process).
#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Handles to every other thread of this process now (none when the snapshot
// fails: then there is nothing to wait for).
std::vector<HANDLE> openOtherThreads() {
    std::vector<HANDLE> threads;
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return threads;
    }
    const DWORD process = ::GetCurrentProcessId();
    const DWORD self = ::GetCurrentThreadId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) {
            continue;
        }
        const HANDLE thread = ::OpenThread(SYNCHRONIZE, FALSE, entry.th32ThreadID);
        if (thread != nullptr) {
            threads.push_back(thread);
        }
    }
    ::CloseHandle(snapshot);
    return threads;
}

// Waits until this is the process's only thread, or `limit` has passed. A
// thread that ends may have started another, so it looks again after each
// wait.
void waitForOtherThreads(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto millisecondsLeft = [deadline] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    };
    for (;;) {
        std::vector<HANDLE> threads = openOtherThreads();
        bool ended = true;
        // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS handles at once.
        for (std::size_t first = 0; ended && first < threads.size(); first += MAXIMUM_WAIT_OBJECTS) {
            const std::size_t count = std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, threads.size() - first);
            ended = ::WaitForMultipleObjects(static_cast<DWORD>(count), &threads[first], TRUE, millisecondsLeft()) <
                    WAIT_OBJECT_0 + count;
        }
        for (const HANDLE thread : threads) {
            ::CloseHandle(thread);
        }
        if (threads.empty() || !ended || millisecondsLeft() == 0) {
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int result = 1;
    std::thread tests([&result] { result = RUN_ALL_TESTS(); });
    tests.join();
    waitForOtherThreads(std::chrono::seconds(5));
    return result;
}
