/*
 * Finds pairs of a render list's mesh draws whose flat faces lie on one shared axis-aligned world
 * plane. world_box turns each draw into a world-space box, using the mesh's local bounds and its
 * per-side flat-face flags carried through the model matrix. CoplanarSearch::find then tests every
 * pair of usable boxes for contact, overlap on the two other axes and a flat face on the same side
 * of the plane. Results and boxes live in reused member vectors, so a returned span stays valid
 * only until the next search. describe_into formats one pair as a line of text.
 */
#include "engine_render/coplanar.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include "engine_render/gpu_assets.hpp"
#include "engine_render/renderer.hpp"

namespace engine_render {

namespace {

// Used as an absolute world distance for contact, overlap and plane matching, but as a relative
// ratio in axis_aligned.
constexpr float kTolerance = 0.001f;

enum Side : std::size_t { XMin, XMax, YMin, YMax, ZMin, ZMax };

using WorldBox = CoplanarSearch::Box;

// std::fmin/fmax semantics: a NaN operand gives way to the other one.
glm::vec3 min_ignoring_nan(glm::vec3 a, glm::vec3 b) {
    return {std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)};
}
glm::vec3 max_ignoring_nan(glm::vec3 a, glm::vec3 b) {
    return {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)};
}

// Whether the column maps its local axis onto one world axis: exactly one
// component is more than a thousandth of the largest.
bool axis_aligned(const glm::vec4& column) {
    // Example: column (2, 0.001, 0) gives m = 2 and limit 0.002, so only x counts and it is
    // aligned; (1, 1, 0) has two components above and is not.
    const float ax = std::fabs(column.x), ay = std::fabs(column.y), az = std::fabs(column.z);
    const float m = std::fmax(ax, std::fmax(ay, az));
    // A zero or NaN column is rejected here, since the comparison is false for both.
    if (!(m > 0.0f)) return false;
    const float limit = kTolerance * m;
    const int above = (ax > limit) + (ay > limit) + (az > limit);
    return above == 1;
}

WorldBox world_box(const gpu_assets::GpuAssets& assets, const engine_core::draw::MeshDraw& draw) {
    WorldBox box;
    // These early returns leave usable unset, so find skips the draw.
    if (draw.decal) return box;
    for (int k = 0; k < 3; ++k)
        if (!axis_aligned(draw.model[k])) return box;
    if (draw.mesh >= assets.meshes.size() || !assets.meshes[draw.mesh]) return box;
    const gpu_assets::GpuMesh& mesh = *assets.meshes[draw.mesh];

    box.usable = true;
    // Bits 0, 1 and 2 of corner choose max over min on x, y and z, covering all 8 corners of the
    // mesh's local box.
    for (int corner = 0; corner < 8; ++corner) {
        const glm::vec4 local{(corner & 1) ? mesh.aabb_max.x : mesh.aabb_min.x,
                              (corner & 2) ? mesh.aabb_max.y : mesh.aabb_min.y,
                              (corner & 4) ? mesh.aabb_max.z : mesh.aabb_min.z, 1.0f};
        const glm::vec3 p{draw.model * local};
        // The first corner seeds min and max, so no infinite start values are needed.
        if (corner == 0) {
            box.min = p;
            box.max = p;
        } else {
            box.min = min_ignoring_nan(box.min, p);
            box.max = max_ignoring_nan(box.max, p);
        }
    }

    // Maps local flat-face flags to world sides. w is the world axis that column k points along,
    // and a negative sign swaps the sides. Example: column (0, 0, -3) gives w = 2, so local min
    // flat becomes flat[5], the world z max side.
    for (std::size_t k = 0; k < 3; ++k) {
        const glm::vec4& c = draw.model[static_cast<int>(k)];
        const float ax = std::fabs(c.x), ay = std::fabs(c.y), az = std::fabs(c.z);
        std::size_t w = 0;
        float s = c.x;
        if (ay > ax && ay >= az) {
            w = 1;
            s = c.y;
        } else if (az > ax && az > ay) {
            w = 2;
            s = c.z;
        }
        const bool lo = mesh.flat_faces[2 * k], hi = mesh.flat_faces[2 * k + 1];
        box.flat[2 * w] = s >= 0.0f ? lo : hi;
        box.flat[2 * w + 1] = s >= 0.0f ? hi : lo;
    }
    return box;
}

// The shared plane on one axis, if both boxes have a flat face on the same
// side of it: + before -.
std::optional<float> shared_plane(const WorldBox& i, const WorldBox& j, int axis) {
    // The max side is tried first, so when both sides match, the max plane is returned.
    const std::size_t lo = 2 * static_cast<std::size_t>(axis), hi = lo + 1;
    if (i.flat[hi] && j.flat[hi] && std::fabs(i.max[axis] - j.max[axis]) < kTolerance) return i.max[axis];
    if (i.flat[lo] && j.flat[lo] && std::fabs(i.min[axis] - j.min[axis]) < kTolerance) return i.min[axis];
    return std::nullopt;
}

}  // namespace

std::span<const CoplanarPair> CoplanarSearch::find(const gpu_assets::GpuAssets& assets,
                                                    const engine_core::draw::RenderList& list, std::size_t max) {
    // pairs_ and boxes_ keep their storage across calls.
    std::vector<CoplanarPair>& pairs = pairs_;
    pairs.clear();
    // With max 0 no boxes are built and the result is empty.
    if (max == 0) return pairs;
    const auto& draws = list.meshes;
    std::vector<WorldBox>& boxes = boxes_;
    boxes.clear();
    // One box per draw, so a box index is the draw index stored in a pair.
    for (const auto& d : draws) boxes.push_back(world_box(assets, d));

    for (std::size_t a = 0; a < boxes.size(); ++a) {
        if (!boxes[a].usable) continue;
        const WorldBox& i = boxes[a];
        for (std::size_t b = a + 1; b < boxes.size(); ++b) {
            if (!boxes[b].usable) continue;
            const WorldBox& j = boxes[b];
            // Boxes count as touching when they overlap or are apart by at most kTolerance on
            // every axis.
            bool touching = true;
            for (int k = 0; k < 3; ++k)
                touching = touching && j.min[k] - kTolerance <= i.max[k] && i.min[k] - kTolerance <= j.max[k];
            if (!touching) continue;
            // A plane on one axis needs overlap above kTolerance on the other two, so contact only
            // along an edge or at a corner yields no pair. Axes are tried x, y, then z, and the
            // first match wins.
            const glm::vec3 ov = glm::min(i.max, j.max) - glm::max(i.min, j.min);

            std::optional<float> plane;
            std::uint8_t axis = 0;
            if (ov.y > kTolerance && ov.z > kTolerance) {
                plane = shared_plane(i, j, 0);
                axis = 0;
            }
            if (!plane && ov.x > kTolerance && ov.z > kTolerance) {
                plane = shared_plane(i, j, 1);
                axis = 1;
            }
            if (!plane && ov.x > kTolerance && ov.y > kTolerance) {
                plane = shared_plane(i, j, 2);
                axis = 2;
            }
            if (!plane) continue;
            pairs.push_back({a, b, *plane, axis});
            // Pairs come out ordered by a, then b; the search stops once max pairs are found.
            if (pairs.size() >= max) return pairs;
        }
    }
    return pairs;
}

// The span refers to coplanar_search's storage.
std::span<const CoplanarPair> Renderer::coplanar_pairs(const gpu_assets::GpuAssets& assets,
                                                       const engine_core::draw::RenderList& list, std::size_t max) {
    return coplanar_search.find(assets, list, max);
}

std::string CoplanarPair::describe(const engine_core::draw::RenderList& list) const {
    std::string out;
    describe_into(list, out);
    return out;
}

void CoplanarPair::describe_into(const engine_core::draw::RenderList& list, std::string& out) const {
    static constexpr char kAxes[3] = {'x', 'y', 'z'};
    // Indices come from the search over the same list; an index beyond it
    // (a list changed in between) describes a draw at the origin with mesh 0.
    const engine_core::draw::MeshDraw none{};
    const auto& da = a < list.meshes.size() ? list.meshes[a] : none;
    const auto& db = b < list.meshes.size() ? list.meshes[b] : none;
    const glm::vec4& ta = da.model[3];
    const glm::vec4& tb = db.model[3];
    // The lambda is kept so the same text can be written a second time into a larger buffer.
    const auto format = [&](char* buf, std::size_t size) {
        return std::snprintf(buf, size,
                             "#%zu (malla %u) y #%zu (malla %u): plano %c=%.2f; en (%.1f,%.1f,%.1f) / (%.1f,%.1f,%.1f)",
                             a, static_cast<unsigned>(da.mesh), b, static_cast<unsigned>(db.mesh),
                             kAxes[axis < 3 ? axis : 0], static_cast<double>(plane), static_cast<double>(ta.x),
                             static_cast<double>(ta.y), static_cast<double>(ta.z), static_cast<double>(tb.x),
                             static_cast<double>(tb.y), static_cast<double>(tb.z));
    };
    char buf[160];
    const int n = format(buf, sizeof buf);
    // A negative result is a formatting error and leaves out empty.
    if (n < 0) {
        out.clear();
        return;
    }
    // snprintf returns the full length without the terminator, so n below the buffer size means
    // nothing was cut.
    if (static_cast<std::size_t>(n) < sizeof buf) {
        out.assign(buf, static_cast<std::size_t>(n));
        return;
    }
    // Huge coordinates: format again into a buffer of the right size.
    out.resize(static_cast<std::size_t>(n) + 1);
    format(out.data(), out.size());
    out.resize(static_cast<std::size_t>(n));
}

}  // namespace engine_render
