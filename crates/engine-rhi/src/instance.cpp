#include <algorithm>

#include <spdlog/spdlog.h>

#include "backends.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

namespace {

std::vector<std::shared_ptr<AdapterImpl>> adapters_of(BackendInstance& b) {
    auto list = b.enumerate_adapters();
    if (timestamps_forced_off())
        for (auto& a : list) a->features &= ~Features::TimestampQuery;
    return list;
}

}  // namespace

Result<Instance> Instance::create(const InstanceDescriptor& desc) {
    auto inst = std::make_shared<InstanceImpl>();
    inst->flags = desc.flags;
    Backends wanted = desc.backends & allowed_backends();
    std::string why;
    auto note = [&](const char* name, const std::string& error) {
        logger()->debug("{}: {}", name, error);
        if (!why.empty()) why += "; ";
        why += std::string(name) + ": " + error;
    };
    if (any(wanted & Backends::Vulkan)) {
        std::string error;
        if (auto b = create_vulkan_instance(desc.flags, &error))
            inst->backends.push_back(std::move(b));
        else
            note("Vulkan", error);
    }
    if (any(wanted & Backends::Gl)) {
        std::string error;
        if (auto b = create_gl_instance(desc.flags, &error))
            inst->backends.push_back(std::move(b));
        else
            note("OpenGL ES", error);
    }
    if (inst->backends.empty()) {
        return Result<Instance>::failure(why.empty() ? "no back end of the requested ones is available"
                                                     : "no back end could start (" + why + ")");
    }
    return Instance(inst);
}

std::vector<Adapter> Instance::enumerate_adapters(Backends backends) const {
    std::vector<Adapter> out;
    if (!impl_) return out;
    for (const auto& b : impl_->backends) {
        Backends bit = b->backend() == Backend::Vulkan ? Backends::Vulkan : Backends::Gl;
        if (!any(backends & bit)) continue;
        for (auto& a : adapters_of(*b)) out.emplace_back(std::move(a));
    }
    return out;
}

std::optional<Adapter> Instance::request_adapter(const RequestAdapterOptions& options) const {
    // Back ends in the instance's order (Vulkan first), each ranked by device
    // type: a GL adapter is looked for only when Vulkan has none that fits,
    // so that the GL driver is not even probed then.
    if (!impl_) return std::nullopt;
    for (const auto& b : impl_->backends) {
        std::optional<Adapter> best;
        int best_rank = -1;
        for (auto& impl : adapters_of(*b)) {
            Adapter a(std::move(impl));
            auto type = a.impl()->info.device_type;
            if (options.force_fallback_adapter && type != DeviceType::Cpu) continue;
            if (options.compatible_surface && !a.is_surface_supported(options.compatible_surface)) continue;
            int rank = adapter_rank(type, options.power_preference);
            if (rank > best_rank) {
                best_rank = rank;
                best = a;
            }
        }
        if (best) return best;
    }
    return std::nullopt;
}

std::uint64_t Instance::validation_message_count() const {
    std::uint64_t n = 0;
    if (impl_)
        for (const auto& b : impl_->backends) n += b->validation_messages.load();
    return n;
}

AdapterInfo Adapter::get_info() const { return impl_ ? impl_->info : AdapterInfo{}; }
Features Adapter::features() const { return impl_ ? impl_->features : Features::None; }
Limits Adapter::limits() const { return impl_ ? impl_->limits : Limits{}; }

bool Adapter::is_surface_supported(const WindowSurface& surface) const {
    if (!impl_ || !surface) return false;
    return impl_->supports_surface(*surface.impl());
}

Result<DeviceAndQueue> Adapter::request_device(const DeviceDescriptor& desc) const {
    using R = Result<DeviceAndQueue>;
    if (!impl_) return R::failure("no adapter");
    if (!contains(impl_->features, desc.required_features)) {
        return R::failure("the adapter does not offer the requested features");
    }
    std::string failing;
    if (!desc.required_limits.fits_within(impl_->limits, &failing)) {
        return R::failure("the adapter does not reach the requested limit " + failing);
    }
    auto core = impl_->create_device(impl_, desc);
    if (!core) return R::failure(core.error());
    auto owner = std::make_shared<DeviceOwner>();
    owner->core = *core;
    return DeviceAndQueue{Device(owner), Queue(owner)};
}

}  // namespace engine_rhi
