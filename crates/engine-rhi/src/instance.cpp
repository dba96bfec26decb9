/*
 * Starts the back ends a descriptor asks for, records why the others did not start, and picks one
 * adapter across the started back ends. start_instance tries Vulkan and then GL, and puts each
 * skipped or failed back end in the refusal list; Instance::create fails only when none started.
 * choose_adapter scores adapters with adapter_rank, going through the back ends in instance order,
 * and explains each back end it did not choose. request_device checks features and limits before
 * the back end builds a core, which one DeviceOwner shares between the Device and the Queue.
 */
#include <algorithm>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "adapter_choice.hpp"
#include "backends.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

namespace detail {

std::string_view backend_name(Backend b) { return b == Backend::Vulkan ? "Vulkan" : "OpenGL ES"; }

namespace {

std::vector<std::shared_ptr<AdapterImpl>> adapters_of(BackendInstance& b) {
    auto list = b.enumerate_adapters();
    // Applied on every enumeration, so enumerate_adapters and choose_adapter both see the
    // timestamp feature removed.
    if (timestamps_forced_off())
        for (auto& a : list) a->features &= ~Features::TimestampQuery;
    return list;
}

std::string_view type_name(DeviceType t) {
    switch (t) {
        case DeviceType::DiscreteGpu: return "GPU dedicada";
        case DeviceType::IntegratedGpu: return "GPU integrada";
        case DeviceType::VirtualGpu: return "GPU virtual";
        case DeviceType::Other: return "otro hardware";
        case DeviceType::Cpu: return "CPU";
    }
    return "?";
}

std::string describe(const AdapterImpl& a) { return fmt::format("{} ({})", a.info.name, type_name(a.info.device_type)); }

}  // namespace

std::shared_ptr<InstanceImpl> start_instance(const InstanceDescriptor& desc) {
    auto inst = std::make_shared<InstanceImpl>();
    inst->flags = desc.flags;
    const Backends allowed = allowed_backends();
    struct Kind {
        Backend backend;
        Backends bit;
        std::shared_ptr<BackendInstance> (*create)(InstanceFlags, std::string*);
    };
    for (const Kind& k : {Kind{Backend::Vulkan, Backends::Vulkan, create_vulkan_instance},
                          Kind{Backend::Gl, Backends::Gl, create_gl_instance}}) {
        if (!any(desc.backends & k.bit)) {
            // The third field marks the refusal as narrowed, which keeps it out of the failure
            // message in Instance::create.
            inst->unavailable.push_back({k.backend, "no pedido", true});
            continue;
        }
        if (!any(allowed & k.bit)) {
            inst->unavailable.push_back(
                {k.backend, fmt::format("excluido por QV_GPU_BACKEND={}", std::getenv("QV_GPU_BACKEND")), true});
            continue;
        }
        std::string error;
        if (auto b = k.create(desc.flags, &error)) {
            inst->backends.push_back(std::move(b));
        } else {
            logger()->debug("{}: {}", backend_name(k.backend), error);
            inst->unavailable.push_back({k.backend, error});
        }
    }
    return inst;
}

AdapterChoice choose_adapter(std::span<const std::shared_ptr<BackendInstance>> backends,
                             const RequestAdapterOptions& options) {
    const PowerPreference preference = options.power_preference;
    int top = 0;  // the highest rank an adapter can reach here
    // With force_fallback_adapter only the CPU rank counts, so top is the highest score any
    // eligible adapter could reach.
    for (DeviceType t : {DeviceType::DiscreteGpu, DeviceType::IntegratedGpu, DeviceType::VirtualGpu,
                         DeviceType::Other, DeviceType::Cpu})
        if (!options.force_fallback_adapter || t == DeviceType::Cpu) top = std::max(top, adapter_rank(t, preference));

    AdapterChoice out;
    int best_rank = -1;
    struct Seen {
        Backend backend;
        std::shared_ptr<AdapterImpl> best;  // its best adapter that fits
        std::string reason;                 // why it has none
    };
    std::vector<Seen> seen;
    for (const auto& b : backends) {
        // A later back end replaces the choice only with a strictly higher rank, so once best_rank
        // reaches top its adapters are never enumerated.
        if (best_rank >= top) {
            seen.push_back({b->backend(), nullptr, fmt::format("no consultado: {} es de la clase más alta", describe(*out.adapter))});
            continue;
        }
        auto list = adapters_of(*b);
        Seen s{b->backend(), nullptr, {}};
        int rank_here = -1;
        bool of_class = false;
        for (auto& impl : list) {
            const DeviceType type = impl->info.device_type;
            // An adapter that passes this filter sets of_class, even if the surface check below
            // then rejects it; this tells "no CPU adapter" apart from "none presents".
            if (options.force_fallback_adapter && type != DeviceType::Cpu) continue;
            of_class = true;
            Adapter a(impl);
            if (options.compatible_surface && !a.is_surface_supported(options.compatible_surface)) continue;
            const int rank = adapter_rank(type, preference);
            // The strict comparison keeps the first adapter of each rank within one back end.
            if (rank > rank_here) {
                rank_here = rank;
                s.best = impl;
            }
        }
        // One reason is chosen per back end: no adapters at all, none of the forced CPU class, or
        // none that can present to the requested surface.
        if (list.empty())
            s.reason = b->no_adapter_reason.empty() ? "ningún adaptador" : b->no_adapter_reason;
        else if (!of_class)
            s.reason = "ningún adaptador de CPU";
        else if (!s.best)
            s.reason = "ningún adaptador presenta en la ventana";
        // Ties go to the earlier back end, so Vulkan wins an equal rank over GL.
        if (s.best && rank_here > best_rank) {
            best_rank = rank_here;
            out.adapter = s.best;
        }
        seen.push_back(std::move(s));
    }
    for (auto& s : seen) {
        // Back ends that had an adapter are reported as outranked, which sets the fourth field;
        // those without one keep their own reason.
        if (s.best && s.best == out.adapter) continue;
        if (s.best)
            out.passed_over.push_back(
                {s.backend, fmt::format("{} por debajo de {}", describe(*s.best), describe(*out.adapter)), false, true});
        else
            out.passed_over.push_back({s.backend, std::move(s.reason)});
    }
    return out;
}

}  // namespace detail

Result<Instance> Instance::create(const InstanceDescriptor& desc) {
    auto inst = start_instance(desc);
    if (!inst->backends.empty()) return Instance(inst);
    std::string why;
    for (const auto& r : inst->unavailable) {
        // Narrowed refusals are skipped. Example: with QV_GPU_BACKEND=gl and GL failing, the
        // message is "no back end could start (OpenGL ES: <error>)". If every refusal is narrowed,
        // the generic message is used.
        if (r.narrowed) continue;
        if (!why.empty()) why += "; ";
        why += fmt::format("{}: {}", backend_name(r.backend), r.reason);
    }
    return Result<Instance>::failure(why.empty() ? "no back end of the requested ones is available"
                                                 : "no back end could start (" + why + ")");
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
    if (!impl_) return std::nullopt;
    auto choice = choose_adapter(impl_->backends, options);
    if (!choice.adapter) return std::nullopt;
    return Adapter(std::move(choice.adapter));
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
    // Every requested feature must already be offered by the adapter; the limits are checked the
    // same way next.
    if (!contains(impl_->features, desc.required_features)) {
        return R::failure("the adapter does not offer the requested features");
    }
    std::string failing;
    if (!desc.required_limits.fits_within(impl_->limits, &failing)) {
        return R::failure("the adapter does not reach the requested limit " + failing);
    }
    // impl_ is passed as self so that the device keeps its adapter alive.
    auto core = impl_->create_device(impl_, desc);
    if (!core) return R::failure(core.error());
    // When both the Device and the Queue handles are gone, ~DeviceOwner calls tear_down on the
    // core.
    auto owner = std::make_shared<DeviceOwner>();
    owner->core = *core;
    return DeviceAndQueue{Device(owner), Queue(owner)};
}

}  // namespace engine_rhi
