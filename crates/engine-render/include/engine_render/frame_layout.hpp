#pragma once

// The fixed shape of a frame's GPU data, named once: the point lights, the
// shadow layers and their cameras, the caster hashes and the GPU timer's
// timestamps. Textures, buffers, the planner, the recorder and the mesh
// shader (checked against it when the library builds) size themselves from
// these.

#include <array>
#include <cstddef>
#include <cstdint>

#include <glm/mat4x4.hpp>

#include "engine_core/draw.hpp"

namespace engine_render {

// Point lights of a frame, in render-list order (the plugins' host keeps no more).
inline constexpr std::size_t max_point_lights = engine_core::draw::max_point_lights;
// The lights that reach an instance travel as a bitmask in a float.
static_assert(max_point_lights <= 24, "a light mask must be exact in a float");

// Sun cascades, each one layer of the sun's shadow map, and their cameras.
inline constexpr std::uint32_t sun_cascade_count = 2;
using SunCascades = std::array<glm::mat4, sun_cascade_count>;
// The first lights of the list own a cube shadow of six faces.
inline constexpr std::uint32_t point_shadow_slots = 4;
inline constexpr std::uint32_t cube_faces = 6;
inline constexpr std::uint32_t point_shadow_layer_count = point_shadow_slots * cube_faces;
static_assert(point_shadow_slots <= max_point_lights);

// The shadow cameras: the cascades, then the faces of each slot in turn.
inline constexpr std::uint32_t shadow_camera_count = sun_cascade_count + point_shadow_layer_count;
// One caster hash per cascade and per point-light slot.
inline constexpr std::size_t caster_hash_count = sun_cascade_count + point_shadow_slots;

// What a shadow pass renders into.
enum class ShadowKind : std::uint32_t {
    SunCascade = 0,  // layer = cascade
    PointFace = 1,   // layer = cube_faces x slot + face
};

// The point-shadow layer of a slot's face.
constexpr std::uint32_t point_face_layer(std::uint32_t slot, std::uint32_t face) { return cube_faces * slot + face; }
// The shadow camera of a slot's face.
constexpr std::uint32_t point_face_camera_index(std::uint32_t slot, std::uint32_t face) {
    return sun_cascade_count + point_face_layer(slot, face);
}
// The kind and layer a shadow camera renders.
constexpr ShadowKind shadow_kind_of(std::uint32_t camera) {
    return camera < sun_cascade_count ? ShadowKind::SunCascade : ShadowKind::PointFace;
}
constexpr std::uint32_t shadow_layer_of(std::uint32_t camera) {
    return camera < sun_cascade_count ? camera : camera - sun_cascade_count;
}
// The caster hash that covers a shadow camera: its cascade's, or its slot's.
constexpr std::size_t caster_hash_of(std::uint32_t camera) {
    return camera < sun_cascade_count ? camera : sun_cascade_count + (camera - sun_cascade_count) / cube_faces;
}
static_assert(point_face_camera_index(point_shadow_slots - 1, cube_faces - 1) + 1 == shadow_camera_count);
static_assert(caster_hash_of(shadow_camera_count - 1) + 1 == caster_hash_count);

// The GPU timer's timestamps: the shadow passes, then the scene.
enum class Timestamp : std::uint32_t {
    ShadowBegin = 0,
    ShadowEnd = 1,
    SceneBegin = 2,
    SceneEnd = 3,
};
inline constexpr std::uint32_t timestamp_count = 4;
constexpr std::uint32_t query_index(Timestamp t) { return static_cast<std::uint32_t>(t); }

}  // namespace engine_render
