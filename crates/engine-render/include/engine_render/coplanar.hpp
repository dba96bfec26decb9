#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine_core/draw.hpp"

namespace engine_render {

namespace gpu_assets {
class GpuAssets;
}

// Two mesh draws of the frame whose flat faces share an axis-aligned plane.
struct CoplanarPair {
    std::size_t a = 0;  // index into RenderList::meshes
    std::size_t b = 0;  // always greater than a
    float plane = 0.0f;  // world coordinate of the plane, from draw a
    std::uint8_t axis = 0;  // 0 x, 1 y, 2 z

    // One line for the overlay.
    std::string describe(const engine_core::draw::RenderList& list) const;

    friend bool operator==(const CoplanarPair&, const CoplanarPair&) = default;
};

// The search behind Renderer::coplanar_pairs: pairs of axis-aligned,
// non-decal draws whose coinciding flat faces overlap, in (a, b) order,
// stopping once `max` pairs were found. Reads only the list and the store.
std::vector<CoplanarPair> find_coplanar_pairs(const gpu_assets::GpuAssets& assets,
                                              const engine_core::draw::RenderList& list, std::size_t max);

}  // namespace engine_render
