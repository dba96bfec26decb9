#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine_core/assets.hpp"
#include "engine_core/draw.hpp"
#include "engine_core/i18n.hpp"
#include "engine_core/input.hpp"
#include "engine_core/text_metrics.hpp"
#include "engine_plugins/commands.hpp"
#include "engine_plugins/fuel_costs.hpp"

namespace engine_plugins {

// Plugin handles 1000 + i name the plugin's i-th mesh upload; 0..5 name the
// built-in meshes and 6..999 nothing.
inline constexpr std::uint32_t MESH_HANDLE_BASE = 1000;
// Plugin handles 100000 + i name the plugin's i-th texture upload.
inline constexpr std::uint32_t TEXTURE_HANDLE_BASE = 100000;
inline constexpr std::uint32_t BUILTIN_MESH_COUNT = 6;
// A freed entry of a plugin's mesh or texture table.
inline constexpr std::uint32_t FREED_ENTRY = 0xFFFFFFFFu;
inline constexpr std::uint32_t HOST_KEY_COUNT = 20;
inline constexpr std::uint32_t HOST_MOUSE_BUTTON_COUNT = 3;
inline constexpr std::uint32_t LOOP_COUNTER_MASK = 0xFFFFFu;

using Storage = std::unordered_map<std::string, std::string>;

// Everything between one plugin and the rest of the engine. The bridge writes
// the snapshot before each call of "update"; host functions answer from it and
// append requests, which the bridge carries out after a successful call.
struct PluginState {
    // Frame snapshot.
    float screen_w = 0.0f;
    float screen_h = 0.0f;
    float dt = 0.0f;
    float time = 0.0f;
    // By host key number.
    std::array<bool, HOST_KEY_COUNT> keys_held{};
    std::array<bool, HOST_KEY_COUNT> keys_pressed_now{};
    // Left, right, middle.
    std::array<bool, HOST_MOUSE_BUTTON_COUNT> mouse_held{};
    std::array<bool, HOST_MOUSE_BUTTON_COUNT> mouse_pressed_now{};
    float mouse_x = 0.0f;
    float mouse_y = 0.0f;
    float mouse_dx = 0.0f;
    float mouse_dy = 0.0f;
    std::array<float, 2> axis{};
    std::array<float, 2> triggers{};
    // 0 keyboard and mouse, 1 gamepad, 2 PlayStation-style gamepad.
    std::uint32_t input_device = 0;
    // Effects, music. Also written by host_set_volume during the call.
    std::array<float, 2> volumes{};
    std::string locale;
    // Borrowed from the frame context; used only during a call.
    const engine_core::i18n::Locales* locales = nullptr;
    const engine_core::TextMetrics* text_metrics = nullptr;
    // Table lengths at the start of the call.
    std::uint32_t mesh_base = 0;
    std::uint32_t tex_base = 0;

    // Identity and counters.
    std::uint32_t handle_base = 0;
    std::uint32_t loop_counter = 0;

    // Per-call requests.
    std::vector<DrawCmd> draw;
    // The bytes of the texts in `draw`; rewound with it, its blocks kept.
    engine_core::draw::TextArena draw_texts;
    // A text read from guest memory for one host call; its capacity stays.
    std::string text_scratch;
    std::vector<MeshCmd> meshes;
    // x, y, z, r, g, b, intensity, radius; at most 8 per call.
    std::vector<std::array<float, 8>> point_lights;
    std::vector<Sprite3DCmd> sprites3d;
    std::vector<ParticleCmd> particles;
    // x, y, z, scale, intensity.
    std::vector<std::array<float, 5>> fires;
    std::vector<AudioCmd> audio;
    std::optional<std::array<float, 3>> clear;
    // x, y, view height.
    std::optional<std::array<float, 3>> camera2d;
    // Eye x, y, z, target x, y, z, vertical field of view in degrees.
    std::optional<std::array<float, 7>> camera3d;
    // Separation, fixation distance, strength.
    std::optional<std::array<float, 3>> binocular;
    // Direction x, y, z, colour r, g, b, ambient.
    std::optional<std::array<float, 7>> light;
    // r, g, b, density.
    std::optional<std::array<float, 4>> fog;
    std::optional<bool> cursor_grab;
    bool quit_requested = false;
    std::optional<std::string> requested_locale;

    // Asset requests.
    std::vector<engine_core::assets::MeshData> pending_meshes;
    std::vector<PendingTex> pending_textures;
    // Table indices (handle - base).
    std::vector<std::uint32_t> free_meshes;
    std::vector<std::uint32_t> free_textures;

    // Retained draws; an empty slot is released.
    std::vector<std::optional<Retained>> retained;
    // Released slot numbers, most recent on top.
    std::vector<std::uint32_t> retained_free;

    // Persistent store.
    Storage storage;
    bool storage_dirty = false;

    // Resource accounting. What the running call has queued so far, against
    // MAX_QUEUED_REQUESTS and MAX_QUEUED_BYTES; zeroed before every call.
    std::uint64_t call_requests = 0;
    std::uint64_t call_bytes = 0;
    // Keys plus values of `storage` while known; forgotten before every call,
    // since the client may rewrite the store between calls.
    std::optional<std::uint64_t> storage_bytes;
    // The warning about a full store is logged once per plugin and run.
    bool storage_full_warned = false;
    // The plugin's id, for the log lines of host functions.
    std::string plugin_id;
};

}  // namespace engine_plugins
