#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine_rhi/handle.hpp"
#include "engine_rhi/result.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/types.hpp"
#include "engine_rhi/window.hpp"

namespace engine_rhi {

class Adapter;
class Device;

enum class PresentMode : std::uint8_t { AutoVsync, AutoNoVsync, Fifo, FifoRelaxed, Immediate, Mailbox };

enum class CompositeAlphaMode : std::uint8_t { Auto, Opaque, PreMultiplied, PostMultiplied, Inherit };

std::string_view to_string(PresentMode m);
std::string_view to_string(CompositeAlphaMode m);

struct SurfaceCapabilities {
    std::vector<TextureFormat> formats{};  // in the order the system prefers them
    std::vector<PresentMode> present_modes{};
    std::vector<CompositeAlphaMode> alpha_modes{};
    TextureUsages usages = TextureUsages::None;
};

struct SurfaceConfiguration {
    TextureUsages usage = TextureUsages::RenderAttachment;
    TextureFormat format = TextureFormat::Undefined;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PresentMode present_mode = PresentMode::Fifo;
    std::uint32_t desired_maximum_frame_latency = 2;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Auto;
    std::vector<TextureFormat> view_formats{};
};

// Why no texture could be acquired. Outdated and Lost ask for a
// reconfiguration; the others for trying again next frame.
enum class SurfaceError : std::uint8_t { Timeout, Outdated, Lost, OutOfMemory, DeviceLost, Other };

std::string_view to_string(SurfaceError e);

class WindowSurface;

// The acquired texture of one frame. Present it, or drop it to give it back
// unpresented.
class SurfaceTexture {
public:
    Texture texture{};
    bool suboptimal = false;

    void present();

    std::shared_ptr<detail::SurfaceImpl> surface_{};
    std::uint32_t image_index_ = 0;
    std::uint64_t generation_ = 0;
};

// A presentation surface of a window (the GPU abstraction's surface object).
class WindowSurface : public Handle<detail::SurfaceImpl> {
public:
    using Handle::Handle;

    SurfaceCapabilities get_capabilities(const Adapter& adapter) const;
    // Applies a configuration, replacing any earlier one. Errors go to the
    // device's error channel and leave the surface unconfigured.
    void configure(const Device& device, const SurfaceConfiguration& config) const;
    Result<SurfaceTexture, SurfaceError> get_current_texture() const;
    std::shared_ptr<Window> window() const;
};

}  // namespace engine_rhi
