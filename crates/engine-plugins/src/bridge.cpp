// The per-frame bridge: snapshot, reset, call, and carrying out what each
// plugin queued, plugin by plugin in load order.

#include <iterator>
#include <utility>

#include <glm/gtc/type_ptr.hpp>
#include <spdlog/logger.h>

#include "bridge.hpp"

#include "engine_plugins/host_fns.hpp"
#include "plugin_log.hpp"

namespace engine_plugins {

namespace {

using engine_core::assets::MeshData;
using engine_core::assets::MeshId;
using engine_core::assets::TextureId;
namespace draw = engine_core::draw;

constexpr float kDegToRad = 0.017453292f;

// Fills the plugin's state with this frame's inputs before its update call. locales and
// text_metrics point into ctx, so they are valid only while the frame lasts.
void take_snapshot(PluginState& s, const LoadedPlugin& p, const engine_core::FrameCtx& ctx,
                   const std::array<float, 2>& volumes) {
    const engine_core::input::Input& in = ctx.input;
    s.screen_w = ctx.viewport.x;
    s.screen_h = ctx.viewport.y;
    s.dt = ctx.dt;
    s.time = ctx.time;
    for (std::uint32_t i = 0; i < HOST_KEY_COUNT; ++i) {
        // HOST_KEY_TABLE maps each host key index to the engine key that is looked up in the input
        // sets.
        s.keys_held[i] = in.keys_down.contains(HOST_KEY_TABLE[i]);
        s.keys_pressed_now[i] = in.keys_pressed.contains(HOST_KEY_TABLE[i]);
    }
    const glm::vec2 axis = in.axis();
    s.axis = {axis.x, axis.y};
    s.mouse_x = in.mouse_pos.x;
    s.mouse_y = in.mouse_pos.y;
    s.mouse_dx = in.mouse_delta.x;
    s.mouse_dy = in.mouse_delta.y;
    for (std::uint32_t b = 0; b < HOST_MOUSE_BUTTON_COUNT; ++b) {
        // The host button index b is used directly as the MouseButton value.
        const auto button = static_cast<engine_core::input::MouseButton>(b);
        s.mouse_held[b] = in.mouse_down.contains(button);
        s.mouse_pressed_now[b] = in.mouse_pressed.contains(button);
    }
    s.volumes = volumes;
    // Counts of the plugin's mesh and texture tables before this call's uploads are appended. The
    // n-th pending upload ends up at index base + n.
    s.mesh_base = static_cast<std::uint32_t>(p.meshes.size());
    s.tex_base = static_cast<std::uint32_t>(p.textures.size());
    // assign copies into the existing string, reusing its buffer from frame to frame.
    s.locale.assign(ctx.locale);
    s.locales = &ctx.locales;
    s.text_metrics = &ctx.text_metrics;
    s.triggers = {in.triggers.x, in.triggers.y};
    s.input_device = in.input_device;
}

// Uploads and frees are not reset: what "init" queued is carried out after the
// first successful update, so the handles "init" received name those uploads.
void reset_requests(PluginState& s) {
    // Per-call queues are emptied but keep their capacity. draw_texts is rewound rather than
    // freed.
    s.draw.clear();
    s.draw_texts.rewind();
    s.meshes.clear();
    s.point_lights.clear();
    s.sprites3d.clear();
    s.particles.clear();
    s.fires.clear();
    s.audio.clear();
    s.clear.reset();
    s.camera2d.reset();
    s.camera3d.reset();
    s.binocular.reset();
    s.light.reset();
    s.fog.reset();
    s.cursor_grab.reset();
    s.quit_requested = false;
    s.requested_locale.reset();
    // Per-call accounting restarts at zero.
    s.call_requests = 0;
    s.call_bytes = 0;
    s.storage_bytes.reset();
}

// Gives the storage back: assigning {} or a moved-from empty value may keep it.
template <typename T>
void release(T& v) {
    // Swapping with a temporary hands the old buffer to the temporary, which frees it when
    // destroyed.
    T().swap(v);
}

// A disabled plugin is never called again: what its failed call queued, and
// its retained draws, which are no longer emitted, are given back at once.
void release_requests(PluginState& s) {
    release(s.draw);
    // A fresh arena replaces the old one; a rewind would keep its memory.
    s.draw_texts = engine_core::draw::TextArena();
    release(s.text_scratch);
    release(s.meshes);
    release(s.point_lights);
    release(s.sprites3d);
    release(s.particles);
    release(s.fires);
    release(s.audio);
    s.requested_locale.reset();
    release(s.pending_meshes);
    release(s.pending_textures);
    release(s.free_meshes);
    release(s.free_textures);
    // With retained slots gone, apply_requests has nothing left to emit for this plugin.
    release(s.retained);
    release(s.retained_free);
}

std::optional<MeshId> resolve_mesh(std::uint32_t h, const LoadedPlugin& p,
                                   const std::array<MeshId, BUILTIN_MESH_COUNT>& builtin) {
    // Handles below MESH_HANDLE_BASE index the built-in meshes. Values between BUILTIN_MESH_COUNT
    // and the base resolve to nothing.
    if (h < MESH_HANDLE_BASE) {
        if (h < BUILTIN_MESH_COUNT) return builtin[h];
        return std::nullopt;
    }
    // Example: h = MESH_HANDLE_BASE + 2 names p.meshes[2].
    const std::uint32_t i = h - MESH_HANDLE_BASE;
    // Freed slots stay in the table as FREED_ENTRY, so the indices of other handles never shift.
    if (i < p.meshes.size() && p.meshes[i] != FREED_ENTRY) return p.meshes[i];
    return std::nullopt;
}

// Only a live plugin texture resolves; everything below the texture handles is
// "no texture".
std::optional<TextureId> resolve_texture(std::uint32_t t, const LoadedPlugin& p) {
    if (t < TEXTURE_HANDLE_BASE) return std::nullopt;
    const std::uint32_t i = t - TEXTURE_HANDLE_BASE;
    if (i < p.textures.size() && p.textures[i] != FREED_ENTRY) return p.textures[i];
    return std::nullopt;
}

void emit_mesh(const MeshCmd& cmd, const LoadedPlugin& p, const std::array<MeshId, BUILTIN_MESH_COUNT>& builtin,
               draw::RenderList& rl) {
    auto mesh = resolve_mesh(cmd.mesh, p, builtin);
    // A handle that is unknown or freed drops the draw silently.
    if (!mesh) return;
    draw::MeshDraw& d = rl.meshes.emplace_back();
    // The 16 floats are read in glm's column-major order.
    d.model = glm::make_mat4(cmd.model.data());
    d.color = cmd.color;
    d.mesh = *mesh;
    d.texture = resolve_texture(cmd.texture, p);
    d.emissive = cmd.emissive;
    d.decal = cmd.decal;
    d.cutout = false;
    d.normal_up = false;
    d.face = cmd.kind == MeshCmd::Kind::Face;
}

void emit_sprite3d(const Sprite3DCmd& cmd, const LoadedPlugin& p, draw::RenderList& rl) {
    auto texture = resolve_texture(cmd.texture, p);
    if (!texture) return;
    draw::Sprite3D& d = rl.sprites3d.emplace_back();
    // A billboard sprite gets no yaw; otherwise the command's yaw is kept.
    d.yaw = cmd.billboard ? std::nullopt : std::optional<float>(cmd.yaw);
    d.pos = cmd.pos;
    d.w = cmd.w;
    d.h = cmd.h;
    d.texture = *texture;
    d.color = cmd.color;
}

void free_entries(const std::vector<std::uint32_t>& indices, std::vector<std::uint32_t>& table, auto&& release) {
    for (std::uint32_t i : indices) {
        // Out-of-range or already-freed indices are skipped, so a handle listed twice is released
        // only once.
        if (i >= table.size() || table[i] == FREED_ENTRY) continue;
        release(table[i]);
        table[i] = FREED_ENTRY;
    }
}

}  // namespace

void PluginHost::update(engine_core::FrameCtx& ctx) {
    // Built in on the first update only. Slots 0 to 5 are the handles below BUILTIN_MESH_COUNT
    // that resolve_mesh maps.
    if (!builtin_meshes) {
        std::array<MeshId, BUILTIN_MESH_COUNT> ids{};
        // One at a time, each released before the next is built.
        auto create = [&](MeshData mesh) { return ctx.assets.create_mesh(mesh); };
        ids[0] = create(MeshData::cube());
        ids[1] = create(MeshData::sphere(16, 24, 0.5f));
        ids[2] = create(MeshData::cylinder(16, 0.5f, 1.0f));
        ids[3] = create(MeshData::cone(16, 0.5f, 1.0f));
        ids[4] = create(MeshData::plane(1.0f));
        ids[5] = create(MeshData::cone(4, 0.5f, 1.0f));
        builtin_meshes = ids;
    }

    // Per-frame accumulators that collect from all plugins before being published at the end.
    frame_audio_.clear();
    frame_volume_.reset();
    const auto& log = plugin_logger();

    // Plugins run in load order. A later plugin's camera, light, fog or clear colour overwrites an
    // earlier one's, because each writes the same render-list fields.
    for (LoadedPlugin& p : plugins) {
        if (p.disabled || !p.update_fn) continue;
        PluginState& s = p.store.state();
        take_snapshot(s, p, ctx, volumes);
        reset_requests(s);
        // The fuel budget is refilled before each call, so a single call that runs out fails on
        // its own.
        p.store.runtime().set_fuel(fuel_budget);
        // A non-empty result is the failure's message.
        if (auto err = p.store.runtime().call(*p.update_fn)) {
            log->error("plugin '{}' crasheó/excedió fuel; desactivado: {}", p.id, *err);
            p.disabled = true;
            // It never runs again: what is being compiled for it is not needed.
            p.store.runtime().stop_compiling();
            release_requests(s);
            continue;
        }
        // Checked once, after the first successful call.
        if (!p.first_noted) {
            p.first_noted = true;
            // Compiled from the first call on, "init" included.
            if (p.store.runtime().tier() == wasm::jit::Tier::Baseline) {
                log->debug("plugin '{}': corre compilado (código base)", p.id);
            }
        }
        // Repeated each frame until the final tier or the reason for staying on the baseline or
        // the interpreter has been logged once.
        if (!p.engine_noted) {
            const wasm::jit::Store& runtime = p.store.runtime();
            const auto tier = runtime.tier();
            if (tier && *tier != wasm::jit::Tier::Baseline) {
                p.engine_noted = true;
                log->debug("plugin '{}': corre compilado (optimizado)", p.id);
            } else if (!runtime.compiling()) {
                if (!tier) {
                    // The compiler gave up on it in the background.
                    p.engine_noted = true;
                    log->info("plugin '{}': corre en el intérprete: {}", p.id, runtime.fallback_reason());
                } else if (const std::string why = runtime.background_failure(); !why.empty()) {
                    // The optimiser gave up on it (or was given up on): it keeps the baseline's code.
                    p.engine_noted = true;
                    log->info("plugin '{}': sin código optimizado: {}", p.id, why);
                }
            }
        }
        // Only a successful call reaches this point, so a failed call's queued work is never
        // carried out.
        apply_requests(p, *builtin_meshes, ctx, frame_audio_, frame_volume_);
    }

    // Audio from all plugins goes to the host queue in plugin order, after the last plugin has
    // run.
    audio_queue.insert(audio_queue.end(), std::make_move_iterator(frame_audio_.begin()),
                       std::make_move_iterator(frame_audio_.end()));
    frame_audio_.clear();
    // A volume change is fed into the next frame's snapshots.
    if (frame_volume_) volumes = *frame_volume_;
}

void apply_requests(LoadedPlugin& p, const std::array<engine_core::assets::MeshId, BUILTIN_MESH_COUNT>& builtin,
                    engine_core::FrameCtx& ctx, std::vector<AudioCmd>& frame_audio,
                    std::optional<std::array<float, 2>>& frame_volume) {
    PluginState& s = p.store.state();
    draw::RenderList& rl = ctx.render_list;
    engine_core::assets::Assets& assets = ctx.assets;

    // 1-4: assets first, so that draws of this call may use new handles and
    // draws of freed handles are dropped.
    if (!s.pending_meshes.empty()) {
        // std::exchange empties the queue before it is walked. New handles are appended in order,
        // matching the mesh_base recorded in the snapshot.
        const auto pending = std::exchange(s.pending_meshes, {});
        for (const MeshData& mesh : pending) p.meshes.push_back(assets.create_mesh(mesh));
    }
    if (!s.pending_textures.empty()) {
        const auto pending = std::exchange(s.pending_textures, {});
        for (const PendingTex& t : pending) {
            // The pixel flag chooses between the two texture constructors.
            p.textures.push_back(t.pixel ? assets.create_texture_pixel(t.w, t.h, t.data)
                                         : assets.create_texture_rgba(t.w, t.h, t.data));
        }
    }
    if (!s.free_meshes.empty()) {
        const auto frees = std::exchange(s.free_meshes, {});
        // Frees run after this call's uploads, so a handle that is created and freed in the same
        // call is removed at once.
        free_entries(frees, p.meshes, [&](MeshId id) { assets.free_mesh(id); });
    }
    if (!s.free_textures.empty()) {
        const auto frees = std::exchange(s.free_textures, {});
        free_entries(frees, p.textures, [&](TextureId id) { assets.free_texture(id); });
    }

    // 5-9: settings and requests through the frame context.
    if (s.clear) rl.clear_color = {(*s.clear)[0], (*s.clear)[1], (*s.clear)[2], 1.0f};
    if (s.cursor_grab) ctx.want_grab = *s.cursor_grab;
    if (s.quit_requested) ctx.quit = true;
    if (s.requested_locale) {
        ctx.pending_locale = std::move(*s.requested_locale);
        s.requested_locale.reset();
    }
    // Cleared after the call, so the state holds no pointer into ctx between frames; take_snapshot
    // sets it again.
    s.text_metrics = nullptr;

    // 10: audio, handed to the host queue after the last plugin.
    for (AudioCmd& cmd : s.audio) {
        // Each SetVolume replaces the previous one, so the last one queued by any plugin this
        // frame wins.
        if (const auto* v = std::get_if<AudioCmd::SetVolume>(&cmd.cmd)) frame_volume = std::array<float, 2>{v->sfx, v->music};
        frame_audio.push_back(std::move(cmd));
    }
    // The commands have been moved out, so only the moved-from shells are cleared here.
    s.audio.clear();

    // 11-15: scene settings. Binocular mode is rewritten by every successful call.
    if (s.camera2d) rl.camera2d = {(*s.camera2d)[0], (*s.camera2d)[1], (*s.camera2d)[2]};
    if (s.camera3d) {
        const auto& c = *s.camera3d;
        rl.camera.eye = {c[0], c[1], c[2]};
        rl.camera.target = {c[3], c[4], c[5]};
        rl.camera.up = {0.0f, 1.0f, 0.0f};
        // Near and far are fixed at 0.03 and 1000, and up is always +Y, whatever the plugin sent.
        rl.camera.fovy = c[6] * kDegToRad;
        rl.camera.near = 0.03f;
        rl.camera.far = 1000.0f;
    }
    // Written whether or not the plugin set it. It falls back to zero when unset, so the last
    // successful plugin decides.
    rl.binocular = s.binocular ? glm::vec3{(*s.binocular)[0], (*s.binocular)[1], (*s.binocular)[2]} : glm::vec3{0.0f};
    if (s.light) {
        const auto& l = *s.light;
        rl.light.color = {l[3], l[4], l[5], 1.0f};
        rl.light.dir = {l[0], l[1], l[2]};
        rl.light.ambient = l[6];
    }
    if (s.fog) {
        const auto& f = *s.fog;
        rl.fog.color = {f[0], f[1], f[2], 1.0f};
        rl.fog.density = f[3];
    }

    // 16: at most eight point lights per frame over all plugins.
    for (const auto& l : s.point_lights) {
        // The cap applies to the shared render list, so lights from later plugins are dropped once
        // it is full.
        if (rl.point_lights.size() >= draw::max_point_lights) break;
        draw::PointLight& d = rl.point_lights.emplace_back();
        d.color = {l[3], l[4], l[5], 1.0f};
        d.pos = {l[0], l[1], l[2]};
        d.intensity = l[6];
        d.radius = l[7];
    }
    s.point_lights.clear();

    // 17-19: meshes, 3-D sprites, then the retained slots.
    for (const MeshCmd& cmd : s.meshes) emit_mesh(cmd, p, builtin, rl);
    s.meshes.clear();
    for (const Sprite3DCmd& cmd : s.sprites3d) emit_sprite3d(cmd, p, rl);
    s.sprites3d.clear();
    // Retained draws are emitted every frame until their slot is emptied.
    for (const auto& slot : s.retained) {
        if (!slot) continue;
        if (const auto* m = std::get_if<Retained::Mesh>(&slot->draw)) {
            emit_mesh(m->cmd, p, builtin, rl);
        } else if (const auto* sp = std::get_if<Retained::Sprite>(&slot->draw)) {
            emit_sprite3d(sp->cmd, p, rl);
        }
    }

    // 20-21: particles and fires.
    for (const ParticleCmd& c : s.particles) {
        draw::Particle& d = rl.particles.emplace_back();
        d.pos = c.pos;
        d.size = c.size;
        d.stretch = c.stretch;
        d.dir = c.dir;
        d.color = c.color;
        d.additive = c.additive;
    }
    s.particles.clear();
    for (const auto& f : s.fires) {
        draw::FireEmitter& d = rl.fires.emplace_back();
        d.pos = {f[0], f[1], f[2]};
        d.scale = f[3];
        d.intensity = f[4];
    }
    s.fires.clear();

    // 22: 2-D draws; texts are copied into the render list's own storage.
    for (DrawCmd& cmd : s.draw) {
        if (auto* sp = std::get_if<DrawCmd::Sprite>(&cmd.cmd)) {
            draw::SpriteDraw& d = rl.sprites.emplace_back();
            // A 2-D sprite command carries no texture, so any texture is cleared and the full 0 to
            // 1 UV range is used.
            d.texture.reset();
            d.pos = {sp->x, sp->y};
            d.size = {sp->w, sp->h};
            d.rot = sp->rot;
            d.color = sp->color;
            d.uv_min = {0.0f, 0.0f};
            d.uv_max = {1.0f, 1.0f};
        } else if (auto* r = std::get_if<DrawCmd::Rect>(&cmd.cmd)) {
            draw::UiRect& d = rl.ui_rects.emplace_back();
            d.color = r->color;
            d.rect = {r->x, r->y, r->w, r->h};
        } else if (auto* t = std::get_if<DrawCmd::Text>(&cmd.cmd)) {
            draw::TextDraw& d = rl.texts.emplace_back();
            // Copied into the render list's storage, because draw_texts is rewound below and its
            // text would not survive.
            d.text = rl.store_text(t->text);
            d.x = t->x;
            d.y = t->y;
            d.color = t->color;
            d.size = t->size;
        }
    }
    s.draw.clear();
    // Safe only after every text has been copied above.
    s.draw_texts.rewind();
}

}  // namespace engine_plugins
