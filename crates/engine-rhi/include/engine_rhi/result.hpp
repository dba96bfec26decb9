/*
 * Holds either a value or an error in a single variant, with index 1 for the value and index 2 for
 * the error. The monostate slot exists only for the private default constructor that failure()
 * then fills in.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace engine_rhi {

// A value or the reason there is none.
template <class T, class E = std::string>
class Result {
public:
    // Implicit, so a function returning Result<T> can return a T directly.
    Result(T value) : v_(std::in_place_index<1>, std::move(value)) {}
    static Result failure(E error) {
        Result r{};
        r.v_.template emplace<2>(std::move(error));
        return r;
    }

    bool ok() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return ok(); }
    // Reading the value of a failed Result throws std::bad_variant_access, as does error() on a
    // success.
    T& value() & { return std::get<1>(v_); }
    const T& value() const& { return std::get<1>(v_); }
    T&& value() && { return std::get<1>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<2>(v_); }

private:
    Result() = default;
    std::variant<std::monostate, T, E> v_{};
};

}  // namespace engine_rhi
