// The allocation counter sees every way of taking memory from the heap, so
// that an "allocates nothing" test cannot be passed by a C allocation.

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine_core/testing/alloc_counter.hpp"

namespace {

using engine_core::testing::AllocationScope;

// Keeps the compiler from removing an allocation whose result is unused.
void escape(void* p) { asm volatile("" : : "g"(p) : "memory"); }

// Its 64-byte alignment is above what plain new guarantees on common targets, so new Wide takes
// the aligned operator new.
struct alignas(64) Wide {
    char bytes[64];
};

TEST(AllocationCounter, CountsEachAllocationFunctionOnce) {
    struct Case {
        const char* name;
        std::function<void()> allocate_and_free;
    };
    // Each case takes exactly one block and frees it. The long string holds 100 characters, too
    // many for the in-object buffer of common standard libraries, so it needs the heap once.
    const Case cases[] = {
        {"malloc", [] { void* p = std::malloc(24); escape(p); std::free(p); }},
        {"calloc", [] { void* p = std::calloc(3, 8); escape(p); std::free(p); }},
        {"realloc of null", [] { void* p = std::realloc(nullptr, 24); escape(p); std::free(p); }},
        {"aligned_alloc", [] { void* p = std::aligned_alloc(64, 128); escape(p); std::free(p); }},
        {"posix_memalign", [] { void* p = nullptr; EXPECT_EQ(posix_memalign(&p, 64, 128), 0); escape(p); std::free(p); }},
        {"new", [] { auto* p = new int(3); escape(p); delete p; }},
        {"new[]", [] { auto* p = new int[40]; escape(p); delete[] p; }},
        {"aligned new", [] { auto* p = new Wide; escape(p); delete p; }},
        {"nothrow new", [] { auto* p = new (std::nothrow) int(3); escape(p); delete p; }},
        {"long string", [] { std::string s(100, 'x'); escape(s.data()); }},
    };
    // A fresh scope per case keeps each count to one lambda, and the name in the failure message
    // tells which case broke.
    for (const auto& c : cases) {
        AllocationScope scope;
        c.allocate_and_free();
        EXPECT_EQ(scope.count(), 1u) << c.name;
    }
}

// A realloc counts as one allocation whether the block grows in place or moves.
TEST(AllocationCounter, GrowingInPlaceStillCounts) {
    void* p = std::malloc(16);
    escape(p);
    // The scope opens after the first malloc, so only the realloc is counted.
    AllocationScope scope;
    p = std::realloc(p, 4096);
    escape(p);
    EXPECT_EQ(scope.count(), 1u);
    std::free(p);
}

// Frees add nothing, and a five-character string fits inside the string object, so the count must
// stay zero.
TEST(AllocationCounter, FreeingAndShortStringsCountNothing) {
    void* p = std::malloc(16);
    escape(p);
    auto* q = new int(1);
    AllocationScope scope;
    std::free(p);
    delete q;
    std::string s = "short";
    escape(s.data());
    EXPECT_EQ(scope.count(), 0u);
}

TEST(AllocationCounter, SeesOtherThreads) {
    // A first thread started and joined outside the scope moves one-time start-up allocations out
    // of the measurement.
    std::thread worker([] {});  // the thread's own start-up allocates
    worker.join();
    AllocationScope scope;
    std::thread t([] {
        void* p = std::malloc(32);
        escape(p);
        std::free(p);
    });
    t.join();
    // Only a lower bound, because starting t can allocate too; the process-wide count still
    // includes the worker's malloc.
    EXPECT_GE(scope.count(), 1u);
}

}  // namespace
