// The replaced global allocation functions behind LiveHeapBytes.h. Unlike
// ReplacedOperatorNew.h, the deallocation functions count too.
#include "tests/support/LiveHeapBytes.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include <malloc.h>

#if defined(_WIN32)
#define BUSPORT_TEST_USABLE_SIZE _msize
#else
#define BUSPORT_TEST_USABLE_SIZE malloc_usable_size
#endif

namespace {

// Constant-initialised, so that nothing runs at load.
std::atomic<std::int64_t> liveBytes{0};
// Counts successful calls only and is never lowered, so it still shows churn when the live bytes
// return to where they were.
std::atomic<std::uint64_t> allocations{0};

// Reports exhaustion as null and leaves both counts alone; the throwing forms of operator new turn
// that null into an exception.
void* allocate(std::size_t size) noexcept {
    // malloc(0) may return null, which would pass for exhaustion, so an empty request asks for one
    // byte.
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory != nullptr) {
        // If a request for 10 bytes gets a block with 24 usable, this adds 24.
        liveBytes.fetch_add(static_cast<std::int64_t>(BUSPORT_TEST_USABLE_SIZE(memory)), std::memory_order_relaxed);
        allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return memory;
}

void deallocate(void* memory) noexcept {
    if (memory != nullptr) {
        // The size has to be read before free, after which the block may not be inspected.
        liveBytes.fetch_sub(static_cast<std::int64_t>(BUSPORT_TEST_USABLE_SIZE(memory)), std::memory_order_relaxed);
        std::free(memory);
    }
}

}  // namespace

namespace busport_test {

std::int64_t liveHeapBytes() noexcept { return liveBytes.load(std::memory_order_relaxed); }

std::uint64_t allocationsMade() noexcept { return allocations.load(std::memory_order_relaxed); }

}  // namespace busport_test

void* operator new(std::size_t size) {
    void* const memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void operator delete(void* memory) noexcept { deallocate(memory); }

void operator delete[](void* memory) noexcept { deallocate(memory); }

// The size passed in is ignored: subtracting a requested 10 for a block counted as 24 would leave
// 14 behind.
void operator delete(void* memory, std::size_t) noexcept { deallocate(memory); }

void operator delete[](void* memory, std::size_t) noexcept { deallocate(memory); }

// Runs when a constructor throws inside a nothrow new expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept { deallocate(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { deallocate(memory); }
