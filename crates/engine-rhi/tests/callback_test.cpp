// The completion callback keeps small captures inside itself, so that a
// read-back requested every frame takes nothing from the heap, and still
// takes any callable.
#include <array>
#include <memory>
#include <utility>

#include <gtest/gtest.h>

#include "engine_core/testing/alloc_counter.hpp"
#include "engine_rhi/callback.hpp"

namespace {

using engine_core::testing::AllocationScope;
using Callback = engine_rhi::Callback<int(int)>;

// Two shared_ptr captures fit inside the callback, so the AllocationScope count of zero covers
// construction, the move constructor and the move assignment together.
TEST(Callback, TwoHandlesAreHeldInsideAndMovedWithoutAllocating) {
    auto first = std::make_shared<int>(10);
    auto second = std::make_shared<int>(20);
    AllocationScope scope;
    {
        Callback a = [first, second](int x) { return *first + *second + x; };
        EXPECT_TRUE(a.stored_inline());
        Callback b = std::move(a);
        EXPECT_FALSE(a);
        Callback c;
        c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(c(3), 33);
        // A use count of 2 means only the local handle and the capture now held by c own the int,
        // so no extra copy made during the two moves is still alive.
        EXPECT_EQ(first.use_count(), 2) << "moved, never copied";
    }
    EXPECT_EQ(scope.count(), 0u);
    EXPECT_EQ(first.use_count(), 1) << "the capture is released with the callback";
    EXPECT_EQ(second.use_count(), 1);
}

TEST(Callback, LargeAndMoveOnlyCapturesWork) {
    auto alive = std::make_shared<int>(0);
    std::array<int, 64> big{};
    big[63] = 5;
    // A 64-int array makes the capture too big to keep inline, so this callback holds it on the
    // heap; moving it must still carry the alive handle across.
    Callback large = [alive, big](int x) { return big[63] + x; };
    EXPECT_FALSE(large.stored_inline());
    Callback moved = std::move(large);
    EXPECT_FALSE(large);
    EXPECT_EQ(moved(1), 6);
    EXPECT_EQ(alive.use_count(), 2);
    // Assigning nullptr destroys the held callable at once, so alive drops back to a use count of
    // 1.
    moved = nullptr;
    EXPECT_FALSE(moved);
    EXPECT_EQ(alive.use_count(), 1);

    // A unique_ptr capture makes the lambda move-only: Callback must accept a callable it can
    // never copy, and this one still fits inline.
    Callback owning = [p = std::make_unique<int>(7)](int x) { return *p * x; };
    EXPECT_TRUE(owning.stored_inline());
    Callback taken(std::move(owning));
    EXPECT_EQ(taken(2), 14);
}

TEST(Callback, EachCallRunsTheCallableOnceWithItsState) {
    int calls = 0;
    // n lives inside the stored callable and mutable lets each call change it, so the results
    // accumulate: 0 + 2 = 2, then 2 + 3 = 5.
    Callback counting = [&calls, n = 0](int x) mutable { ++calls; return n += x; };
    EXPECT_EQ(counting(2), 2);
    EXPECT_EQ(counting(3), 5) << "state kept between calls";
    EXPECT_EQ(calls, 2);
    Callback empty;
    EXPECT_FALSE(empty);
    EXPECT_FALSE(Callback(nullptr));
}

}  // namespace
