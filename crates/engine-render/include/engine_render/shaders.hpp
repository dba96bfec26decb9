#pragma once

// The renderer's WGSL shaders, compiled into the library from the .wgsl files
// of its source folder.

#include <string_view>

namespace engine_render::shaders {

extern const std::string_view sprite;     // "sprite-shader": 2-D sprites and UI quads
extern const std::string_view shadow;     // "shadow-shader": depth-only and cutout casters
extern const std::string_view mesh;       // "mesh-shader": lit 3-D meshes
extern const std::string_view billboard;  // "billboard-shader": particles
extern const std::string_view fire;       // "fire-shader": ray-marched fires
extern const std::string_view binocular;  // "binocular-shader": two-eye composition

}  // namespace engine_render::shaders
