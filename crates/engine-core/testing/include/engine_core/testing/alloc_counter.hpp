#pragma once

#include <cstddef>

namespace engine_core::testing {

// Number of heap allocations in this process so far: calls of malloc, calloc,
// realloc, aligned_alloc and posix_memalign, and so every operator new, from
// any thread. Linking the `engine_core_testing` library into a test
// executable puts counting versions of the C allocator's entry points in
// front of the C library's (under the address sanitizer, its allocation hook).
std::size_t allocation_count();

// The same, counting only the calling thread's allocations: for code that
// runs on the test's thread while driver or library threads allocate for
// themselves.
std::size_t allocation_count_on_this_thread();

// While set, called on the allocating thread after each counted allocation,
// except those the observer makes itself: for tools that find where
// allocations come from (a stack sample, say). Null stops it.
using AllocationObserver = void (*)();
void set_allocation_observer(AllocationObserver observer);

// Counts the allocations made while it is alive.
class AllocationScope {
public:
    AllocationScope() : start_(allocation_count()) {}
    std::size_t count() const { return allocation_count() - start_; }

private:
    std::size_t start_;
};

// Counts the calling thread's allocations made while it is alive.
class ThreadAllocationScope {
public:
    ThreadAllocationScope() : start_(allocation_count_on_this_thread()) {}
    std::size_t count() const { return allocation_count_on_this_thread() - start_; }

private:
    std::size_t start_;
};

}  // namespace engine_core::testing
