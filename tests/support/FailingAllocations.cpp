// The replaced global allocation functions behind FailingAllocations.h. They
// are in a file of their own so that the compiler never sees them inlined
// beside the code that allocates.
#include "tests/support/FailingAllocations.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Plain thread-local values, so that nothing runs at thread start or exit.
thread_local long allowedAllocations = -1;  // below zero: no scope on this thread
thread_local bool failAfterwardsToo = false;
thread_local bool injectedFailure = false;

bool nextAllocationFails() {
    if (allowedAllocations < 0) {
        return false;
    }
    if (allowedAllocations == 0) {
        injectedFailure = true;
        if (!failAfterwardsToo) {
            allowedAllocations = -1;
        }
        return true;
    }
    --allowedAllocations;
    return false;
}

void* allocate(std::size_t size) { return nextAllocationFails() ? nullptr : std::malloc(size == 0 ? 1 : size); }

}  // namespace

namespace busport_test {

FailingAllocations::FailingAllocations(long index, Mode mode) {
    allowedAllocations = index;
    failAfterwardsToo = mode == ThatOneAndEveryLater;
    injectedFailure = false;
}

FailingAllocations::~FailingAllocations() { allowedAllocations = -1; }

bool FailingAllocations::injected() const { return injectedFailure; }

}  // namespace busport_test

void* operator new(std::size_t size) {
    void* memory = allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete[](void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
