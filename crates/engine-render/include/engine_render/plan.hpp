#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_render/frame_layout.hpp"
#include "engine_render/records.hpp"

namespace engine_render {

using engine_core::assets::MeshId;
using engine_core::assets::TextureId;

struct Sphere {
    glm::vec3 center{0.0f};
    float radius = 0.0f;  // -1: the draw's mesh does not exist
};

// One instanced draw call into the frame's list of MeshInstance records.
struct Batch {
    MeshId mesh = 0;
    TextureId texture = 0;
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    friend bool operator==(const Batch&, const Batch&) = default;
};

// One shadow render pass to record.
struct ShadowPassPlan {
    ShadowKind kind = ShadowKind::SunCascade;
    std::uint32_t layer = 0;  // of the kind's shadow map
    std::vector<Batch> casters;
    std::vector<Batch> cutout_casters;
    std::uint32_t camera = 0;  // below shadow_camera_count
};

// The CPU plan of a frame: its batches index `instances`; with any shadow
// pass, `shadow_cameras` holds every shadow camera's slot (one ShadowCamera
// per stride) for the frame to upload.
struct FramePlan {
    std::vector<Batch> opaque;
    std::vector<Batch> cutout;
    std::vector<Batch> decal;
    std::vector<Batch> blend;
    std::vector<Batch> face;
    std::vector<ShadowPassPlan> shadows;
    std::vector<MeshInstance> instances;
    std::vector<std::byte> shadow_cameras;
};

// A plane (n, d): a point p is on its inner side when dot(n, p) + d >= 0.
struct Frustum {
    glm::vec4 planes[6];  // left, right, bottom, top, near, far
};

// The six planes of the clip volume -w <= x, y <= w, 0 <= z <= w of a
// view-projection matrix, each normalised when its normal is not zero.
Frustum frustum_planes(const glm::mat4& view_proj);
// Whether a sphere lies inside all six planes (touching counts).
bool sphere_inside(const Frustum& frustum, const Sphere& sphere);

// Sorts `indices` by (mesh, texture or 0), equal keys in their given order,
// and groups them into batches appended to `out`, appending one instance per
// index to `instances`.
void build_batches(std::span<const engine_core::draw::MeshDraw> draws, std::span<std::size_t> indices,
                   bool use_texture, TextureId default_texture, std::vector<MeshInstance>& instances,
                   std::vector<Batch>& out);
// The same with the sort done on precomputed keys in `keys` (working
// storage the caller keeps between calls, so that it allocates only when it grows).
struct BatchSortKey {
    std::uint64_t key = 0;  // mesh << 32 | texture or 0
    std::size_t index = 0;
};
void build_batches(std::span<const engine_core::draw::MeshDraw> draws, std::span<std::size_t> indices,
                   bool use_texture, TextureId default_texture, std::vector<MeshInstance>& instances,
                   std::vector<Batch>& out, std::vector<BatchSortKey>& keys);
// Sorts `keys` by key, equal keys in their given order (a radix sort);
// `spare` is working storage of the same length.
void sort_batch_keys(std::span<BatchSortKey> keys, std::span<BatchSortKey> spare);
// Groups `indices` in their order into batches appended to `out`: only
// neighbours with equal mesh (and texture, when use_texture) merge.
void group_batches(std::span<const engine_core::draw::MeshDraw> draws, std::span<const std::size_t> indices,
                   bool use_texture, TextureId default_texture, std::vector<MeshInstance>& instances,
                   std::vector<Batch>& out);

// 64-bit FNV-1a over the little-endian bytes of `words`.
std::uint64_t hash_words(std::span<const std::uint32_t> words);
// Appends what of the casters shapes a shadow layer, as 32-bit words: per
// opaque caster its mesh and model, per sprite its texture, position, size
// and yaw (a canonical NaN without one).
void append_caster_words(std::span<const engine_core::draw::MeshDraw> draws, std::span<const std::size_t> opaque,
                         std::span<const engine_core::draw::Sprite3D> sprites,
                         std::span<const std::size_t> sprite_casters, std::vector<std::uint32_t>& out);
// 64-bit FNV-1a over what shapes a shadow layer: `float_data`, then the
// casters' words.
std::uint64_t hash_casters(std::span<const engine_core::draw::MeshDraw> draws, std::span<const std::size_t> opaque,
                           std::span<const engine_core::draw::Sprite3D> sprites, std::span<const std::size_t> sprite_casters,
                           std::span<const float> float_data);

// Forward, right and up of the six cube faces of a point light.
struct FaceAxes {
    glm::vec3 forward, right, up;
};
extern const FaceAxes point_face_axes[cube_faces];

// The view-projection of cube face `face` (0..5) of a point light at
// `position` reaching `radius`: 90 degrees, aspect 1, depth 0 at 0.1 and 1 at
// the radius.
glm::mat4 point_face_camera(const glm::vec3& position, float radius, std::uint32_t face);

// The model matrix of a 3-D sprite's upright quad: T(pos) x Ry(angle) x S(w, h, 1).
glm::mat4 sprite_quad_model(const glm::vec3& pos, float angle, float w, float h);
// The bounding sphere of a 3-D sprite's quad for any angle.
Sphere sprite_sphere(const engine_core::draw::Sprite3D& sprite);

}  // namespace engine_render
