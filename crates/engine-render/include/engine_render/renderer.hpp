#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "engine_core/draw.hpp"
#include "engine_render/coplanar.hpp"
#include "engine_render/font.hpp"
#include "engine_render/frame_layout.hpp"
#include "engine_render/gpu_assets.hpp"
#include "engine_render/instance_stream.hpp"
#include "engine_render/plan.hpp"
#include "engine_render/records.hpp"
#include "engine_render/stats.hpp"
#include "engine_render/timer.hpp"
#include "engine_rhi/engine_rhi.hpp"

namespace engine_render {

// The input a caster hash was last computed from, and that hash.
struct HashedInput {
    bool valid = false;
    std::uint64_t hash = 0;
    std::vector<std::uint32_t> words;
};

// Working lists of one frame's planning, kept across frames so that a
// steady frame allocates nothing.
struct PlanScratch {
    std::vector<std::size_t> opaque, cutout, decal, blend, face;  // mesh-draw indices
    std::vector<std::size_t> visible;                             // culled copy of a list
    std::vector<Sphere> sprite_spheres;
    std::vector<std::size_t> sprite_indices;
    std::vector<engine_core::draw::MeshDraw> sprite_quads;  // 3-D sprites as temporary draws
    std::vector<std::size_t> quad_indices;
    std::vector<std::uint32_t> caster_words;                // a shadow layer's hash input
    std::vector<std::size_t> casters_opaque, casters_cutout, casters_sprites;
    std::vector<std::size_t> face_opaque, face_cutout, face_sprites;
    std::vector<std::pair<float, std::size_t>> by_distance;
    std::vector<BatchSortKey> sort_keys;  // build_batches' key sort
    std::vector<ShadowPassPlan> spare_shadow_plans;  // recycled entries with their storage
    // Per shadow camera: whether its layer was last rendered with some
    // caster, so that a layer is cleared once when every caster is gone.
    std::array<bool, shadow_camera_count> layer_has_casters{};
    // Per caster hash: its last input, so that an unchanged layer is known
    // without hashing it again.
    std::array<HashedInput, caster_hash_count> hashed_inputs;
    // Per point-light slot: changed but held back by the re-render budget.
    std::array<bool, point_shadow_slots> light_waiting{};
};

// The camera record of the scene uniforms (the form of the render list's
// 3-D camera).
using CameraRecord = engine_core::draw::Camera3D;

// Bytes per shadow-camera slot: the 64-byte camera rounded up to the
// device's minimum uniform-buffer offset alignment (non-zero).
std::uint64_t shadow_camera_stride_for(std::uint64_t min_uniform_offset_alignment);

// Fills the scene uniform block from the render list and the frame's cameras.
Globals build_globals(const CameraRecord& camera, const engine_core::draw::RenderList& list,
                      const glm::mat4& view_proj, const SunCascades& cascades,
                      std::span<const engine_core::draw::PointLight> lights);

class Renderer {
public:
    Renderer(const engine_rhi::Gpu& gpu, const engine_rhi::Surface& surface, gpu_assets::GpuAssets& assets);

    // Replaces the window-sized depth and eye targets and "binocular-bind".
    void resize(const engine_rhi::Gpu& gpu, std::uint32_t width, std::uint32_t height);
    static engine_rhi::TextureView make_eye_target(const engine_rhi::Device& device, std::uint32_t width,
                                                   std::uint32_t height, engine_rhi::TextureFormat format);

    // Installs a TrueType font; invalid bytes keep the current font.
    void load_font(gpu_assets::GpuAssets& assets, std::span<const std::uint8_t> bytes);

    // Writes one Globals block at offset 0 of `target`.
    void upload_globals_to(const engine_rhi::Gpu& gpu, const engine_rhi::Buffer& target, const CameraRecord& camera,
                           const engine_core::draw::RenderList& list, const glm::mat4& view_proj,
                           const SunCascades& cascades,
                           std::span<const engine_core::draw::PointLight> lights) const;

    // Records the frame's passes into `encoder` (it does not submit).
    void draw(const engine_rhi::Gpu& gpu, const engine_rhi::Surface& surface, const gpu_assets::GpuAssets& assets,
              const engine_core::draw::RenderList& list, const engine_rhi::TextureView& target,
              engine_rhi::CommandEncoder& encoder);

    // Plans the frame's mesh passes into `plan` (kept across frames for its
    // storage) and returns it; `draw` uploads what it holds.
    const FramePlan& plan_mesh_passes(const gpu_assets::GpuAssets& assets,
                                      const engine_core::draw::RenderList& list, const glm::mat4& cull_view_proj,
                                      const SunCascades& cascades,
                                      std::span<const engine_core::draw::PointLight> lights);

    // Records one camera's 3-D scene into an open pass.
    void draw_scene_3d(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuAssets& assets,
                       const FramePlan& plan, const engine_rhi::BindGroup& scene_bind,
                       const engine_rhi::BindGroup& face_bind, RenderStats& stats) const;

    // Mesh draws of the frame whose flat faces share an axis-aligned plane;
    // valid until the next call.
    std::span<const CoplanarPair> coplanar_pairs(const gpu_assets::GpuAssets& assets,
                                                 const engine_core::draw::RenderList& list, std::size_t max);

    // Pipelines.
    engine_rhi::RenderPipeline sprite_pipeline;
    engine_rhi::RenderPipeline mesh_pipeline;
    engine_rhi::RenderPipeline mesh_blend_pipeline;
    engine_rhi::RenderPipeline mesh_decal_pipeline;
    engine_rhi::RenderPipeline mesh_cutout_pipeline;
    engine_rhi::RenderPipeline shadow_pipeline;
    engine_rhi::RenderPipeline shadow_cutout_pipeline;
    engine_rhi::RenderPipeline particle_alpha_pipeline;
    engine_rhi::RenderPipeline particle_add_pipeline;
    engine_rhi::RenderPipeline fire_pipeline;
    engine_rhi::RenderPipeline binocular_pipeline;

    // 2-D cameras.
    engine_rhi::Buffer camera2d_buffer;
    engine_rhi::BindGroup camera2d_bind;
    engine_rhi::Buffer ui_camera_buffer;
    engine_rhi::BindGroup ui_camera_bind;

    // Instance buffers with their first capacities in records.
    InstanceStream<SpriteInstance> sprite_instances{"sprite-instances", 1024};
    InstanceStream<SpriteInstance> ui_instances{"ui-instances", 4096};
    InstanceStream<ParticleInstance> particle_instances{"particle-instances", 2048};
    InstanceStream<FireInstance> fire_instances{"fire-instances", 64};
    InstanceStream<MeshInstance> mesh_instances{"mesh-instances", 4096};

    // Scene uniforms: mono (or left eye), right eye, unshifted centre.
    engine_rhi::Buffer globals_buffer;
    engine_rhi::BindGroup globals_bind;
    engine_rhi::Buffer eye_globals_buffer;
    engine_rhi::BindGroup eye_globals_bind;
    engine_rhi::Buffer center_globals_buffer;
    engine_rhi::BindGroup center_globals_bind;

    // Shadows.
    std::array<engine_rhi::TextureView, sun_cascade_count> sun_shadow_layers;
    std::array<engine_rhi::TextureView, point_shadow_layer_count> point_shadow_layers;
    engine_rhi::BindGroup shadow_bind;
    engine_rhi::Buffer shadow_camera_buffer;
    engine_rhi::BindGroup shadow_camera_bind;
    std::uint64_t shadow_camera_stride = 256;
    std::array<std::uint64_t, caster_hash_count> caster_hashes{};

    // Window-sized targets and the composition.
    engine_rhi::TextureView main_depth;
    engine_rhi::TextureView right_depth;
    engine_rhi::TextureView composite_depth;
    engine_rhi::TextureView eye_left;
    engine_rhi::TextureView eye_right;
    engine_rhi::BindGroupLayout binocular_bgl;
    engine_rhi::Buffer binocular_params_buffer;
    engine_rhi::BindGroup binocular_bind;

    font::Font font;
    std::optional<GpuTimer> timer;
    RenderStats stats;
    engine_rhi::TextureFormat surface_format = engine_rhi::TextureFormat::Undefined;
    MeshId quad_mesh = 0;

    // Per-frame CPU state, storage kept across frames.
    std::vector<Sphere> spheres;
    std::vector<engine_core::draw::SpriteDraw> ui_list;
    std::uint32_t particle_alpha_count = 0;
    std::uint32_t particle_count = 0;
    std::uint32_t fire_count = 0;

    // Reused storage of the frame's plan and its working lists.
    FramePlan plan;
    PlanScratch scratch;
    CoplanarSearch coplanar_search;

private:
    // The shadow step of planning: appends to plan.shadows and plan.instances.
    void plan_shadows(const gpu_assets::GpuAssets& assets,
                      const engine_core::draw::RenderList& list, const SunCascades& cascades,
                      std::span<const engine_core::draw::PointLight> lights);

    // Frame recording helpers (frame.cpp).
    void record_shadow_passes(const gpu_assets::GpuAssets& assets, engine_rhi::CommandEncoder& encoder,
                              RenderStats& frame_stats);
    void draw_sprite_runs(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuAssets& assets,
                          std::span<const engine_core::draw::SpriteDraw> sprites,
                          const engine_rhi::BindGroup& camera_bind, const engine_rhi::Buffer& instances,
                          RenderStats& frame_stats) const;
    // The frame's pass descriptors, kept so that recording reuses their storage.
    engine_rhi::RenderPassDescriptor sun_shadow_pass_desc_;
    engine_rhi::RenderPassDescriptor point_shadow_pass_desc_;
    engine_rhi::RenderPassDescriptor eye_left_pass_desc_;
    engine_rhi::RenderPassDescriptor eye_right_pass_desc_;
    engine_rhi::RenderPassDescriptor main_pass_desc_;
};

}  // namespace engine_render
