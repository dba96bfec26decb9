/*
 * Draws the GUI library's per-frame meshes onto a render target with one pipeline and one font
 * texture. Construction creates the bind group layouts, screen uniform, sampler and pipeline.
 * render() uploads the font atlas when needed. It then copies each draw list's vertices and
 * indices back to back into staging vectors and uploads them into buffers that only grow. Finally
 * it records one pass that loads the target and draws each command inside its clipped scissor. The
 * pass descriptor, staging vectors and buffers are kept between frames to reuse their storage.
 */
#include "engine_editor/gui_renderer.hpp"

#include <algorithm>
#include <cstring>

#include <imgui.h>

#include "embedded.hpp"

namespace engine_editor {

namespace {

// The vertex attributes below read position and uv as two floats each and the colour as one 32-bit
// value: 20 bytes per vertex.
static_assert(sizeof(ImDrawVert) == 20, "vertex layout of the overlay pipeline");
// The pass binds the index buffer as Uint16, which matches only 2-byte indices.
static_assert(sizeof(ImDrawIdx) == 2, "the overlay draws 16-bit indices");

// Matches the 16-byte uniform binding: pixel size, pixels per point, and 1 or 0 depending on
// whether the target format is sRGB.
struct ScreenUniform {
    float size_px[2];
    float pixels_per_point;
    float srgb_target;
};
static_assert(sizeof(ScreenUniform) == 16);

// A marker for the font atlas in the GUI's texture ids: it is the only texture.
ImTextureID font_texture_id() { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(1)); }

// Rounds up to a multiple of 4; for example, 6 bytes becomes (6 + 3) & ~3 = 8.
std::uint64_t padded4(std::uint64_t bytes) { return (bytes + 3) & ~std::uint64_t{3}; }

// A buffer of at least `bytes`, replacing a smaller one: doubling growth,
// never shrinking.
void ensure_capacity(const engine_rhi::Device& device, engine_rhi::Buffer& buffer, std::uint64_t& capacity,
                     std::uint64_t bytes, engine_rhi::BufferUsages usage, const char* label) {
    // A missing buffer is created even when `capacity` already covers `bytes`.
    if (bytes <= capacity && buffer) return;
    // Growth starts from the old capacity or 4096 bytes, whichever is larger. For example, a first
    // request of 10000 bytes doubles 4096 to 8192 and then 16384.
    std::uint64_t size = std::max<std::uint64_t>(capacity, 4096);
    while (size < bytes) size *= 2;
    // CopyDst is always added, because contents arrive through queue writes. The old buffer is
    // replaced, so earlier contents are not kept.
    buffer = device.create_buffer({label, size, usage | engine_rhi::BufferUsages::CopyDst});
    capacity = size;
}

}  // namespace

ScreenDescriptor screen_description(engine_rhi::PhysicalSize inner_size, float pixels_per_point) {
    // A side of 0 becomes 1, so the uniform never carries a zero size.
    return {std::max<std::uint32_t>(inner_size.width, 1), std::max<std::uint32_t>(inner_size.height, 1),
            pixels_per_point};
}

GuiRenderer::GuiRenderer(const engine_rhi::Device& device, engine_rhi::TextureFormat format) : format_(format) {
    using namespace engine_rhi;
    // Group 0 holds the 16-byte screen uniform for the vertex stage. Group 1, built per font
    // upload, holds the atlas view and the sampler.
    const BindGroupLayout screen_bgl = device.create_bind_group_layout(
        {"overlay-screen-bgl", {{0, ShaderStages::Vertex, BufferBindingLayout{BufferBindingType::Uniform, false, 16}}}});
    texture_bgl_ = device.create_bind_group_layout(
        {"overlay-texture-bgl",
         {{0, ShaderStages::Fragment, TextureBindingLayout{}}, {1, ShaderStages::Fragment, SamplerBindingLayout{}}}});
    screen_buffer_ = device.create_buffer(
        {"overlay-screen", sizeof(ScreenUniform), BufferUsages::Uniform | BufferUsages::CopyDst});
    screen_bind_ = device.create_bind_group({"overlay-screen-bind", screen_bgl, {{0, screen_buffer_.as_entire_binding()}}});
    SamplerDescriptor sd;
    sd.label = "overlay-font-sampler";
    sd.mag_filter = FilterMode::Linear;
    sd.min_filter = FilterMode::Linear;
    sampler_ = device.create_sampler(sd);

    const ShaderModule shader =
        device.create_shader_module({"overlay-shader", std::string(embedded::overlay_shader()), {}});
    RenderPipelineDescriptor pd;
    pd.label = "overlay-pipeline";
    pd.layout = device.create_pipeline_layout({"overlay-pipeline-layout", {screen_bgl, texture_bgl_}});
    pd.vertex.module = shader;
    pd.vertex.entry_point = "vs_main";
    // One interleaved vertex stream with offsets from ImDrawVert: pos at location 0, uv at 1,
    // colour at 2.
    pd.vertex.buffers = {{sizeof(ImDrawVert),
                          VertexStepMode::Vertex,
                          {{VertexFormat::Float32x2, offsetof(ImDrawVert, pos), 0},
                           {VertexFormat::Float32x2, offsetof(ImDrawVert, uv), 1},
                           {VertexFormat::Uint32, offsetof(ImDrawVert, col), 2}}}};
    pd.primitive.topology = PrimitiveTopology::TriangleList;
    // No culling, so triangles draw whatever their winding.
    pd.primitive.cull_mode = CullMode::None;
    pd.multisample.count = 1;
    FragmentState fs;
    fs.module = shader;
    fs.entry_point = "fs_main";
    // The GUI's colours carry straight (not premultiplied) alpha.
    fs.targets = {ColorTargetState{format, BlendState::alpha_blending(), ColorWrites::All}};
    pd.fragment = fs;
    pipeline_ = device.create_render_pipeline(pd);

    pass_.label = "overlay-pass";
    // One colour attachment, whose view and load and store operations render() fills in each
    // frame.
    pass_.color_attachments.emplace_back(RenderPassColorAttachment{});
}

void GuiRenderer::upload_fonts(const engine_rhi::Gpu& gpu, ImFontAtlas& fonts) {
    using namespace engine_rhi;
    unsigned char* pixels = nullptr;
    int width = 0, height = 0;
    fonts.GetTexDataAsRGBA32(&pixels, &width, &height);
    // An atlas without pixels leaves the old texture and bind group as they were.
    if (!pixels || width <= 0 || height <= 0) return;
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
    TextureDescriptor td;
    td.label = "overlay-font";
    td.size = {w, h, 1};
    td.format = TextureFormat::Rgba8Unorm;
    td.usage = TextureUsages::TextureBinding | TextureUsages::CopyDst;
    font_texture_ = gpu.device.create_texture(td);
    // Tightly packed RGBA rows: a 512x128 atlas writes 512 * 128 * 4 = 262144 bytes with 2048
    // bytes per row.
    gpu.queue.write_texture({font_texture_}, std::as_bytes(std::span(pixels, std::size_t{w} * h * 4)),
                            {0, w * 4, h}, {w, h, 1});
    font_bind_ = gpu.device.create_bind_group(
        {"overlay-font-bind", texture_bgl_, {{0, font_texture_.create_view()}, {1, sampler_}}});
    // Marking the atlas with the fixed id lets render() tell whether this upload still matches it.
    fonts.SetTexID(font_texture_id());
    // The GPU copy is all that is needed from now on.
    fonts.ClearTexData();
}

void GuiRenderer::render(const engine_rhi::Gpu& gpu, engine_rhi::CommandEncoder& encoder,
                         const engine_rhi::TextureView& target, const ImDrawData& draw_data, ImFontAtlas& fonts,
                         const ScreenDescriptor& screen) {
    using namespace engine_rhi;
    // The upload runs on the first frame, when the atlas lacks the marker id, and when no font
    // bind group exists yet.
    if (fonts.TexID != font_texture_id() || !font_bind_) upload_fonts(gpu, fonts);

    // Vertices and indices of every list, back to back.
    vertex_staging_.clear();
    // clear() keeps the capacity, so steady frames reuse the staging storage.
    index_staging_.clear();
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList* list = draw_data.CmdLists[n];
        const auto* v = reinterpret_cast<const std::byte*>(list->VtxBuffer.Data);
        const auto* i = reinterpret_cast<const std::byte*>(list->IdxBuffer.Data);
        vertex_staging_.insert(vertex_staging_.end(), v, v + list->VtxBuffer.Size * sizeof(ImDrawVert));
        index_staging_.insert(index_staging_.end(), i, i + list->IdxBuffer.Size * sizeof(ImDrawIdx));
    }
    // write_buffer takes multiples of 4 bytes; 16-bit indices may leave 2 over.
    index_staging_.resize(padded4(index_staging_.size()), std::byte{0});

    const ScreenUniform uniform{{static_cast<float>(screen.width_px), static_cast<float>(screen.height_px)},
                                screen.pixels_per_point,
                                is_srgb(format_) ? 1.0f : 0.0f};
    // The uniform is written every frame, so a resized target or a changed ratio takes effect at
    // once.
    gpu.queue.write_buffer(screen_buffer_, 0, std::as_bytes(std::span(&uniform, 1)));
    // With no vertices nothing is uploaded, and the buffers may still be absent; the loop below
    // then binds nothing.
    if (!vertex_staging_.empty()) {
        ensure_capacity(gpu.device, vertex_buffer_, vertex_capacity_, vertex_staging_.size(), BufferUsages::Vertex,
                        "overlay-vertices");
        ensure_capacity(gpu.device, index_buffer_, index_capacity_, index_staging_.size(), BufferUsages::Index,
                        "overlay-indices");
        gpu.queue.write_buffer(vertex_buffer_, 0, vertex_staging_);
        gpu.queue.write_buffer(index_buffer_, 0, index_staging_);
    }

    auto& color = *pass_.color_attachments.front();
    color.view = target;
    color.load_op = LoadOp::Load;
    color.store_op = StoreOp::Store;
    // The pass loads the target, so the overlay draws on top of the frame already in it.
    RenderPassEncoder pass = encoder.begin_render_pass(pass_);
    // Clears the stored view once the pass has begun, so the kept descriptor holds no target
    // between frames.
    color.view = {};

    // Clip rectangles are in GUI points; the target bounds them in pixels.
    const Texture texture = target.texture();
    // The scissor is bounded by the smaller of the screen size and the target texture's size;
    // without a texture, the screen size alone applies.
    const std::uint32_t limit_w = std::min(screen.width_px, texture ? texture.width() : screen.width_px);
    const std::uint32_t limit_h = std::min(screen.height_px, texture ? texture.height() : screen.height_px);
    const ImVec2 origin = draw_data.DisplayPos;
    const float scale = screen.pixels_per_point;
    bool bound = false;
    std::uint32_t vertex_base = 0, index_base = 0;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList* list = draw_data.CmdLists[n];
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            // Callback commands and empty commands are skipped.
            if (cmd.UserCallback || cmd.ElemCount == 0) continue;
            // Clip rectangles are moved to the display origin and scaled to pixels. For example,
            // ClipRect.x = 10 with origin 0 and ratio 2 gives x0 = 20.
            const float x0 = std::clamp((cmd.ClipRect.x - origin.x) * scale, 0.0f, static_cast<float>(limit_w));
            const float y0 = std::clamp((cmd.ClipRect.y - origin.y) * scale, 0.0f, static_cast<float>(limit_h));
            const float x1 = std::clamp((cmd.ClipRect.z - origin.x) * scale, 0.0f, static_cast<float>(limit_w));
            const float y1 = std::clamp((cmd.ClipRect.w - origin.y) * scale, 0.0f, static_cast<float>(limit_h));
            const auto sx = static_cast<std::uint32_t>(x0), sy = static_cast<std::uint32_t>(y0);
            // The far edges round to the nearest pixel while the near edges truncate. For example,
            // x0 = 20.4 gives sx = 20 and x1 = 99.6 gives ex = 100.
            const auto ex = static_cast<std::uint32_t>(x1 + 0.5f), ey = static_cast<std::uint32_t>(y1 + 0.5f);
            // A rectangle clipped down to nothing would be an empty scissor, so the command is
            // skipped.
            if (ex <= sx || ey <= sy) continue;
            // The state is bound only once a command will actually draw, so a frame with nothing
            // visible records an empty pass.
            if (!bound) {
                pass.set_pipeline(pipeline_);
                pass.set_bind_group(0, screen_bind_);
                pass.set_bind_group(1, font_bind_);
                pass.set_vertex_buffer(0, vertex_buffer_);
                pass.set_index_buffer(index_buffer_, IndexFormat::Uint16);
                bound = true;
            }
            pass.set_scissor_rect(sx, sy, std::min(ex, limit_w) - sx, std::min(ey, limit_h) - sy);
            // The lists were staged back to back, so offsets are shifted by the counts of earlier
            // lists. For example, after a list of 100 vertices and 300 indices, a command with
            // IdxOffset 6 starts at index 306 with base vertex 100.
            pass.draw_indexed(cmd.ElemCount, 1, index_base + cmd.IdxOffset,
                              static_cast<std::int32_t>(vertex_base + cmd.VtxOffset), 0);
        }
        vertex_base += static_cast<std::uint32_t>(list->VtxBuffer.Size);
        index_base += static_cast<std::uint32_t>(list->IdxBuffer.Size);
    }
    pass.end();
}

}  // namespace engine_editor
