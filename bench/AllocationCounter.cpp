// The replaced global allocation functions of the bench binary. Each
// operator new counts itself on the calling thread (a plain thread-local
// counter: no shared cache line, so the concurrency cases are not slowed by
// the counting) and takes its memory from malloc; every operator delete gives
// it back to free.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "BenchSupport.h"
#include "tests/support/ReplacedOperatorNew.h"

namespace {

thread_local std::uint64_t allocationCount = 0;

}  // namespace

void* busport_test::replacedAllocation(std::size_t size) noexcept {
    ++allocationCount;
    return std::malloc(size == 0 ? 1 : size);
}

std::uint64_t busport_bench::allocationsOnThisThread() noexcept { return allocationCount; }
