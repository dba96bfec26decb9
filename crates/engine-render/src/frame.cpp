// One frame of the render list turned into GPU work: cameras and cascades,
// uniform and instance uploads, UI layout, planning, then the shadow, eye
// and main passes recorded into the caller's encoder.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include <glm/geometric.hpp>

#include "engine_render/frame_cameras.hpp"
#include "engine_render/matrices.hpp"
#include "engine_render/renderer.hpp"
#include "frame_support.hpp"

namespace engine_render {

using engine_core::draw::RenderList;
using engine_core::draw::SpriteDraw;
using Clock = std::chrono::steady_clock;

namespace {

// Milliseconds from `from` to `to`; 0 when the clock went backwards.
float elapsed_ms(Clock::time_point from, Clock::time_point to) {
    if (to < from) return 0.0f;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return static_cast<float>(static_cast<double>(ns) / 1e6);
}

template <class T>
std::span<const std::byte> bytes_of(const T& value) {
    return std::as_bytes(std::span<const T, 1>(&value, 1));
}

SpriteInstance instance_of(const SpriteDraw& d) { return {d.pos, d.size, d.rot, d.color, d.uv_min, d.uv_max}; }

// A pass descriptor with one colour target (or none) and a depth target,
// filled once and kept.
void prepare_pass(engine_rhi::RenderPassDescriptor& desc, const char* label, bool with_color, float depth_clear) {
    if (desc.label.empty()) desc.label = label;
    if (with_color && desc.color_attachments.empty())
        desc.color_attachments.emplace_back(engine_rhi::RenderPassColorAttachment{});
    if (!desc.depth_stencil_attachment) desc.depth_stencil_attachment.emplace();
    auto& depth = *desc.depth_stencil_attachment;
    depth.depth_load_op = engine_rhi::LoadOp::Clear;
    depth.depth_store_op = engine_rhi::StoreOp::Store;
    depth.depth_clear_value = depth_clear;
}

void set_color(engine_rhi::RenderPassDescriptor& desc, const engine_rhi::TextureView& view, const glm::vec4& clear) {
    auto& color = *desc.color_attachments.front();
    color.view = view;
    color.load_op = engine_rhi::LoadOp::Clear;
    color.store_op = engine_rhi::StoreOp::Store;
    color.clear_value = {clear.r, clear.g, clear.b, clear.a};
}

void set_timestamps(engine_rhi::RenderPassDescriptor& desc, const std::optional<GpuTimer>& timer,
                    std::optional<Timestamp> begin, std::optional<Timestamp> end) {
    if (!timer || (!begin && !end)) {
        desc.timestamp_writes.reset();
        return;
    }
    const auto index = [](std::optional<Timestamp> t) {
        return t ? std::optional<std::uint32_t>(query_index(*t)) : std::nullopt;
    };
    desc.timestamp_writes = engine_rhi::RenderPassTimestampWrites{timer->query_set, index(begin), index(end)};
}

// Drops the frame's views from a kept descriptor, so that it holds no
// window-sized target past a resize.
void release_views(engine_rhi::RenderPassDescriptor& desc) {
    for (auto& c : desc.color_attachments)
        if (c) c->view = {};
    if (desc.depth_stencil_attachment) desc.depth_stencil_attachment->view = {};
    desc.timestamp_writes.reset();
}

}  // namespace

void Renderer::draw_sprite_runs(engine_rhi::RenderPassEncoder& pass, const gpu_assets::GpuAssets& assets,
                                std::span<const SpriteDraw> sprites, const engine_rhi::BindGroup& camera_bind,
                                const engine_rhi::Buffer& instances, RenderStats& frame_stats) const {
    pass.set_pipeline(sprite_pipeline);
    pass.set_bind_group(0, camera_bind);
    pass.set_vertex_buffer(0, instances);
    std::size_t start = 0;
    while (start < sprites.size()) {
        const TextureId id = sprites[start].texture.value_or(assets.white);
        std::size_t end = start + 1;
        while (end < sprites.size() && sprites[end].texture.value_or(assets.white) == id) ++end;
        pass.set_bind_group(1, detail::texture_bind_group(assets, id));
        const auto count = static_cast<std::uint32_t>(end - start);
        pass.draw(6, count, 0, static_cast<std::uint32_t>(start));
        frame_stats.draw_calls += 1;
        frame_stats.triangles += 2ull * count;
        start = end;
    }
}

void Renderer::record_shadow_passes(const gpu_assets::GpuAssets& assets, engine_rhi::CommandEncoder& encoder,
                                    RenderStats& frame_stats) {
    const std::size_t n = plan.shadows.size();
    for (std::size_t i = 0; i < n; ++i) {
        const ShadowPassPlan& sp = plan.shadows[i];
        const bool sun = sp.kind == ShadowKind::SunCascade;
        // A layer outside the shadow textures has nothing to render into.
        if (sun ? sp.layer >= sun_shadow_layers.size() : sp.layer >= point_shadow_layers.size()) continue;
        engine_rhi::RenderPassDescriptor& desc = sun ? sun_shadow_pass_desc_ : point_shadow_pass_desc_;
        prepare_pass(desc, sun ? "sun-shadow-pass" : "point-shadow-pass", false, 1.0f);
        desc.depth_stencil_attachment->view = sun ? sun_shadow_layers[sp.layer] : point_shadow_layers[sp.layer];
        set_timestamps(desc, timer, i == 0 ? std::optional(Timestamp::ShadowBegin) : std::nullopt,
                       i + 1 == n ? std::optional(Timestamp::ShadowEnd) : std::nullopt);
        {
            engine_rhi::RenderPassEncoder pass = encoder.begin_render_pass(desc);
            if (!sp.casters.empty() || !sp.cutout_casters.empty()) {
                pass.set_vertex_buffer(1, mesh_instances.buffer);
                const auto offset = static_cast<std::uint32_t>(shadow_camera_stride * sp.camera);
                if (!sp.casters.empty()) {
                    pass.set_pipeline(shadow_pipeline);
                    pass.set_bind_group(0, shadow_camera_bind, {offset});
                    for (const Batch& b : sp.casters)
                        if (const gpu_assets::GpuMesh* mesh = detail::find_mesh(assets, b.mesh))
                            detail::draw_mesh_instances(pass, *mesh, b.first, b.count, frame_stats);
                }
                if (!sp.cutout_casters.empty()) {
                    pass.set_pipeline(shadow_cutout_pipeline);
                    pass.set_bind_group(0, shadow_camera_bind, {offset});
                    for (const Batch& b : sp.cutout_casters) {
                        const gpu_assets::GpuMesh* mesh = detail::find_mesh(assets, b.mesh);
                        if (!mesh) continue;
                        pass.set_bind_group(1, detail::texture_bind_group(assets, b.texture));
                        detail::draw_mesh_instances(pass, *mesh, b.first, b.count, frame_stats);
                    }
                }
            }
            pass.end();
        }
        release_views(desc);
    }
}

void Renderer::draw(const engine_rhi::Gpu& gpu, const engine_rhi::Surface& surface,
                    const gpu_assets::GpuAssets& assets, const RenderList& list,
                    const engine_rhi::TextureView& target, engine_rhi::CommandEncoder& encoder) {
    // The planning time starts here.
    const Clock::time_point t0 = Clock::now();
    RenderStats frame_stats{};
    // Collect the GPU times that have arrived since the last frame.
    if (timer) timer->begin_frame(gpu);

    // The two sun-shadow cascades around the eye.
    const SunCascades cascades = sun_cascades(list.camera.eye, list.light.dir);

    // Point lights: the first ones of the list.
    const std::span<const engine_core::draw::PointLight> lights(
        list.point_lights.data(), std::min(list.point_lights.size(), max_point_lights));

    // The 3-D cameras: one, or the two eyes and their centre.
    const auto width = static_cast<float>(surface.config.width);
    const auto height = static_cast<float>(surface.config.height);
    const float aspect = surface_aspect(width, height);
    const FrameCameras cams = frame_cameras(list.camera, list.binocular, width, height);

    // The 2-D world camera.
    const glm::mat4 cam2d = camera2d_matrix(list.camera2d, aspect);
    gpu.queue.write_buffer(camera2d_buffer, 0, bytes_of(cam2d));

    // Scene globals; in two-eye mode the left eye, then the centre and
    // the right eye and the composition block.
    upload_globals_to(gpu, globals_buffer, cams.first.record, list, cams.first.view_proj, cascades, lights);
    if (cams.two_eye) {
        upload_globals_to(gpu, center_globals_buffer, cams.center.record, list, cams.center.view_proj, cascades,
                          lights);
        upload_globals_to(gpu, eye_globals_buffer, cams.right.record, list, cams.right.view_proj, cascades, lights);
        gpu.queue.write_buffer(binocular_params_buffer, 0, bytes_of(cams.params));
    }

    // World sprite instances.
    {
        std::vector<SpriteInstance>& staged = sprite_instances.restage();
        for (const SpriteDraw& s : list.sprites) staged.push_back(instance_of(s));
        sprite_instances.upload_staged(gpu);
    }

    // Particles: the alpha-blended run first, then the additive one, so
    // that each kind is one instance range.
    {
        std::vector<ParticleInstance>& staged = particle_instances.restage();
        particle_alpha_count = 0;
        for (const bool additive : {false, true}) {
            for (const auto& p : list.particles)
                if (p.additive == additive) staged.push_back({p.pos, p.size, p.color, p.stretch, unit(p.dir)});
            if (!additive) particle_alpha_count = static_cast<std::uint32_t>(staged.size());
        }
        particle_count = static_cast<std::uint32_t>(staged.size());
        particle_instances.upload_staged(gpu);
    }

    // Fires, padding written as zero.
    {
        std::vector<FireInstance>& staged = fire_instances.restage();
        for (const auto& f : list.fires) {
            FireInstance inst{};
            inst.pos = f.pos;
            inst.scale = f.scale;
            inst.intensity = f.intensity;
            staged.push_back(inst);
        }
        fire_count = static_cast<std::uint32_t>(staged.size());
        fire_instances.upload_staged(gpu);
    }

    // UI camera: pixels, y down (the size is not clamped).
    const glm::mat4 ui_cam = ui_camera_matrix(width, height);
    gpu.queue.write_buffer(ui_camera_buffer, 0, bytes_of(ui_cam));

    // UI list: rects under every text of the frame.
    ui_list.clear();
    for (const auto& r : list.ui_rects) {
        SpriteDraw d;
        d.pos = {r.rect.x + r.rect.z / 2.0f, r.rect.y + r.rect.w / 2.0f};
        d.size = {r.rect.z, r.rect.w};
        d.rot = 0.0f;
        d.color = r.color;
        d.uv_min = {0.0f, 0.0f};
        d.uv_max = {1.0f, 1.0f};
        ui_list.push_back(d);
    }
    for (const auto& text : list.texts) font.layout_text(text, ui_list);
    font.flush_atlas(gpu.queue);

    // UI instances.
    {
        std::vector<SpriteInstance>& staged = ui_instances.restage();
        for (const SpriteDraw& s : ui_list) staged.push_back(instance_of(s));
        ui_instances.upload_staged(gpu);
    }

    // Mesh passes: culling, sorting into lists, batching, shadow planning.
    const FramePlan& frame_plan = plan_mesh_passes(assets, list, cams.cull_view_proj, cascades, lights);

    // Mesh instances as the planning laid them out, and the cameras of the
    // shadow passes it planned.
    mesh_instances.upload(gpu, frame_plan.instances);
    if (!frame_plan.shadows.empty()) gpu.queue.write_buffer(shadow_camera_buffer, 0, frame_plan.shadow_cameras);
    frame_stats.instances = static_cast<std::uint32_t>(frame_plan.instances.size());

    // Planning ends and command recording begins.
    const Clock::time_point t1 = Clock::now();
    frame_stats.plan_ms = elapsed_ms(t0, t1);

    // Shadow passes, as the plan lists them.
    frame_stats.shadow_passes = static_cast<std::uint32_t>(frame_plan.shadows.size());
    record_shadow_passes(assets, encoder, frame_stats);

    // In two-eye mode each eye's scene into its own target.
    const glm::vec4 clear = list.clear_color;
    if (cams.two_eye) {
        const glm::vec4 eye_clear(clear.r, clear.g, clear.b, 1.0f);
        auto eye_pass = [&](engine_rhi::RenderPassDescriptor& desc, const char* label,
                            const engine_rhi::TextureView& color, const engine_rhi::TextureView& depth,
                            const engine_rhi::BindGroup& eye_globals, std::optional<Timestamp> begin_query) {
            prepare_pass(desc, label, true, 0.0f);
            set_color(desc, color, eye_clear);
            desc.depth_stencil_attachment->view = depth;
            set_timestamps(desc, timer, begin_query, std::nullopt);
            {
                engine_rhi::RenderPassEncoder pass = encoder.begin_render_pass(desc);
                draw_scene_3d(pass, assets, frame_plan, eye_globals, center_globals_bind, frame_stats);
                pass.end();
            }
            release_views(desc);
        };
        eye_pass(eye_left_pass_desc_, "eye-left", eye_left, main_depth, globals_bind, Timestamp::SceneBegin);
        eye_pass(eye_right_pass_desc_, "eye-right", eye_right, right_depth, eye_globals_bind, std::nullopt);
    }

    // Main pass: the scene (or the composition of the eyes), then world
    // sprites, then UI.
    prepare_pass(main_pass_desc_, "main-pass", true, 0.0f);
    set_color(main_pass_desc_, target, clear);
    main_pass_desc_.depth_stencil_attachment->view = cams.two_eye ? composite_depth : main_depth;
    set_timestamps(main_pass_desc_, timer, cams.two_eye ? std::nullopt : std::optional(Timestamp::SceneBegin),
                   Timestamp::SceneEnd);
    {
        engine_rhi::RenderPassEncoder pass = encoder.begin_render_pass(main_pass_desc_);
        if (!cams.two_eye) {
            draw_scene_3d(pass, assets, frame_plan, globals_bind, globals_bind, frame_stats);
        } else {
            pass.set_pipeline(binocular_pipeline);
            pass.set_bind_group(0, binocular_bind);
            pass.draw(3, 1, 0, 0);
            frame_stats.draw_calls += 1;
            frame_stats.triangles += 1;
        }
        if (!list.sprites.empty())
            draw_sprite_runs(pass, assets, list.sprites, camera2d_bind, sprite_instances.buffer, frame_stats);
        if (!ui_list.empty())
            draw_sprite_runs(pass, assets, ui_list, ui_camera_bind, ui_instances.buffer, frame_stats);
        pass.end();
    }
    release_views(main_pass_desc_);

    // Recording ends.
    frame_stats.encode_ms = elapsed_ms(t1, Clock::now());

    // Query this frame's GPU times; they arrive a frame or more late.
    if (timer) {
        const auto [shadow_ms, main_ms] = timer->end_frame(gpu, encoder, stats);
        frame_stats.gpu_shadow_ms = shadow_ms;
        frame_stats.gpu_main_ms = main_ms;
    }

    // The figures of this frame for the overlay.
    stats = frame_stats;
}

}  // namespace engine_render
