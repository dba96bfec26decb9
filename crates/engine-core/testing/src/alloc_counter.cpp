#include "engine_core/testing/alloc_counter.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

// Every allocation in the process ends in the C allocator: operator new (the
// C++ library's and the sanitizer's) calls malloc or aligned_alloc. Counting
// there sees C++ and C allocations alike, in our code and in the libraries
// below it.

namespace {
std::atomic<std::size_t> g_count{0};
// Constant-initialised, so touching it never allocates.
thread_local std::size_t t_count = 0;
std::atomic<engine_core::testing::AllocationObserver> g_observer{nullptr};
thread_local bool t_observing = false;

void count_one() {
    g_count.fetch_add(1, std::memory_order_relaxed);
    ++t_count;
    auto observer = g_observer.load(std::memory_order_acquire);
    if (observer && !t_observing) {
        t_observing = true;
        observer();
        t_observing = false;
    }
}
}  // namespace

namespace engine_core::testing {
std::size_t allocation_count() { return g_count.load(std::memory_order_relaxed); }
std::size_t allocation_count_on_this_thread() { return t_count; }
void set_allocation_observer(AllocationObserver observer) { g_observer.store(observer, std::memory_order_release); }
}  // namespace engine_core::testing

#if defined(__SANITIZE_ADDRESS__)

// The address sanitizer owns malloc and its relatives and cannot be
// interposed again; it reports every allocation of its allocator to a hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void on_malloc(const volatile void*, std::size_t) { count_one(); }
void on_free(const volatile void*) {}
[[maybe_unused]] const int g_hooks_installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
}  // namespace

#else

// Replaces the C allocator's entry points for the whole process (the
// executable's definitions win over the C library's) and forwards to glibc's
// own allocator, so free, malloc_usable_size and the rest stay glibc's.
extern "C" {
void* __libc_malloc(std::size_t n) noexcept;
void* __libc_calloc(std::size_t n, std::size_t size) noexcept;
void* __libc_realloc(void* p, std::size_t n) noexcept;
void* __libc_memalign(std::size_t align, std::size_t n) noexcept;

void* malloc(std::size_t n) noexcept {
    count_one();
    return __libc_malloc(n);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
    count_one();
    return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t n) noexcept {
    count_one();
    return __libc_realloc(p, n);
}

void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
    count_one();
    return __libc_memalign(align, n);
}

int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
    if (align == 0 || align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
    count_one();
    void* p = __libc_memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

#endif
