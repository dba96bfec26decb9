#pragma once

#include <array>
#include <optional>
#include <vector>

#include "engine_core/frame.hpp"
#include "engine_plugins/plugin_host.hpp"

namespace engine_plugins {

// Carries out what one plugin queued in a successful call: assets, frame
// settings, draws, and its audio requests into the frame's collection.
void apply_requests(LoadedPlugin& plugin, const std::array<engine_core::assets::MeshId, BUILTIN_MESH_COUNT>& builtin,
                    engine_core::FrameCtx& ctx, std::vector<AudioCmd>& frame_audio,
                    std::optional<std::array<float, 2>>& frame_volume);

}  // namespace engine_plugins
