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
// and ends too, and main returns once the watchers have ended (bounded). It
// waits only for threads that start in this program's own code, where
// GoogleTest is linked in: the threads of the libraries it loads, such as the
// NATS client's, run until their library closes, and would only hold it up.
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Where this program's image lies in memory.
struct Image {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
};

Image imageOfThisProgram() {
    const auto* const base = reinterpret_cast<const unsigned char*>(::GetModuleHandleW(nullptr));
    const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    return {begin, begin + headers->OptionalHeader.SizeOfImage};
}

using QueryThread = NTSTATUS(WINAPI*)(HANDLE, THREADINFOCLASS, PVOID, ULONG, PULONG);

// Where `thread` started, or 0 when that cannot be told.
std::uintptr_t startOf(HANDLE thread) {
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    void* start = nullptr;
    if (query == nullptr || query(thread, ThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0) {
        return 0;
    }
    return reinterpret_cast<std::uintptr_t>(start);
}

// Handles to the other threads of this process now that started in this
// program's image (none when the snapshot fails: then there is nothing to
// wait for).
std::vector<HANDLE> openWatcherThreads(const Image& image) {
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
        const HANDLE thread = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) {
            continue;
        }
        const std::uintptr_t start = startOf(thread);
        if (start >= image.begin && start < image.end) {
            threads.push_back(thread);
        } else {
            ::CloseHandle(thread);
        }
    }
    ::CloseHandle(snapshot);
    return threads;
}

// Waits until no thread that started in this program's image is left but
// this one, or `limit` has passed. A thread that ends may have started
// another, so it looks again after each wait.
void waitForWatcherThreads(std::chrono::milliseconds limit) {
    const Image image = imageOfThisProgram();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const auto millisecondsLeft = [deadline] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    };
    for (;;) {
        std::vector<HANDLE> threads = openWatcherThreads(image);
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
    waitForWatcherThreads(std::chrono::seconds(5));
    return result;
}
