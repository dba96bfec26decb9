#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine_rhi/device.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/result.hpp"
#include "engine_rhi/surface.hpp"
#include "engine_rhi/types.hpp"
#include "engine_rhi/window.hpp"

namespace engine_rhi {

enum class InstanceFlags : std::uint32_t {
    None = 0,
    Debug = 1u << 0,       // debug names and the driver's debug messages
    Validation = 1u << 1,  // the Khronos validation layer; each message is logged and counted
};
ENGINE_RHI_FLAGS(InstanceFlags)

struct InstanceDescriptor {
    Backends backends = Backends::All;
    InstanceFlags flags = InstanceFlags::None;
};

struct RequestAdapterOptions {
    PowerPreference power_preference = PowerPreference::None;
    bool force_fallback_adapter = false;  // only a software (CPU) adapter
    WindowSurface compatible_surface{};     // empty: no surface needed
};

struct DeviceAndQueue {
    Device device{};
    Queue queue{};
};

class Adapter : public Handle<detail::AdapterImpl> {
public:
    using Handle::Handle;

    AdapterInfo get_info() const;
    Features features() const;
    // What the hardware offers (devices are created with the WebGPU defaults).
    Limits limits() const;
    bool is_surface_supported(const WindowSurface& surface) const;

    Result<DeviceAndQueue> request_device(const DeviceDescriptor& desc = {}) const;
};

class Instance : public Handle<detail::InstanceImpl> {
public:
    using Handle::Handle;

    // Fails only when no back end could start at all; the error names each
    // back end with its reason.
    static Result<Instance> create(const InstanceDescriptor& desc = {});

    // Every usable adapter of the given back ends, in the system's order.
    std::vector<Adapter> enumerate_adapters(Backends backends = Backends::All) const;
    // The best adapter of all back ends for the options, by what it is: with
    // high performance discrete > integrated > other hardware > CPU, with low
    // power integrated first; Vulkan before OpenGL ES among equals.
    std::optional<Adapter> request_adapter(const RequestAdapterOptions& options = {}) const;

    Result<WindowSurface> create_surface(std::shared_ptr<Window> window) const;

    // Messages of the validation layer so far (InstanceFlags::Validation).
    std::uint64_t validation_message_count() const;
};

// Ranks a device type for a power preference; higher is preferred.
int adapter_rank(DeviceType type, PowerPreference preference);

}  // namespace engine_rhi
