// The renderer's GPU objects: created once by the constructor, the
// window-sized ones again by resize, the instance buffers when they grow.

#include <algorithm>
#include <bit>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "engine_core/assets.hpp"
#include "engine_render/renderer.hpp"
#include "engine_render/shaders.hpp"

namespace engine_render {

using namespace engine_rhi;

namespace {

// Uniform buffers take CopyDst so the queue can write their contents in place.
constexpr BufferUsages kUniform = BufferUsages::Uniform | BufferUsages::CopyDst;
// Per-instance vertex buffers, refilled by copies. grow_instance_buffer falls back to this usage
// when there is no buffer yet.
constexpr BufferUsages kInstances = BufferUsages::Vertex | BufferUsages::CopyDst;
// Shadow maps are rendered into one layer at a time and sampled as whole arrays.
constexpr TextureUsages kDepthUsage = TextureUsages::TextureBinding | TextureUsages::RenderAttachment;

Buffer make_buffer(const Device& device, std::string label, std::uint64_t size, BufferUsages usage) {
    return device.create_buffer({.label = std::move(label), .size = size, .usage = usage});
}

// A dynamic binding lets each draw pick its offset into the buffer at bind time; only the
// shadow-camera layout asks for it.
BindGroupLayoutEntry uniform_entry(std::uint32_t binding, ShaderStages visibility, bool dynamic = false) {
    return {binding, visibility, BufferBindingLayout{.type = BufferBindingType::Uniform, .has_dynamic_offset = dynamic}};
}

// Texture bindings are read only by fragment shaders and are never multisampled.
BindGroupLayoutEntry texture_entry(std::uint32_t binding, TextureSampleType type, TextureViewDimension dimension) {
    return {binding, ShaderStages::Fragment,
            TextureBindingLayout{.sample_type = type, .view_dimension = dimension, .multisampled = false}};
}

// Binding 0 covers the whole buffer, matching the single-entry layouts built with uniform_entry(0,
// ...).
BindGroup whole_buffer_bind(const Device& device, std::string label, const BindGroupLayout& layout,
                            const Buffer& buffer) {
    return device.create_bind_group({.label = std::move(label),
                                     .layout = layout,
                                     .entries = {{0, buffer.as_entire_binding()}}});
}

ShaderModule make_shader(const Device& device, std::string label, std::string_view code) {
    return device.create_shader_module({.label = std::move(label), .code = std::string(code)});
}

// The arguments come in the order format, byte offset, shader location.
VertexAttribute attr(VertexFormat format, std::uint64_t offset, std::uint32_t location) {
    return {format, offset, location};
}

// The 32-byte vertex of every mesh buffer (locations 0..2).
VertexBufferLayout mesh_vertex_layout() {
    // Offsets 0, 12 and 24 pack three, three and two floats into exactly the 32-byte stride.
    return {.array_stride = 32,
            .step_mode = VertexStepMode::Vertex,
            .attributes = {attr(VertexFormat::Float32x3, 0, 0), attr(VertexFormat::Float32x3, 12, 1),
                           attr(VertexFormat::Float32x2, 24, 2)}};
}

// MeshInstance (locations 3..8).
VertexBufferLayout mesh_instance_layout() {
    // Six four-float attributes at 16-byte steps read bytes 0 to 95 of each record. Locations
    // start at 3 because the mesh vertex buffer holds 0 to 2 in the same pipelines.
    return {.array_stride = sizeof(MeshInstance),
            .step_mode = VertexStepMode::Instance,
            .attributes = {attr(VertexFormat::Float32x4, 0, 3), attr(VertexFormat::Float32x4, 16, 4),
                           attr(VertexFormat::Float32x4, 32, 5), attr(VertexFormat::Float32x4, 48, 6),
                           attr(VertexFormat::Float32x4, 64, 7), attr(VertexFormat::Float32x4, 80, 8)}};
}

VertexBufferLayout sprite_instance_layout() {
    // The attributes end at byte 52 (two, two, one, four, two and two floats). These pipelines
    // have no per-vertex buffer, so locations start at 0.
    return {.array_stride = sizeof(SpriteInstance),
            .step_mode = VertexStepMode::Instance,
            .attributes = {attr(VertexFormat::Float32x2, 0, 0), attr(VertexFormat::Float32x2, 8, 1),
                           attr(VertexFormat::Float32, 16, 2), attr(VertexFormat::Float32x4, 20, 3),
                           attr(VertexFormat::Float32x2, 36, 4), attr(VertexFormat::Float32x2, 44, 5)}};
}

VertexBufferLayout particle_instance_layout() {
    // Reads bytes 0 to 47 as three, one, four, one and three floats, again from location 0 with no
    // per-vertex buffer.
    return {.array_stride = sizeof(ParticleInstance),
            .step_mode = VertexStepMode::Instance,
            .attributes = {attr(VertexFormat::Float32x3, 0, 0), attr(VertexFormat::Float32, 12, 1),
                           attr(VertexFormat::Float32x4, 16, 2), attr(VertexFormat::Float32, 32, 3),
                           attr(VertexFormat::Float32x3, 36, 4)}};
}

// Only the first 20 bytes of the 32-byte record are read.
VertexBufferLayout fire_instance_layout() {
    return {.array_stride = sizeof(FireInstance),
            .step_mode = VertexStepMode::Instance,
            .attributes = {attr(VertexFormat::Float32x3, 0, 0), attr(VertexFormat::Float32, 12, 1),
                           attr(VertexFormat::Float32, 16, 2)}};
}

BlendState additive_blending() {
    // Colour is src * src alpha + dst and alpha is src + dst, so overlapping particles can only
    // brighten what lies behind them.
    return {{BlendFactor::SrcAlpha, BlendFactor::One, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::One, BlendOperation::Add}};
}

BlendState one_one_blending() {
    // Source and destination are summed at full weight, alpha included, whatever the source alpha.
    return {{BlendFactor::One, BlendFactor::One, BlendOperation::Add},
            {BlendFactor::One, BlendFactor::One, BlendOperation::Add}};
}

// What varies between the eleven pipelines; the rest is common to all.
struct PipelineSetup {
    std::string label;
    PipelineLayout layout;
    ShaderModule module;
    std::string vertex_entry;
    std::vector<VertexBufferLayout> buffers;
    std::optional<std::string> fragment_entry;  // none: no fragment stage
    bool color_target = true;
    std::optional<BlendState> blend;  // none: the source replaces without blending
    CullMode cull = CullMode::None;
    bool depth_write = false;
    CompareFunction depth_compare = CompareFunction::Always;
    DepthBiasState bias{};
};

// Every pipeline draws triangle lists with counter-clockwise front faces and one sample, and
// carries a Depth32Float depth state even when it neither tests nor writes depth.
RenderPipeline make_pipeline(const Device& device, TextureFormat color_format, PipelineSetup setup) {
    RenderPipelineDescriptor desc{
        .label = std::move(setup.label),
        .layout = std::move(setup.layout),
        .vertex = {.module = setup.module, .entry_point = std::move(setup.vertex_entry), .buffers = std::move(setup.buffers)},
        .primitive = {.topology = PrimitiveTopology::TriangleList,
                      .strip_index_format = std::nullopt,
                      .front_face = FrontFace::Ccw,
                      .cull_mode = setup.cull,
                      .unclipped_depth = false},
        .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                           .depth_write_enabled = setup.depth_write,
                                           .depth_compare = setup.depth_compare,
                                           .stencil = {},
                                           .bias = setup.bias},
        .multisample = {.count = 1, .mask = ~0u, .alpha_to_coverage_enabled = false},
        .fragment = std::nullopt,
    };
    // Without a fragment entry the pipeline has only a vertex stage and produces depth alone.
    if (setup.fragment_entry) {
        FragmentState fragment{.module = setup.module, .entry_point = *setup.fragment_entry, .targets = {}};
        // color_target false gives a fragment stage with no colour outputs, as the cutout shadow
        // pipeline uses.
        if (setup.color_target)
            fragment.targets.push_back(
                ColorTargetState{.format = color_format, .blend = setup.blend, .write_mask = ColorWrites::All});
        desc.fragment = std::move(fragment);
    }
    return device.create_render_pipeline(desc);
}

// Bindings 0 to 4 follow binocular_bgl: the params uniform, the two eye colour views (Float) and
// the two depth views (Depth). The bind group holds these views, so it must be rebuilt whenever
// one of them is recreated.
BindGroup make_binocular_bind(const Device& device, const BindGroupLayout& layout, const Buffer& params,
                              const TextureView& eye_left, const TextureView& eye_right,
                              const TextureView& left_depth, const TextureView& right_depth) {
    return device.create_bind_group({.label = "binocular-bind",
                                     .layout = layout,
                                     .entries = {{0, params.as_entire_binding()},
                                                 {1, eye_left},
                                                 {2, eye_right},
                                                 {3, left_depth},
                                                 {4, right_depth}}});
}

// A square depth map of layers.size() layers "<label>": returns the view of
// the whole array (sampled, "<label>-array") and fills `layers` with one view
// per layer (rendered into, `layer_label`).
TextureView make_shadow_map(const Device& device, const std::string& label, std::uint32_t size,
                            const std::string& layer_label, std::span<TextureView> layers) {
    // One D2 texture with one array layer per entry of layers; for example, size 512 with 4
    // entries is 512 x 512 x 4.
    const auto count = static_cast<std::uint32_t>(layers.size());
    const Texture texture = device.create_texture({.label = label,
                                                   .size = {size, size, count},
                                                   .mip_level_count = 1,
                                                   .sample_count = 1,
                                                   .dimension = TextureDimension::D2,
                                                   .format = TextureFormat::Depth32Float,
                                                   .usage = kDepthUsage});
    // The array view matches the D2Array depth bindings of the shadow layout.
    TextureView array = texture.create_view({.label = label + "-array", .dimension = TextureViewDimension::D2Array});
    for (std::uint32_t i = 0; i < count; ++i)
        layers[i] = texture.create_view({.label = layer_label,
                                         .dimension = TextureViewDimension::D2,
                                         .base_array_layer = i,
                                         .array_layer_count = 1});
    return array;
}

// A layer that was never rendered must read as lit: new textures are
// zero-filled, and depth 0 compares as fully shadowed.
void clear_to_far(const Device& device, const Queue& queue, std::span<const TextureView> layers) {
    CommandEncoder encoder = device.create_command_encoder({.label = "shadow-clear"});
    // One encoder, one empty pass per layer and a single submit: each pass clears its layer to 1.0
    // and stores it.
    for (const TextureView& layer : layers) {
        RenderPassEncoder pass = encoder.begin_render_pass({
            .label = "shadow-clear-pass",
            .color_attachments = {},
            .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = layer,
                                                                         .depth_load_op = LoadOp::Clear,
                                                                         .depth_store_op = StoreOp::Store,
                                                                         .depth_clear_value = 1.0f},
        });
        pass.end();
    }
    queue.submit(encoder.finish());
}

}  // namespace

std::uint64_t shadow_camera_stride_for(std::uint64_t min_uniform_offset_alignment) {
    // An alignment of 0 is taken as 1, so the division below never divides by zero.
    const std::uint64_t a = std::max<std::uint64_t>(min_uniform_offset_alignment, 1);
    // Rounds up to a multiple of the alignment: a size of 80 with alignment 256 gives 256, and
    // with alignment 32 gives 96.
    return (sizeof(ShadowCamera) + a - 1) / a * a;
}

bool grow_instance_buffer(const Device& device, Buffer& buffer, std::size_t& capacity, std::size_t n,
                          std::uint64_t record_size, std::string_view label) {
    // Returns false and leaves the buffer untouched when it already holds n records.
    if (n <= capacity) return false;
    // largest is the top power of two of size_t. Past it, bit_ceil would have no representable
    // result, so a larger n is capped there; for example, n = 100 gives 128.
    constexpr std::size_t largest = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 1);
    const std::size_t grown = n > largest ? largest : std::bit_ceil(n);
    // A replaced buffer keeps its own usage. The new buffer starts without the old contents, and
    // the true result reports that the buffer object changed.
    const BufferUsages usage = buffer ? buffer.usage() : kInstances;
    // The size is grown records times record_size bytes: 128 records of 96 bytes take 12288 bytes.
    buffer = make_buffer(device, std::string(label), static_cast<std::uint64_t>(grown) * record_size, usage);
    capacity = grown;
    return true;
}

TextureView Renderer::make_eye_target(const Device& device, std::uint32_t width, std::uint32_t height,
                                      TextureFormat format) {
    // Sizes are clamped to at least 1, so a 0 x 0 window still gets a 1 x 1 target.
    const Texture texture = device.create_texture({
        .label = "eye-color",
        .size = {std::max(width, 1u), std::max(height, 1u), 1},
        .mip_level_count = 1,
        .sample_count = 1,
        .dimension = TextureDimension::D2,
        .format = format,
        .usage = TextureUsages::TextureBinding | TextureUsages::RenderAttachment,
    });
    return texture.create_view();
}

// Each layout is made before the bind groups and pipelines that name it. The surface's format
// becomes the colour format of every pipeline and eye target.
Renderer::Renderer(const Gpu& gpu, const Surface& surface, gpu_assets::GpuAssets& assets) {
    const Device& device = gpu.device;
    const TextureFormat format = surface.config.format;
    const std::uint32_t width = surface.config.width;
    const std::uint32_t height = surface.config.height;

    // The built-in bitmap font and its atlas.
    font.build_bitmap(assets);

    // The camera and scene-uniform layouts.
    const BindGroupLayout camera2d_bgl = device.create_bind_group_layout(
        {.label = "camera2d-bgl", .entries = {uniform_entry(0, ShaderStages::Vertex | ShaderStages::Fragment)}});
    // This layout is shared by the three globals buffers, so any of their bind groups fits group 0
    // of the mesh and billboard pipelines.
    const BindGroupLayout globals_bgl = device.create_bind_group_layout(
        {.label = "globals-bgl", .entries = {uniform_entry(0, ShaderStages::Vertex | ShaderStages::Fragment)}});

    // Camera, scene-uniform and the first instance buffers.
    camera2d_buffer = make_buffer(device, "camera2d", 64, kUniform);
    // camera2d_bgl serves the camera2d and UI camera buffers alike; each buffer is 64 bytes, room
    // for one 4 x 4 float matrix.
    camera2d_bind = whole_buffer_bind(device, "camera2d-bind", camera2d_bgl, camera2d_buffer);
    sprite_instances.create(device);
    ui_camera_buffer = make_buffer(device, "ui-camera", 64, kUniform);
    ui_camera_bind = whole_buffer_bind(device, "ui-camera-bind", camera2d_bgl, ui_camera_buffer);
    ui_instances.create(device);
    globals_buffer = make_buffer(device, "globals", sizeof(Globals), kUniform);
    globals_bind = whole_buffer_bind(device, "globals-bind", globals_bgl, globals_buffer);
    eye_globals_buffer = make_buffer(device, "eye-globals", sizeof(Globals), kUniform);
    eye_globals_bind = whole_buffer_bind(device, "eye-globals-bind", globals_bgl, eye_globals_buffer);
    center_globals_buffer = make_buffer(device, "center-globals", sizeof(Globals), kUniform);
    center_globals_bind = whole_buffer_bind(device, "center-globals-bind", globals_bgl, center_globals_buffer);
    mesh_instances.create(device);

    // Shadow maps: the array views are sampled, the layer views rendered.
    const TextureView sun_shadow_array =
        make_shadow_map(device, "sun-shadow", 2048, "sun-shadow-cascade", sun_shadow_layers);
    // The sun map is 2048 square per layer and the point-light map 512 square per layer; their
    // layer counts come from the two member spans.
    const TextureView point_shadow_array =
        make_shadow_map(device, "point-shadow", 512, "point-shadow-layer", point_shadow_layers);
    // Submitted on the queue right after creation, so the clears come before any later submission
    // that samples the maps.
    clear_to_far(device, gpu.queue, sun_shadow_layers);
    clear_to_far(device, gpu.queue, point_shadow_layers);

    // Sampling the shadow maps: one unfiltered comparison tap per lookup.
    const Sampler shadow_sampler = device.create_sampler({.label = "shadow-sampler",
                                                          .address_mode_u = AddressMode::ClampToEdge,
                                                          .address_mode_v = AddressMode::ClampToEdge,
                                                          .address_mode_w = AddressMode::ClampToEdge,
                                                          .mag_filter = FilterMode::Nearest,
                                                          .min_filter = FilterMode::Nearest,
                                                          .mipmap_filter = FilterMode::Nearest,
                                                          .lod_min_clamp = 0.0f,
                                                          .lod_max_clamp = 32.0f,
                                                          .compare = CompareFunction::LessEqual,
                                                          .anisotropy_clamp = 1});
    // Group 2 of the mesh pipelines. The sampler's LessEqual test lets a point pass when its depth
    // is at most the stored one, so a map cleared to 1.0 passes everywhere.
    const BindGroupLayout shadow_bgl = device.create_bind_group_layout(
        {.label = "shadow-bgl",
         .entries = {texture_entry(0, TextureSampleType::Depth, TextureViewDimension::D2Array),
                     {1, ShaderStages::Fragment, SamplerBindingLayout{SamplerBindingType::Comparison}},
                     texture_entry(2, TextureSampleType::Depth, TextureViewDimension::D2Array)}});
    // Binds the array views; the per-layer views stay free for the shadow passes to render into.
    shadow_bind = device.create_bind_group(
        {.label = "shadow-bind",
         .layout = shadow_bgl,
         .entries = {{0, sun_shadow_array}, {1, shadow_sampler}, {2, point_shadow_array}}});

    // The shadow cameras, one slot per aligned stride.
    shadow_camera_stride = shadow_camera_stride_for(device.limits().min_uniform_buffer_offset_alignment);
    // One slot per shadow camera, each stride bytes apart, so every slot starts on an offset the
    // device accepts as a dynamic offset.
    shadow_camera_buffer = make_buffer(device, "shadow-cameras", shadow_camera_count * shadow_camera_stride, kUniform);
    const BindGroupLayout shadow_camera_bgl = device.create_bind_group_layout(
        {.label = "shadow-camera-bgl",
         .entries = {uniform_entry(0, ShaderStages::Vertex | ShaderStages::Fragment, true)}});
    // The binding covers one ShadowCamera at offset 0; a dynamic offset of k * stride at draw time
    // selects slot k.
    shadow_camera_bind = device.create_bind_group(
        {.label = "shadow-camera-bind",
         .layout = shadow_camera_bgl,
         .entries = {{0, BufferBinding{.buffer = shadow_camera_buffer, .offset = 0, .size = sizeof(ShadowCamera)}}}});

    // Sprite, shadow and mesh pipelines.
    const BindGroupLayout& texture_bgl = assets.texture_bgl;
    const ShaderModule sprite_shader = make_shader(device, "sprite-shader", shaders::sprite);
    // Group 0 is the 2-D camera and group 1 the texture layout owned by assets.
    const PipelineLayout sprite_layout =
        device.create_pipeline_layout({.label = "sprite-layout", .bind_group_layouts = {camera2d_bgl, texture_bgl}});
    // Sprites alpha-blend with the default depth state, which neither tests nor writes depth.
    sprite_pipeline = make_pipeline(device, format,
                                    {.label = "sprite-pipeline",
                                     .layout = sprite_layout,
                                     .module = sprite_shader,
                                     .vertex_entry = "vs_main",
                                     .buffers = {sprite_instance_layout()},
                                     .fragment_entry = "fs_main",
                                     .blend = BlendState::alpha_blending()});

    const ShaderModule shadow_shader = make_shader(device, "shadow-shader", shaders::shadow);
    // Holds only the dynamic-offset camera, since the plain shadow pipeline binds no texture.
    const PipelineLayout shadow_layout =
        device.create_pipeline_layout({.label = "shadow-layout", .bind_group_layouts = {shadow_camera_bgl}});
    // Ordinary depth: the bias pushes casters away from the light.
    const DepthBiasState shadow_bias{.constant = 2, .slope_scale = 2.0f, .clamp = 0.0f};
    // Shadow casters write depth with a Less test and no culling, so both faces cast, and they
    // have no colour target.
    auto shadow_setup = [&](std::string label, const PipelineLayout& layout, std::string vertex_entry,
                            std::optional<std::string> fragment_entry) {
        // Shadow pipelines read the same vertex and instance layouts as the mesh pipelines, so a
        // shadow draw can use the same buffers as a mesh draw.
        return PipelineSetup{.label = std::move(label),
                             .layout = layout,
                             .module = shadow_shader,
                             .vertex_entry = std::move(vertex_entry),
                             .buffers = {mesh_vertex_layout(), mesh_instance_layout()},
                             .fragment_entry = std::move(fragment_entry),
                             .color_target = false,
                             .blend = std::nullopt,
                             .cull = CullMode::None,
                             .depth_write = true,
                             .depth_compare = CompareFunction::Less,
                             .bias = shadow_bias};
    };
    // No fragment stage means depth only; the format argument goes unused without a colour target.
    shadow_pipeline =
        make_pipeline(device, format, shadow_setup("shadow-pipeline", shadow_layout, "vs_main", std::nullopt));
    const PipelineLayout shadow_cutout_layout = device.create_pipeline_layout(
        {.label = "shadow-cutout-layout", .bind_group_layouts = {shadow_camera_bgl, texture_bgl}});
    // Adds the texture layout as group 1 for the fs_cutout fragment stage.
    shadow_cutout_pipeline = make_pipeline(
        device, format, shadow_setup("shadow-cutout-pipeline", shadow_cutout_layout, "vs_cutout", "fs_cutout"));

    const ShaderModule mesh_shader = make_shader(device, "mesh-shader", shaders::mesh);
    // Group 0 is the globals, 1 the texture, and 2 the shadow maps and their sampler.
    const PipelineLayout mesh_layout = device.create_pipeline_layout(
        {.label = "mesh-layout", .bind_group_layouts = {globals_bgl, texture_bgl, shadow_bgl}});
    auto mesh_setup = [&](std::string label, BlendState blend, CullMode cull, bool depth_write,
                         DepthBiasState bias) {
        // The mesh pipelines share shader, layout and buffers; only blending, culling, depth write
        // and bias vary.
        return PipelineSetup{.label = std::move(label),
                            .layout = mesh_layout,
                            .module = mesh_shader,
                            .vertex_entry = "vs_main",
                            .buffers = {mesh_vertex_layout(), mesh_instance_layout()},
                            .fragment_entry = "fs_main",
                            .blend = blend,
                            .cull = cull,
                            .depth_write = depth_write,
                            .depth_compare = CompareFunction::Greater,  // reversed depth
                            .bias = bias};
    };
    mesh_pipeline = make_pipeline(device, format, mesh_setup("mesh-pipeline", BlendState::replace(), CullMode::Back, true, {}));
    // Blend and decal pipelines test depth but never write it, so transparent layers do not hide
    // one another and the back-to-front order decides the result.
    mesh_blend_pipeline = make_pipeline(
        device, format, mesh_setup("mesh-blend-pipeline", BlendState::alpha_blending(), CullMode::Back, false, {}));
    // Reversed depth: the bias pulls decals towards the camera.
    mesh_decal_pipeline =
        make_pipeline(device, format,
                      mesh_setup("mesh-decal-pipeline", BlendState::alpha_blending(), CullMode::Back, false,
                                {.constant = 4, .slope_scale = 1.0f, .clamp = 0.0f}));
    // Cutouts are two-sided, culling nothing, and write depth as opaque meshes do.
    mesh_cutout_pipeline =
        make_pipeline(device, format, mesh_setup("mesh-cutout-pipeline", BlendState::replace(), CullMode::None, true, {}));

    // The upright unit quad of 3-D sprites.
    quad_mesh = assets.create_mesh(engine_core::assets::MeshData::quad_upright());

    // Particles and fires.
    const ShaderModule billboard_shader = make_shader(device, "billboard-shader", shaders::billboard);
    // Fires use their own shader but the billboard layout, with only the globals bound.
    const ShaderModule fire_shader = make_shader(device, "fire-shader", shaders::fire);
    const PipelineLayout billboard_layout =
        device.create_pipeline_layout({.label = "billboard-layout", .bind_group_layouts = {globals_bgl}});
    // Particles and fires test against scene depth with Greater but never write it, and they cull
    // nothing.
    auto billboard_setup = [&](std::string label, const ShaderModule& module, VertexBufferLayout buffer,
                              BlendState blend) {
        return PipelineSetup{.label = std::move(label),
                            .layout = billboard_layout,
                            .module = module,
                            .vertex_entry = "vs_main",
                            .buffers = {std::move(buffer)},
                            .fragment_entry = "fs_main",
                            .blend = blend,
                            .depth_write = false,
                            .depth_compare = CompareFunction::Greater};
    };
    // The alpha and additive particle pipelines share shader and instance layout and differ only
    // in blending.
    particle_alpha_pipeline = make_pipeline(
        device, format,
        billboard_setup("particle-alpha", billboard_shader, particle_instance_layout(), BlendState::alpha_blending()));
    particle_add_pipeline = make_pipeline(
        device, format, billboard_setup("particle-add", billboard_shader, particle_instance_layout(), additive_blending()));
    fire_pipeline =
        make_pipeline(device, format, billboard_setup("fire", fire_shader, fire_instance_layout(), one_one_blending()));
    particle_instances.create(device);
    fire_instances.create(device);

    // Window-sized targets at the surface's current size.
    main_depth = create_depth_texture(device, width, height);
    // main_depth doubles as the left eye's depth in the binocular bind group, and right_depth
    // pairs with eye_right.
    eye_left = make_eye_target(device, width, height, format);
    eye_right = make_eye_target(device, width, height, format);
    right_depth = create_depth_texture(device, width, height);
    composite_depth = create_depth_texture(device, width, height);

    // The two-eye composition.
    binocular_bgl = device.create_bind_group_layout(
        {.label = "binocular-bgl",
         .entries = {uniform_entry(0, ShaderStages::Fragment),
                     texture_entry(1, TextureSampleType::Float, TextureViewDimension::D2),
                     texture_entry(2, TextureSampleType::Float, TextureViewDimension::D2),
                     texture_entry(3, TextureSampleType::Depth, TextureViewDimension::D2),
                     texture_entry(4, TextureSampleType::Depth, TextureViewDimension::D2)}});
    binocular_params_buffer = make_buffer(device, "binocular-params", sizeof(Params), kUniform);
    // Built from the views just made; resize builds it again with the same arguments.
    binocular_bind = make_binocular_bind(device, binocular_bgl, binocular_params_buffer, eye_left, eye_right,
                                         main_depth, right_depth);
    const ShaderModule binocular_shader = make_shader(device, "binocular-shader", shaders::binocular);
    const PipelineLayout binocular_layout =
        device.create_pipeline_layout({.label = "binocular-layout", .bind_group_layouts = {binocular_bgl}});
    // There are no vertex buffers, so the vertex shader must make its positions without any; there
    // is no blending, and depth is neither tested nor written.
    binocular_pipeline = make_pipeline(device, format,
                                       {.label = "binocular-pipeline",
                                        .layout = binocular_layout,
                                        .module = binocular_shader,
                                        .vertex_entry = "vs_main",
                                        .buffers = {},
                                        .fragment_entry = "fs_main",
                                        .blend = std::nullopt,
                                        .depth_write = false,
                                        .depth_compare = CompareFunction::Always});

    // GPU timing, when the device can take timestamps.
    if (device.has_feature(Features::TimestampQuery)) timer.emplace(gpu);

    // Counts and per-frame state start empty.
    caster_hashes.fill(0);
    // Per-frame counters start at zero. surface_format is kept because resize remakes the eye
    // targets in that format.
    stats = RenderStats{};
    particle_alpha_count = 0;
    particle_count = 0;
    fire_count = 0;
    surface_format = format;
}

// Recreates only the window-sized targets; pipelines, shadow maps and buffers stay as they are.
// The binocular bind group is rebuilt last because it still holds the old views.
void Renderer::resize(const Gpu& gpu, std::uint32_t width, std::uint32_t height) {
    const Device& device = gpu.device;
    main_depth = create_depth_texture(device, width, height);
    right_depth = create_depth_texture(device, width, height);
    composite_depth = create_depth_texture(device, width, height);
    eye_left = make_eye_target(device, width, height, surface_format);
    eye_right = make_eye_target(device, width, height, surface_format);
    binocular_bind = make_binocular_bind(device, binocular_bgl, binocular_params_buffer, eye_left, eye_right,
                                         main_depth, right_depth);
}

}  // namespace engine_render
