// The global operator new and operator delete of a test or bench binary,
// replaced on top of one allocation function of the binary's own.
//
// The file that includes this header, exactly one in the binary, defines
//   void* busport_test::replacedAllocation(std::size_t size) noexcept
// returning memory from std::malloc, or null for an allocation that is to
// fail: every operator new then takes its memory there (the throwing forms
// throw std::bad_alloc on null, the nothrow forms return it), and every
// operator delete gives it back to std::free. The replacement covers the
// whole process, the libraries included. The including file should hold
// nothing else that allocates, so that the compiler never sees these
// functions inlined beside code that calls them.
#ifndef BUSPORT_TESTS_SUPPORT_REPLACEDOPERATORNEW_H
#define BUSPORT_TESTS_SUPPORT_REPLACEDOPERATORNEW_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace busport_test {

void* replacedAllocation(std::size_t size) noexcept;

}  // namespace busport_test

void* operator new(std::size_t size) {
    void* memory = busport_test::replacedAllocation(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return busport_test::replacedAllocation(size); }

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return busport_test::replacedAllocation(size);
}

void operator delete(void* memory) noexcept { std::free(memory); }

void operator delete[](void* memory) noexcept { std::free(memory); }

void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

#endif  // BUSPORT_TESTS_SUPPORT_REPLACEDOPERATORNEW_H
