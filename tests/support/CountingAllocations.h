// CountingAllocations: the bytes that operator new has handed out on the
// calling thread, for tests that check how the library's memory use grows
// (which, unlike time, does not depend on the machine or its load).
//
// The test binary that links CountingAllocations.cpp replaces the global
// operator new and operator delete (taking memory from malloc). Each thread
// counts its own allocations; the count only grows.
#ifndef BUSPORT_TESTS_SUPPORT_COUNTINGALLOCATIONS_H
#define BUSPORT_TESTS_SUPPORT_COUNTINGALLOCATIONS_H

#include <cstdint>

namespace busport_test {

std::uint64_t bytesAllocatedOnThisThread() noexcept;

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_COUNTINGALLOCATIONS_H
