#pragma once

#include <cstddef>

namespace engine_core::testing {

// Number of global operator new calls in this process so far. Linking the
// `engine_core_testing` library into a test executable replaces the global
// allocation functions with counting ones.
std::size_t allocation_count();

// Counts the allocations made while it is alive.
class AllocationScope {
public:
    AllocationScope() : start_(allocation_count()) {}
    std::size_t count() const { return allocation_count() - start_; }

private:
    std::size_t start_;
};

}  // namespace engine_core::testing
