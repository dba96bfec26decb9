/*
 * Drops each triangle that names a vertex past vertex_count, and any trailing partial triangle.
 * Returns nothing when no triangle needs dropping, so the caller keeps its own list.
 */
#include "mesh_indices.hpp"

#include <algorithm>

namespace engine_render::gpu_assets {

std::optional<std::vector<std::uint32_t>> whole_valid_triangles(std::span<const std::uint32_t> indices,
                                                                std::size_t vertex_count) {
    auto in_range = [&](std::uint32_t i) { return static_cast<std::size_t>(i) < vertex_count; };
    if (indices.size() % 3 == 0 && std::all_of(indices.begin(), indices.end(), in_range)) return std::nullopt;

    std::vector<std::uint32_t> kept;
    kept.reserve(indices.size() - indices.size() % 3);
    // Example: {0,1,2, 1,2,9, 3} over 4 vertices keeps only 0,1,2.
    for (std::size_t t = 0; t + 3 <= indices.size(); t += 3) {
        if (in_range(indices[t]) && in_range(indices[t + 1]) && in_range(indices[t + 2]))
            kept.insert(kept.end(), indices.begin() + static_cast<std::ptrdiff_t>(t),
                        indices.begin() + static_cast<std::ptrdiff_t>(t + 3));
    }
    return kept;
}

}  // namespace engine_render::gpu_assets
