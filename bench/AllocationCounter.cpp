// The replaced global allocation functions of the bench binary. Each
// operator new counts itself on the calling thread (a plain thread-local
// counter: no shared cache line, so the concurrency cases are not slowed by
// the counting) and takes its memory from malloc; every operator delete gives
// it back to free.
#include <cstdint>
#include <cstdlib>
#include <new>

#include "BenchSupport.h"

namespace {

thread_local std::uint64_t allocationCount = 0;

void* allocate(std::size_t size) {
    ++allocationCount;
    void* memory = std::malloc(size == 0 ? 1 : size);
    return memory;
}

}  // namespace

std::uint64_t busport_bench::allocationsOnThisThread() noexcept { return allocationCount; }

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
