#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace engine_editor {

// The figures of one frame, built by the shell and consumed by Editor::draw.
struct Stats {
    // One line per coplanar pair, at most 32; empty while hidden. The shell
    // owns the lines (their storage serves the next frame).
    std::span<const std::string> coplanar;
    std::size_t sprites = 0;            // 2-D sprites in the render list
    std::size_t meshes = 0;             // mesh draws in the render list
    std::uint64_t triangles = 0;
    float fps = 0.0f;        // 1 / frame time; 0 when the frame time is not above 0
    float frame_ms = 0.0f;
    float update_ms = 0.0f;  // the game's update
    float plan_ms = 0.0f;    // renderer planning (uploads, layout, culling, batching, shadow cache)
    float encode_ms = 0.0f;  // renderer command recording
    float gpu_shadow_ms = 0.0f;  // 0 when not measured
    float gpu_main_ms = 0.0f;    // 0 when not measured
    std::uint32_t draw_calls = 0;
    std::uint32_t instances = 0;
    std::uint32_t shadow_passes = 0;
};

// Frames per second for a frame time in seconds: 0 unless the time is above 0.
inline float fps_from_dt(float dt) { return dt > 0.0f ? 1.0f / dt : 0.0f; }

}  // namespace engine_editor
