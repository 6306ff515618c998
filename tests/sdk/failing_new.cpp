// Replacement operator new/delete of the test programs: malloc and free underneath, with
// failures on demand per thread (failing_new.h).
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// The byte threshold at which allocations fail. It is thread_local, so a limit set on one thread
// leaves allocations on other threads alone.
thread_local std::size_t g_failFrom = 0;  // 0: never fail

// Requests of at least the threshold throw before malloc is reached. A 0-byte request asks malloc
// for 1 byte so that a pointer is still returned.
void* allocate(std::size_t n) {
    if (g_failFrom != 0 && n >= g_failFrom) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* allocateNoThrow(std::size_t n) noexcept {
    // The nothrow forms apply the same threshold but return nullptr instead of throwing.
    if (g_failFrom != 0 && n >= g_failFrom) return nullptr;
    return std::malloc(n ? n : 1);
}

} // namespace

namespace testsupport {

// A minBytes of 0 becomes 1, because 0 means off. Every nonzero request then fails.
FailingAllocations::FailingAllocations(std::size_t minBytes) { g_failFrom = minBytes ? minBytes : 1; }
// Ending any object turns failures off on its thread, whatever limit was set before.
FailingAllocations::~FailingAllocations() { g_failFrom = 0; }

} // namespace testsupport

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
// Each delete form calls free, to match the malloc in the new forms. The sized and nothrow forms
// ignore their extra argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
