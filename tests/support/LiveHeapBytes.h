// LiveHeapBytes: the bytes that operator new has handed out and operator
// delete has not yet taken back, over the whole process, and how many times
// operator new was called; for tests that check that memory is given back
// (which, unlike time, does not depend on the machine or its load).
//
// The test binary that links LiveHeapBytes.cpp replaces the global operator
// new and operator delete for the whole process, the libraries included
// where symbols are resolved process-wide (ELF). Sizes are the allocator's
// usable sizes, the same on the way in and out, so a block counts as much
// when it is freed as when it was handed out. Thread-safe: the counts are
// atomic, and a reading taken while other threads allocate is a moment's.
#ifndef BUSPORT_TESTS_SUPPORT_LIVEHEAPBYTES_H
#define BUSPORT_TESTS_SUPPORT_LIVEHEAPBYTES_H

#include <cstdint>

namespace busport_test {

std::int64_t liveHeapBytes() noexcept;
std::uint64_t allocationsMade() noexcept;

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_LIVEHEAPBYTES_H
