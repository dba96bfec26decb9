#pragma once

// Small pieces shared by the files that implement the public objects.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/fmt/fmt.h>

#include "objects.hpp"

// is_valid() and label() of a public handle class over its impl.
#define QV_OBJECT_BASICS(Class)                                \
    bool Class::is_valid() const { return impl_ && impl_->valid; } \
    std::string_view Class::label() const { return impl_ ? std::string_view(impl_->label) : std::string_view(); }

namespace engine_rhi::detail {

inline DeviceCore* core_of(const std::shared_ptr<DeviceOwner>& o) { return o ? o->core.get() : nullptr; }

// Reports a validation failure of `call` on the object labelled `label`.
template <class... A>
void fail(DeviceCore& core, const char* call, const std::string& label, fmt::format_string<A...> f, A&&... args) {
    core.report(ErrorType::Validation,
                fmt::format("{} \"{}\": {}", call, label, fmt::format(f, std::forward<A>(args)...)));
}

}  // namespace engine_rhi::detail
