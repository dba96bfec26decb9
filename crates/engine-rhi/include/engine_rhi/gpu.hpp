#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "engine_rhi/device.hpp"
#include "engine_rhi/instance.hpp"
#include "engine_rhi/result.hpp"
#include "engine_rhi/surface.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/window.hpp"

namespace engine_rhi {

struct GpuAndSurface;

// The GPU context of the window.
struct Gpu {
    Instance instance{};
    Adapter adapter{};
    Device device{};   // labelled "engine-device"
    Queue queue{};

    // Brings up the GPU for the window and returns it with the configured
    // surface. Failure ends the process with its fatal message.
    static GpuAndSurface create(std::shared_ptr<Window> window);
    // The same steps, returning the fatal message instead of ending the
    // process. `instance_desc` lets tests turn validation on or narrow the
    // back ends; QV_GPU_BACKEND narrows them further.
    static Result<GpuAndSurface> try_create(std::shared_ptr<Window> window,
                                            const InstanceDescriptor& instance_desc = {});
};

// The window surface and the configuration last applied to it.
struct Surface {
    WindowSurface surface{};
    SurfaceConfiguration config{};

    // Applies `config` again (after its width and height were changed).
    void reconfigure(const Device& device) const { surface.configure(device, config); }
};

struct GpuAndSurface {
    Gpu gpu{};
    Surface surface{};
};

// The first sRGB format of the list, else its first format (Undefined when empty).
TextureFormat choose_surface_format(std::span<const TextureFormat> formats);

// A 32-bit float depth texture "depth-texture" of max(width, 1) × max(height, 1),
// usable as render attachment and sampled; returns its default view (which
// keeps the texture alive).
TextureView create_depth_texture(const Device& device, std::uint32_t width, std::uint32_t height);

}  // namespace engine_rhi
