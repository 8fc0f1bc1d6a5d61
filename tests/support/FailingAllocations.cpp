// The replaced global allocation functions behind FailingAllocations.h.
#include "tests/support/FailingAllocations.h"

#include <cstddef>
#include <cstdlib>

#include "tests/support/ReplacedOperatorNew.h"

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

}  // namespace

namespace busport_test {

void* replacedAllocation(std::size_t size) noexcept {
    return nextAllocationFails() ? nullptr : std::malloc(size == 0 ? 1 : size);
}

FailingAllocations::FailingAllocations(long index, Mode mode) {
    allowedAllocations = index;
    failAfterwardsToo = mode == ThatOneAndEveryLater;
    injectedFailure = false;
}

FailingAllocations::~FailingAllocations() { allowedAllocations = -1; }

bool FailingAllocations::injected() const { return injectedFailure; }

}  // namespace busport_test
