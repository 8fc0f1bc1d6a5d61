// The replaced global allocation functions behind CountingAllocations.h.
#include "tests/support/CountingAllocations.h"

#include <cstddef>
#include <cstdlib>

#include "tests/support/ReplacedOperatorNew.h"

namespace {

// A plain thread-local value, so that nothing runs at thread start or exit.
thread_local std::uint64_t bytesAllocated = 0;

}  // namespace

namespace busport_test {

void* replacedAllocation(std::size_t size) noexcept {
    bytesAllocated += size;
    return std::malloc(size == 0 ? 1 : size);
}

std::uint64_t bytesAllocatedOnThisThread() noexcept { return bytesAllocated; }

}  // namespace busport_test
