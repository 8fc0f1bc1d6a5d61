// FailingAllocations: makes one of this thread's allocations fail, for tests.
//
// The test binary that links FailingAllocations.cpp replaces the global
// operator new and operator delete (taking memory from malloc). While a
// FailingAllocations scope is alive, the allocations made on the thread that
// created it are counted, and the one numbered `index` (from 0) fails, and
// with ThatOneAndEveryLater every one after it too: operator new throws
// std::bad_alloc, the nothrow forms return null. Other threads, and this one
// outside the scope, allocate normally. One scope per thread at a time.
#ifndef BUSPORT_TESTS_SUPPORT_FAILINGALLOCATIONS_H
#define BUSPORT_TESTS_SUPPORT_FAILINGALLOCATIONS_H

namespace busport_test {

class FailingAllocations {
public:
    enum Mode { OnlyThatOne, ThatOneAndEveryLater };

    FailingAllocations(long index, Mode mode);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Whether an allocation has been made to fail so far.
    bool injected() const;
};

}  // namespace busport_test

#endif  // BUSPORT_TESTS_SUPPORT_FAILINGALLOCATIONS_H
