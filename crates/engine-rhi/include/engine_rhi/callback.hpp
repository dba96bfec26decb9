#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace engine_rhi {

template <class Signature>
class Callback;

// A move-only callable for the GPU layer's completion callbacks. A callable
// of at most `inline_capacity` bytes (two or three captured handles) that
// moves without throwing is kept inside the object, so that handing one over
// each frame takes nothing from the heap; a larger one lives on the heap.
template <class R, class... Args>
class Callback<R(Args...)> {
public:
    static constexpr std::size_t inline_capacity = 48;

    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}

    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, Callback> && std::is_invocable_r_v<R, D&, Args...>>>
    Callback(F&& f) {
        if constexpr (fits<D>) {
            ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
            ops_ = &inline_ops<D>;
        } else {
            ::new (static_cast<void*>(storage_)) void*(new D(std::forward<F>(f)));
            ops_ = &heap_ops<D>;
        }
    }

    Callback(Callback&& other) noexcept { take(other); }
    Callback& operator=(Callback&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Callback& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Calls the callable, which must be set; it stays set.
    R operator()(Args... args) { return ops_->invoke(storage_, std::forward<Args>(args)...); }

    // Whether the callable is kept inside the object (for tests).
    bool stored_inline() const noexcept { return ops_ && ops_->is_inline; }

private:
    struct Ops {
        R (*invoke)(void* storage, Args&&... args);
        // Move-constructs into `to` from `from` and destroys `from`'s callable.
        void (*relocate)(void* from, void* to) noexcept;
        void (*destroy)(void* storage) noexcept;
        bool is_inline;
    };

    template <class D>
    static constexpr bool fits = sizeof(D) <= inline_capacity && alignof(D) <= alignof(std::max_align_t) &&
                                 std::is_nothrow_move_constructible_v<D>;

    template <class D>
    static constexpr Ops inline_ops{
        [](void* s, Args&&... args) -> R { return (*static_cast<D*>(s))(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept {
            D* d = static_cast<D*>(from);
            ::new (to) D(std::move(*d));
            d->~D();
        },
        [](void* s) noexcept { static_cast<D*>(s)->~D(); },
        true,
    };

    template <class D>
    static D* held(void* storage) noexcept {
        return static_cast<D*>(*static_cast<void**>(storage));
    }

    template <class D>
    static constexpr Ops heap_ops{
        [](void* s, Args&&... args) -> R { return (*held<D>(s))(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept { ::new (to) void*(*static_cast<void**>(from)); },
        [](void* s) noexcept { delete held<D>(s); },
        false,
    };

    void take(Callback& other) noexcept {
        if (!other.ops_) return;
        other.ops_->relocate(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    void reset() noexcept {
        if (ops_) std::exchange(ops_, nullptr)->destroy(storage_);
    }

    alignas(std::max_align_t) unsigned char storage_[inline_capacity];
    const Ops* ops_ = nullptr;
};

}  // namespace engine_rhi
