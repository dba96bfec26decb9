#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace engine_render::gpu_assets {

// The triangles of `indices` whose three indices all name one of the
// `vertex_count` vertices, in order; a trailing partial triangle is dropped.
// Nothing when the list is already made only of such whole triangles.
std::optional<std::vector<std::uint32_t>> whole_valid_triangles(std::span<const std::uint32_t> indices,
                                                                std::size_t vertex_count);

}  // namespace engine_render::gpu_assets
