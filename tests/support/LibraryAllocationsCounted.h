// SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED(): skips a test that counts
// the hub's allocations through the test binary's own operator new where it
// cannot see them.
//
// A program's own operator new reaches the allocations of the libraries it
// links where symbols are resolved process-wide (ELF); a Windows DLL keeps
// the operator new it was linked with, so the hub's bytes are not seen there.
#ifndef BUSPORT_TESTS_SUPPORT_LIBRARYALLOCATIONSCOUNTED_H
#define BUSPORT_TESTS_SUPPORT_LIBRARYALLOCATIONSCOUNTED_H

#include <gtest/gtest.h>

#if defined(_WIN32)
#define SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED() \
    GTEST_SKIP() << "the hub's allocations inside its DLL are not counted on Windows"
#else
#define SKIP_WHERE_LIBRARY_ALLOCATIONS_ARE_NOT_COUNTED() static_cast<void>(0)
#endif

#endif  // BUSPORT_TESTS_SUPPORT_LIBRARYALLOCATIONSCOUNTED_H
