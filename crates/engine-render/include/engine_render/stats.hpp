#pragma once

#include <cstdint>

namespace engine_render {

// The renderer's figures of one frame.
struct RenderStats {
    std::uint64_t triangles = 0;
    std::uint32_t draw_calls = 0;
    std::uint32_t instances = 0;      // MeshInstance records uploaded
    std::uint32_t shadow_passes = 0;
    float plan_ms = 0.0f;        // start of the frame to the end of the mesh-instance upload
    float encode_ms = 0.0f;      // from there to the end of the main pass
    float gpu_shadow_ms = 0.0f;  // 0 without the GPU timer
    float gpu_main_ms = 0.0f;    // 0 without the GPU timer
};

}  // namespace engine_render
