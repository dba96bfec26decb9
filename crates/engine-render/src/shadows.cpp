/*
 * Plans a frame's shadow passes and the camera matrices they render from. For each sun cascade,
 * and for each point-light slot's six cube faces, plan_shadows gathers the casters whose bounding
 * spheres reach that view. It turns them into a word sequence and hashes it. A layer is planned
 * again only when that hash differs from the one kept in caster_hashes, so an unchanged layer
 * keeps what it drew before. Planned passes are appended to plan.shadows through recycled entries
 * and filled by build_batches. When any pass was planned, every camera matrix is copied into
 * plan.shadow_cameras, shadow_camera_stride bytes apart.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>

#include "engine_render/renderer.hpp"
#include "plan_internal.hpp"

namespace engine_render {

using engine_core::draw::MeshDraw;
using engine_core::draw::PointLight;
using engine_core::draw::Sprite3D;

// One entry per cube face, picked by point_face_camera with face % cube_faces; each entry gives
// the right, up and forward directions that face's view matrix is built from.
const FaceAxes point_face_axes[cube_faces] = {
    {{1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}, {0.0f, 1.0f, 0.0f}},
    {{-1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f}},
    {{0.0f, 1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.0f}},
    {{0.0f, -1.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},
    {{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
    {{0.0f, 0.0f, -1.0f}, {-1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}},
};

// Builds the view-projection matrix for one cube face of a point light; a face index of cube_faces
// or more wraps round to face % cube_faces.
glm::mat4 point_face_camera(const glm::vec3& position, float radius, std::uint32_t face) {
    const FaceAxes& a = point_face_axes[face % cube_faces];
    const glm::vec3 x = a.right;
    const glm::vec3 y = a.up;
    const glm::vec3 z = -a.forward;
    // The view matrix's rows are right, up and negated forward, so the camera looks along forward.
    // Its translation column is minus each axis dotted with the light position, which puts the
    // light at the origin.
    glm::mat4 view(1.0f);
    view[0] = {x.x, y.x, z.x, 0.0f};
    view[1] = {x.y, y.y, z.y, 0.0f};
    view[2] = {x.z, y.z, z.z, 0.0f};
    view[3] = {-glm::dot(x, position), -glm::dot(y, position), -glm::dot(z, position), 1.0f};
    constexpr float near = 0.1f;
    // x and y are scaled by 1, a square 90 degree field, so the six faces tile the cube. Depth
    // maps view z = -0.1 to 0 and z = -radius to 1. With radius 10, k = 10 / (0.1 - 10) ≈ -1.0101;
    // at z = -10, clip z = -10k + 0.1k = 10 and w = 10, giving depth 1.
    const float k = radius / (near - radius);
    glm::mat4 proj(0.0f);
    proj[0] = {1.0f, 0.0f, 0.0f, 0.0f};
    proj[1] = {0.0f, 1.0f, 0.0f, 0.0f};
    proj[2] = {0.0f, 0.0f, k, -1.0f};
    proj[3] = {0.0f, 0.0f, near * k, 0.0f};
    return proj * view;
}

namespace {

// 64-bit FNV-1a offset basis and prime, used by hash_word, which hash_words calls for each word.
constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
// Written in place of a missing sprite yaw, so every sprite adds seven words whether or not it has
// a yaw.
constexpr std::uint32_t canonical_nan = 0x7fc00000u;

// FNV-1a over the four little-endian bytes of a 32-bit word.
inline std::uint64_t hash_word(std::uint64_t h, std::uint32_t v) {
    for (int b = 0; b < 4; ++b) {
        h = (h ^ (v & 0xffu)) * fnv_prime;
        v >>= 8;
    }
    return h;
}

// Stores the float's bit pattern, so 0.0 and -0.0, or two NaNs with different bits, give different
// words and different hashes.
inline void push_float(std::vector<std::uint32_t>& out, float f) { out.push_back(std::bit_cast<std::uint32_t>(f)); }

// The 16 floats column by column (glm stores them so).
void push_matrix(std::vector<std::uint32_t>& out, const glm::mat4& m) {
    // The memcpy copies a whole matrix into 16 words, so it needs a mat4 to be exactly 16 packed
    // floats.
    static_assert(sizeof(glm::mat4) == 16 * sizeof(std::uint32_t));
    const std::size_t at = out.size();
    out.resize(at + 16);
    std::memcpy(out.data() + at, &m, sizeof m);
}

// The hash of a layer's input words, taken from the layer's last hashed
// input when the words are the same (comparing is far cheaper than hashing).
std::uint64_t layer_hash(HashedInput& last, const std::vector<std::uint32_t>& words) {
    // valid is false until the first call, so a fresh `last` never matches, not even for an empty
    // word list.
    if (last.valid && last.words == words) return last.hash;
    last.valid = true;
    last.hash = hash_words(words);
    last.words.assign(words.begin(), words.end());  // its storage is kept
    return last.hash;
}

}  // namespace

// FNV-1a over every word in order, four bytes each; an empty span gives fnv_offset.
std::uint64_t hash_words(std::span<const std::uint32_t> words) {
    std::uint64_t h = fnv_offset;
    for (const std::uint32_t w : words) h = hash_word(h, w);
    return h;
}

// Appends 17 words per opaque draw: the mesh id, then the model matrix. It appends 7 words per
// sprite: texture, position, width, height, then the yaw or canonical_nan. Words follow the order
// of the index spans, so the same casters listed in another order hash differently.
void append_caster_words(std::span<const MeshDraw> draws, std::span<const std::size_t> opaque,
                         std::span<const Sprite3D> sprites, std::span<const std::size_t> sprite_casters,
                         std::vector<std::uint32_t>& out) {
    for (const std::size_t i : opaque) {
        out.push_back(draws[i].mesh);
        push_matrix(out, draws[i].model);
    }
    for (const std::size_t j : sprite_casters) {
        const Sprite3D& s = sprites[j];
        out.push_back(s.texture);
        push_float(out, s.pos.x);
        push_float(out, s.pos.y);
        push_float(out, s.pos.z);
        push_float(out, s.w);
        push_float(out, s.h);
        out.push_back(s.yaw ? std::bit_cast<std::uint32_t>(*s.yaw) : canonical_nan);
    }
}

// float_data's words come before the caster words, so the same casters with different float_data
// hash differently.
std::uint64_t hash_casters(std::span<const MeshDraw> draws, std::span<const std::size_t> opaque,
                           std::span<const Sprite3D> sprites, std::span<const std::size_t> sprite_casters,
                           std::span<const float> float_data) {
    std::vector<std::uint32_t> words;
    for (const float f : float_data) push_float(words, f);
    append_caster_words(draws, opaque, sprites, sprite_casters, words);
    return hash_words(words);
}

// Reads this frame's draw lists from scratch (opaque, cutout, decal, blend, face) and the bounding
// spheres in spheres and s.sprite_spheres. These must already describe `list` when it runs.
void Renderer::plan_shadows(const gpu_assets::GpuAssets& assets,
                            const engine_core::draw::RenderList& list, const SunCascades& cascades,
                            std::span<const PointLight> lights) {
    PlanScratch& s = scratch;
    const TextureId white = assets.white;
    const std::span<const MeshDraw> draws(list.meshes);
    const std::span<const Sprite3D> sprites(list.sprites3d);
    std::vector<MeshInstance>& instances = plan.instances;

    // A camera whose layer is not planned this frame stays identity in the upload at the end.
    std::array<glm::mat4, shadow_camera_count> cameras;
    cameras.fill(glm::mat4(1.0f));

    // A recycled entry (batch storage kept) appended to the plan.
    const auto add_pass = [&](std::uint32_t camera) -> ShadowPassPlan& {
        // A spare entry keeps the capacity of its batch vectors. Its caster lists are cleared
        // below so that no batch from its last use survives.
        if (s.spare_shadow_plans.empty()) {
            plan.shadows.emplace_back();
        } else {
            plan.shadows.push_back(std::move(s.spare_shadow_plans.back()));
            s.spare_shadow_plans.pop_back();
        }
        ShadowPassPlan& p = plan.shadows.back();
        p.kind = shadow_kind_of(camera);
        p.layer = shadow_layer_of(camera);
        p.camera = camera;
        p.casters.clear();
        p.cutout_casters.clear();
        return p;
    };

    // Casters into a planned pass: opaque draws, cutout draws, then the
    // sprites as cutout quads turned by `sprite_angle` when they have no yaw.
    const auto fill_pass = [&](ShadowPassPlan& p, std::span<std::size_t> opaque, std::span<std::size_t> cutout,
                               std::span<const std::size_t> sprite_casters, auto sprite_angle) {
        // Opaque batches go to p.casters and cutout ones (flag true) to p.cutout_casters; every
        // build_batches call appends its instances to plan.instances.
        build_batches(draws, opaque, false, white, instances, p.casters, s.sort_keys);
        build_batches(draws, cutout, true, white, instances, p.cutout_casters, s.sort_keys);
        s.sprite_quads.clear();
        s.quad_indices.clear();
        // Each sprite becomes a quad draw in s.sprite_quads, indexed through s.quad_indices, and
        // is batched as cutout after the mesh cutouts.
        for (const std::size_t j : sprite_casters) {
            const Sprite3D& sprite = sprites[j];
            const float angle = sprite.yaw ? *sprite.yaw : sprite_angle(sprite);
            s.quad_indices.push_back(s.sprite_quads.size());
            s.sprite_quads.push_back(plan_detail::sprite_quad_draw(sprite, angle, quad_mesh));
        }
        build_batches(s.sprite_quads, s.quad_indices, true, white, instances, p.cutout_casters, s.sort_keys);
        // Kept per camera so that the branch with no casters knows which layers still hold old
        // ones.
        s.layer_has_casters[p.camera] = !p.casters.empty() || !p.cutout_casters.empty();
    };

    // Any opaque or cutout draw, or any sprite, means a layer may get casters; with none, layers
    // only need clearing.
    const bool gate = !s.opaque.empty() || !s.cutout.empty() || !sprites.empty();
    if (!gate) {
        // No caster left: a layer that still shows earlier casters would
        // shadow the remaining surfaces, so it is cleared once and its hash
        // forgotten. Without any mesh draw nothing samples the maps.
        const bool sampled = !s.decal.empty() || !s.blend.empty() || !s.face.empty();
        if (sampled) {
            for (std::uint32_t camera = 0; camera < shadow_camera_count; ++camera) {
                if (!s.layer_has_casters[camera]) continue;
                // Planned without filling, the pass has no casters. Zeroing the stored hash makes
                // the layer plan again once casters return, unless their hash happens to be 0.
                add_pass(camera);
                s.layer_has_casters[camera] = false;
                caster_hashes[caster_hash_of(camera)] = 0;
            }
        }
    } else {
        // Sun cascades, only while the sun shines downwards.
        const glm::vec3 dir = list.light.dir;
        // A zero-length direction makes inv infinite, and a NaN direction makes it NaN; the
        // isfinite test skips both. d.y < 0 requires light travelling downwards.
        const float inv = 1.0f / glm::length(dir);
        const glm::vec3 d = dir * inv;
        if (std::isfinite(inv) && inv > 0.0f && d.y < 0.0f) {
            // A sprite without yaw turns to the horizontal direction against d, which faces back
            // towards the sun.
            const auto towards_sun = [d](const Sprite3D&) { return std::atan2(-d.x, -d.z); };
            for (std::uint32_t c = 0; c < sun_cascade_count; ++c) {
                cameras[c] = cascades[c];
                const Frustum frustum = frustum_planes(cascades[c]);
                // A cascade's casters are the frame's opaque and cutout draws, and the sprites,
                // whose bounding spheres lie inside its frustum.
                plan_detail::filter_inside(frustum, spheres, s.opaque, s.casters_opaque);
                plan_detail::filter_inside(frustum, spheres, s.cutout, s.casters_cutout);
                s.casters_sprites.clear();
                for (std::size_t j = 0; j < sprites.size(); ++j)
                    if (sphere_inside(frustum, s.sprite_spheres[j])) s.casters_sprites.push_back(j);
                // The cascade matrix comes first, so a moved cascade renders again even with the
                // same casters. Cutout draws add only their models, before the opaque and sprite
                // words.
                s.caster_words.clear();
                push_matrix(s.caster_words, cascades[c]);
                for (const std::size_t i : s.casters_cutout) push_matrix(s.caster_words, draws[i].model);
                append_caster_words(draws, s.casters_opaque, sprites, s.casters_sprites, s.caster_words);
                const std::uint64_t h = layer_hash(s.hashed_inputs[c], s.caster_words);
                // An unchanged hash plans no pass and leaves the layer as it was last rendered.
                if (h == caster_hashes[c]) continue;
                caster_hashes[c] = h;
                fill_pass(add_pass(c), s.casters_opaque, s.casters_cutout, s.casters_sprites, towards_sun);
            }
        }

        // Point lights: the shadow slots, at most two re-rendered lights a
        // frame. Lights the budget held back last time go first, so that two
        // lights changing every frame cannot keep the others stale.
        int budget = 2;
        // Only the first point_shadow_slots lights get shadows, and slot i always renders
        // lights[i].
        const auto slots = static_cast<std::uint32_t>(std::min<std::size_t>(lights.size(), point_shadow_slots));
        // Round one handles slots held back earlier; round two handles slots not waiting. A slot
        // rendered in round one comes up again in round two but matches its new hash. Trace with
        // three lights changing each frame: frame 1 renders 0 and 1 and holds 2. Frame 2 renders
        // 2, then 0, and holds 1. Frame 3 renders 1, then 0, and holds 2.
        for (const bool waiting_round : {true, false}) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                if (s.light_waiting[slot] != waiting_round) continue;
                s.light_waiting[slot] = false;
                const PointLight& light = lights[slot];
                // The negated test also skips a NaN intensity or radius. A skipped light's layers
                // and stored hash stay as they were, and its waiting flag is cleared.
                if (!(light.intensity > 0.0f && light.radius > 0.2f)) continue;
                const glm::vec3 p = light.pos;
                const float radius = light.radius;
                // A light's casters are those whose bounding sphere meets the light's sphere of
                // reach.
                const auto reached = [&](const Sphere& sphere) {
                    return plan_detail::spheres_meet(sphere.center, sphere.radius, p, radius);
                };
                s.casters_opaque.clear();
                for (const std::size_t i : s.opaque)
                    if (reached(spheres[i])) s.casters_opaque.push_back(i);
                s.casters_cutout.clear();
                for (const std::size_t i : s.cutout)
                    if (reached(spheres[i])) s.casters_cutout.push_back(i);
                s.casters_sprites.clear();
                for (std::size_t j = 0; j < sprites.size(); ++j)
                    if (reached(s.sprite_spheres[j])) s.casters_sprites.push_back(j);
                s.caster_words.clear();
                // Position and radius come first, so moving or resizing the light renders it again
                // even with the same casters.
                for (const float f : {p.x, p.y, p.z, radius}) push_float(s.caster_words, f);
                for (const std::size_t i : s.casters_cutout) push_matrix(s.caster_words, draws[i].model);
                append_caster_words(draws, s.casters_opaque, sprites, s.casters_sprites, s.caster_words);
                const std::size_t entry = sun_cascade_count + slot;
                const std::uint64_t h = layer_hash(s.hashed_inputs[entry], s.caster_words);
                std::uint64_t& stored = caster_hashes[entry];
                if (h == stored) continue;
                // A light held back by the budget keeps its old hash and
                // comes back in a later frame.
                if (budget == 0) {
                    s.light_waiting[slot] = true;
                    continue;
                }
                --budget;
                stored = h;
                // A sprite without yaw turns towards the light's horizontal position.
                const auto towards_light = [p](const Sprite3D& sprite) {
                    return std::atan2(p.x - sprite.pos.x, p.z - sprite.pos.z);
                };
                // All six faces are planned together, and each face narrows the light's casters to
                // its own frustum.
                for (std::uint32_t f = 0; f < cube_faces; ++f) {
                    const std::uint32_t camera = point_face_camera_index(slot, f);
                    cameras[camera] = point_face_camera(p, radius, f);
                    const Frustum frustum = frustum_planes(cameras[camera]);
                    plan_detail::filter_inside(frustum, spheres, s.casters_opaque, s.face_opaque);
                    plan_detail::filter_inside(frustum, spheres, s.casters_cutout, s.face_cutout);
                    plan_detail::filter_inside(frustum, s.sprite_spheres, s.casters_sprites, s.face_sprites);
                    fill_pass(add_pass(camera), s.face_opaque, s.face_cutout, s.face_sprites, towards_light);
                }
            }
        }
    }

    // The cameras of the planned passes, for the frame to upload.
    if (plan.shadows.empty()) return;
    // Reached only when some pass was planned. When none was, plan.shadow_cameras keeps its
    // earlier contents. Each matrix starts at byte i * stride, and the bytes after it up to the
    // next matrix are zero.
    const std::uint64_t stride = shadow_camera_stride;
    plan.shadow_cameras.assign(shadow_camera_count * stride, std::byte{0});
    for (std::size_t i = 0; i < cameras.size(); ++i)
        std::memcpy(plan.shadow_cameras.data() + i * stride, &cameras[i], sizeof(glm::mat4));
}

}  // namespace engine_render
