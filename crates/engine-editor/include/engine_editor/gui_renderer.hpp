#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine_rhi/engine_rhi.hpp"

struct ImDrawData;
struct ImFontAtlas;

namespace engine_editor {

// What the GUI's meshes are drawn onto: physical pixels and the GUI's
// pixels-per-point ratio.
struct ScreenDescriptor {
    std::uint32_t width_px = 1;
    std::uint32_t height_px = 1;
    float pixels_per_point = 1.0f;
};

// The window's inner size with each side at least 1.
ScreenDescriptor screen_description(engine_rhi::PhysicalSize inner_size, float pixels_per_point);

// The GUI's renderer on the GPU layer: one pipeline, the font atlas as a
// texture, vertex and index buffers that grow and never shrink.
class GuiRenderer {
public:
    GuiRenderer() = default;
    // No depth buffer, one sample per pixel, no dithering.
    GuiRenderer(const engine_rhi::Device& device, engine_rhi::TextureFormat format);

    // Uploads the atlas when it is new or changed, then the frame's vertices,
    // indices and screen uniform, and draws them in a pass of its own that
    // loads and stores `target`.
    void render(const engine_rhi::Gpu& gpu, engine_rhi::CommandEncoder& encoder, const engine_rhi::TextureView& target,
                const ImDrawData& draw_data, ImFontAtlas& fonts, const ScreenDescriptor& screen);

    std::uint64_t vertex_capacity() const { return vertex_capacity_; }
    std::uint64_t index_capacity() const { return index_capacity_; }

private:
    void upload_fonts(const engine_rhi::Gpu& gpu, ImFontAtlas& fonts);

    engine_rhi::TextureFormat format_ = engine_rhi::TextureFormat::Undefined;
    engine_rhi::RenderPipeline pipeline_;
    engine_rhi::BindGroupLayout texture_bgl_;
    engine_rhi::Buffer screen_buffer_;
    engine_rhi::BindGroup screen_bind_;
    engine_rhi::Sampler sampler_;
    engine_rhi::Texture font_texture_;
    engine_rhi::BindGroup font_bind_;
    engine_rhi::Buffer vertex_buffer_;
    std::uint64_t vertex_capacity_ = 0;  // bytes
    engine_rhi::Buffer index_buffer_;
    std::uint64_t index_capacity_ = 0;  // bytes
    // Staging of one frame's meshes, kept for its storage.
    std::vector<std::byte> vertex_staging_;
    std::vector<std::byte> index_staging_;
    engine_rhi::RenderPassDescriptor pass_;
};

}  // namespace engine_editor
