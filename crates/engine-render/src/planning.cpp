/*
 * Turns a frame's render list into instanced batches. Each mesh draw whose mesh exists gets a
 * world bounding sphere and one list (opaque, cutout, decal, blend or face), is frustum-culled,
 * and becomes a MeshInstance in a batch of one mesh and texture. Opaque and cutout draws are
 * radix-sorted on a (mesh, texture) key so that equal ones share a batch. 3-D sprites join the
 * cutout batches as quads, and decal, blend and face draws go back to front. The plan and scratch
 * vectors are cleared and refilled on each call, so their storage carries over between frames;
 * plan_shadows runs last.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "engine_render/renderer.hpp"
#include "plan_internal.hpp"

namespace engine_render {

using engine_core::draw::MeshDraw;
using engine_core::draw::Sprite3D;
using plan_detail::mesh_slot;

Frustum frustum_planes(const glm::mat4& view_proj) {
    const glm::mat4 t = glm::transpose(view_proj);  // t[i] = row i
    Frustum f;
    // Each plane is (normal, w), and a point is inside when dot(normal, p) + w >= 0. The order is
    // left, right, bottom, top, then clip z >= 0 and z <= w.
    f.planes[0] = t[3] + t[0];
    f.planes[1] = t[3] - t[0];
    f.planes[2] = t[3] + t[1];
    f.planes[3] = t[3] - t[1];
    f.planes[4] = t[2];
    f.planes[5] = t[3] - t[2];
    for (glm::vec4& p : f.planes) {
        const float n2 = p.x * p.x + p.y * p.y + p.z * p.z;
        // A zero normal is left unscaled rather than divided by zero. perspective_reversed makes
        // row 2 (0, 0, 0, near), so plane 4 only checks near against -radius.
        if (n2 > 0.0f) p /= std::sqrt(n2);
    }
    return f;
}

bool sphere_inside(const Frustum& frustum, const Sphere& sphere) {
    for (const glm::vec4& p : frustum.planes)
        if (!(glm::dot(glm::vec3(p), sphere.center) + p.w >= -sphere.radius)) return false;
    return true;
}

glm::mat4 sprite_quad_model(const glm::vec3& pos, float angle, float w, float h) {
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    glm::mat4 m(1.0f);
    // Column 2, (sin, 0, cos), is left unscaled and is the direction the eye-facing angle aims. At
    // angle 0 it is +Z and column 0 is (w, 0, 0).
    m[0] = {c * w, 0.0f, -s * w, 0.0f};
    m[1] = {0.0f, h, 0.0f, 0.0f};
    m[2] = {s, 0.0f, c, 0.0f};
    m[3] = {pos, 1.0f};
    return m;
}

Sphere sprite_sphere(const Sprite3D& sprite) {
    // The centre sits half the height above pos. The radius is half the w-by-h diagonal plus 0.01;
    // for example, 2 x 1 gives about 1.128.
    return {{sprite.pos.x, sprite.pos.y + 0.5f * sprite.h, sprite.pos.z},
            0.5f * std::sqrt(sprite.w * sprite.w + sprite.h * sprite.h) + 0.01f};
}

namespace {

MeshInstance make_instance(const MeshDraw& draw) {
    MeshInstance inst;
    inst.model = draw.model;
    inst.color = draw.color;
    inst.flags = {draw.emissive ? 1.0f : 0.0f, draw.cutout ? 1.0f : 0.0f, draw.normal_up ? 1.0f : 0.0f, 255.0f};
    return inst;
}

// Sort key of a batch: (mesh, texture or 0) as one integer, mesh first.
std::uint64_t batch_key(const MeshDraw& draw, bool use_texture, TextureId default_texture) {
    const std::uint64_t t = use_texture ? draw.texture.value_or(default_texture) : 0u;
    // Mesh in the high 32 bits makes mesh the first sort criterion: mesh 3 with texture 7 is
    // 0x0000000300000007. Without textures, every draw of one mesh shares a key.
    return (std::uint64_t{draw.mesh} << 32) | t;
}

// IEEE-754 total order of a float as a signed integer (NaNs at the ends).
std::int32_t total_order_key(float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // Negative floats get every bit but the sign flipped, so a larger magnitude sorts lower. -1.0f
    // (0xBF800000) becomes 0xC07FFFFF, above -2.0f's 0xBFFFFFFF, and -0.0 lands just below +0.0.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Bit i set when light i's sphere meets the instance's sphere.
float light_mask(const Sphere& sphere, std::span<const engine_core::draw::PointLight> lights) {
    unsigned mask = 0;
    const std::size_t n = std::min(lights.size(), max_point_lights);
    for (std::size_t i = 0; i < n; ++i)
        if (plan_detail::spheres_meet(sphere.center, sphere.radius, lights[i].pos, lights[i].radius)) mask |= 1u << i;
    return static_cast<float>(mask);
}

}  // namespace

void group_batches(std::span<const MeshDraw> draws, std::span<const std::size_t> indices, bool use_texture,
                   TextureId default_texture, std::vector<MeshInstance>& instances, std::vector<Batch>& out) {
    const std::size_t start = out.size();  // batches of earlier calls are never merged into
    // Instances are appended in indices order, so each batch covers the contiguous range [first,
    // first + count). A draw joins the last batch only when it directly follows it in that order.
    for (const std::size_t i : indices) {
        const MeshDraw& draw = draws[i];
        const TextureId t = draw.texture.value_or(default_texture);
        const auto first = static_cast<std::uint32_t>(instances.size());
        instances.push_back(make_instance(draw));
        if (out.size() > start && out.back().mesh == draw.mesh && (!use_texture || out.back().texture == t)) {
            ++out.back().count;
        } else {
            out.push_back({draw.mesh, t, first, 1});
        }
    }
}

void sort_batch_keys(std::span<BatchSortKey> keys, std::span<BatchSortKey> spare) {
    if (keys.size() < 2) return;
    // Only the bytes in which some keys differ need a pass: mesh and texture
    // ids are small, so a frame's keys take one or two.
    std::uint64_t any = 0, all = ~std::uint64_t{0};
    for (const BatchSortKey& k : keys) {
        any |= k.key;
        all &= k.key;
    }
    const std::uint64_t varying = any ^ all;
    std::span<BatchSortKey> from = keys, to = spare;
    // Least-significant-digit radix sort, 8 bits a pass. Each pass is stable, so equal keys keep
    // their input order. spare must hold at least keys.size() entries.
    for (unsigned shift = 0; shift < 64; shift += 8) {
        if (((varying >> shift) & 0xffu) == 0) continue;
        std::array<std::uint32_t, 256> start{};
        for (const BatchSortKey& k : from) ++start[(k.key >> shift) & 0xffu];
        std::uint32_t sum = 0;
        // Turns the counts into exclusive prefix sums; for example, counts 2, 0, 3 become starts
        // 0, 2, 2.
        for (std::uint32_t& v : start) sum += std::exchange(v, sum);
        for (const BatchSortKey& k : from) to[start[(k.key >> shift) & 0xffu]++] = k;
        std::swap(from, to);
    }
    if (from.data() != keys.data()) std::copy(from.begin(), from.end(), keys.begin());
}

void build_batches(std::span<const MeshDraw> draws, std::span<std::size_t> indices, bool use_texture,
                   TextureId default_texture, std::vector<MeshInstance>& instances, std::vector<Batch>& out) {
    std::vector<BatchSortKey> keys;
    build_batches(draws, indices, use_texture, default_texture, instances, out, keys);
}

void build_batches(std::span<const MeshDraw> draws, std::span<std::size_t> indices, bool use_texture,
                   TextureId default_texture, std::vector<MeshInstance>& instances, std::vector<Batch>& out,
                   std::vector<BatchSortKey>& keys) {
    // Sorting the keys themselves keeps the comparisons off the draw
    // records; the second half of `keys` is the sort's working copy.
    const std::size_t n = indices.size();
    keys.resize(2 * n);
    for (std::size_t k = 0; k < n; ++k)
        keys[k] = {batch_key(draws[indices[k]], use_texture, default_texture), indices[k]};
    const std::span<BatchSortKey> all(keys);
    sort_batch_keys(all.first(n), all.subspan(n));
    // The sorted order is written back into the caller's indices. mask_instances reads that span,
    // so entry k matches instance start + k.
    for (std::size_t k = 0; k < n; ++k) indices[k] = keys[k].index;
    group_batches(draws, indices, use_texture, default_texture, instances, out);
}

const FramePlan& Renderer::plan_mesh_passes(const gpu_assets::GpuAssets& assets,
                                            const engine_core::draw::RenderList& list,
                                            const glm::mat4& cull_view_proj, const SunCascades& cascades,
                                            std::span<const engine_core::draw::PointLight> lights) {
    PlanScratch& s = scratch;
    const TextureId white = assets.white;
    std::vector<MeshInstance>& instances = plan.instances;

    instances.clear();
    spheres.clear();
    plan.opaque.clear();
    plan.cutout.clear();
    plan.decal.clear();
    plan.blend.clear();
    plan.face.clear();
    // Last frame's shadow entries go back to the spares with their batch
    // storage, in reverse so that the next frame takes them in the same order.
    while (!plan.shadows.empty()) {
        s.spare_shadow_plans.push_back(std::move(plan.shadows.back()));
        plan.shadows.pop_back();
    }
    s.opaque.clear();
    s.cutout.clear();
    s.decal.clear();
    s.blend.clear();
    s.face.clear();

    // Bounding spheres and the one list of each draw.
    const std::span<const MeshDraw> draws(list.meshes);
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const MeshDraw& draw = draws[i];
        const gpu_assets::GpuMesh* mesh = mesh_slot(assets, draw.mesh);
        if (!mesh) {
            // A missing mesh still gets a placeholder sphere so that spheres stays indexed by
            // draw, but the draw is put in no list here.
            spheres.push_back({glm::vec3(0.0f), -1.0f});
            continue;
        }
        const glm::mat4& m = draw.model;
        const glm::vec3 center =
            glm::vec3(m[0]) * mesh->center.x + glm::vec3(m[1]) * mesh->center.y + glm::vec3(m[2]) * mesh->center.z +
            glm::vec3(m[3]);
        // Scaling the radius by the longest axis column keeps the sphere enclosing the mesh under
        // non-uniform scale.
        spheres.push_back({center, mesh->radius * plan_detail::max_axis_scale(m)});
        // The first matching flag wins: face, then decal, then cutout, then alpha under 0.999 as
        // blend, else opaque.
        if (draw.face) {
            s.face.push_back(i);
        } else if (draw.decal) {
            s.decal.push_back(i);
        } else if (draw.cutout) {
            s.cutout.push_back(i);
        } else if (draw.color.a < 0.999f) {
            s.blend.push_back(i);
        } else {
            s.opaque.push_back(i);
        }
    }

    const std::span<const Sprite3D> sprites(list.sprites3d);
    s.sprite_spheres.clear();
    for (const Sprite3D& sprite : sprites) s.sprite_spheres.push_back(sprite_sphere(sprite));

    const Frustum frustum = frustum_planes(cull_view_proj);

    // Masks of the instances [start, end) made from `indices`, in the order
    // the batches consumed them. Instances made later keep 255.
    const auto mask_instances = [&](std::size_t start, std::span<const std::size_t> indices,
                                    std::span<const Sphere> source, const std::size_t* remap) {
        if (lights.empty()) return;
        for (std::size_t k = 0; k < indices.size(); ++k) {
            // remap turns a quad index into its sprite's index, so the sprite's own sphere is
            // tested against the lights. With no lights, every instance keeps 255.
            const std::size_t i = remap ? remap[indices[k]] : indices[k];
            instances[start + k].flags.w = light_mask(source[i], lights);
        }
    };

    // Opaque and cutout draws, key-sorted.
    for (auto [source, out] : {std::pair{&s.opaque, &plan.opaque}, std::pair{&s.cutout, &plan.cutout}}) {
        plan_detail::filter_inside(frustum, spheres, *source, s.visible);
        const std::size_t start = instances.size();
        build_batches(draws, s.visible, true, white, instances, *out, s.sort_keys);
        mask_instances(start, s.visible, spheres, nullptr);
    }

    // 3-D sprites as cutout quads: towards the eye, or by their own yaw.
    const glm::vec3 eye = list.camera.eye;
    s.sprite_indices.clear();
    s.sprite_quads.clear();
    s.quad_indices.clear();
    for (std::size_t j = 0; j < sprites.size(); ++j) {
        if (!sphere_inside(frustum, s.sprite_spheres[j])) continue;
        const Sprite3D& sprite = sprites[j];
        // atan2(dx, dz) points the quad's column (sin, 0, cos) at the eye in the XZ plane; an eye
        // straight ahead on +Z gives 0.
        const float angle = sprite.yaw ? *sprite.yaw : std::atan2(eye.x - sprite.pos.x, eye.z - sprite.pos.z);
        // quad_indices run 0, 1, 2 and so on over sprite_quads. build_batches reorders them, and
        // sprite_indices maps each back to its sprite.
        s.quad_indices.push_back(s.sprite_quads.size());
        s.sprite_indices.push_back(j);
        s.sprite_quads.push_back(plan_detail::sprite_quad_draw(sprite, angle, quad_mesh));
    }
    {
        const std::size_t start = instances.size();
        build_batches(s.sprite_quads, s.quad_indices, true, white, instances, plan.cutout, s.sort_keys);
        mask_instances(start, s.quad_indices, s.sprite_spheres, s.sprite_indices.data());
    }

    // Decal, blend and face lists: back to front, equal distances in list order.
    for (auto [source, out] :
         {std::pair{&s.decal, &plan.decal}, std::pair{&s.blend, &plan.blend}, std::pair{&s.face, &plan.face}}) {
        s.by_distance.clear();
        for (const std::size_t i : *source) {
            if (!sphere_inside(frustum, spheres[i])) continue;
            const glm::vec3 d = spheres[i].center - eye;
            s.by_distance.emplace_back(glm::dot(d, d), i);
        }
        std::sort(s.by_distance.begin(), s.by_distance.end(), [](const auto& a, const auto& b) {
            const std::int32_t ka = total_order_key(a.first);
            const std::int32_t kb = total_order_key(b.first);
            // Larger key first means back to front. With the index as tie-break no two entries
            // compare equal, so the unstable std::sort still yields one fixed order.
            return ka != kb ? ka > kb : a.second < b.second;
        });
        s.visible.clear();
        for (const auto& entry : s.by_distance) s.visible.push_back(entry.second);
        // There is no key sort and no light mask here. Batches merge only draws adjacent in depth
        // order, and these instances keep flags.w at 255.
        group_batches(draws, s.visible, true, white, instances, *out);
    }

    plan_shadows(assets, list, cascades, lights);
    return plan;
}

}  // namespace engine_render
