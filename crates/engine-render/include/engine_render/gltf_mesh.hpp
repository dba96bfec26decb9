#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine_core/assets.hpp"

namespace engine_render::gpu_assets {

// The first primitive of the first mesh of a glTF 2.0 file (.gltf with
// external or embedded buffers, or .glb) as mesh data, or the reason it could
// not be read. Positions are required; missing normals are (0, 1, 0), missing
// texture coordinates (0, 0), missing indices 0..n-1. A normal or texture
// coordinate list shorter than the positions gives those defaults to the
// vertices past its end.
std::variant<engine_core::assets::MeshData, std::string> load_gltf_mesh(std::string_view path);

}  // namespace engine_render::gpu_assets
