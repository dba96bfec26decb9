#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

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
    // The same line into `out`, in the storage it already has when that is large enough.
    void describe_into(const engine_core::draw::RenderList& list, std::string& out) const;

    friend bool operator==(const CoplanarPair&, const CoplanarPair&) = default;
};

// The search behind Renderer::coplanar_pairs: pairs of axis-aligned,
// non-decal draws whose coinciding flat faces overlap, in (a, b) order,
// stopping once `max` pairs were found. Reads only the list and the store.
// It keeps its storage from one search to the next, so that searching a
// frame like the last takes nothing from the heap.
class CoplanarSearch {
public:
    // The pairs, valid until the next search.
    std::span<const CoplanarPair> find(const gpu_assets::GpuAssets& assets, const engine_core::draw::RenderList& list,
                                       std::size_t max);

    // A draw's world-space bounds, where it is axis-aligned.
    struct Box {
        bool usable = false;  // axis-aligned, not a decal, of a mesh in the store
        glm::vec3 min{0.0f};
        glm::vec3 max{0.0f};
        std::array<bool, 6> flat{};  // x-, x+, y-, y+, z-, z+ in world axes
    };

private:
    std::vector<Box> boxes_;
    std::vector<CoplanarPair> pairs_;
};

}  // namespace engine_render
