// The embedded shaders, and the check that the mesh shader's layout
// constants are the renderer's: a shader that sizes its light array or its
// cube layers differently fails the build.
#include <cstdint>
#include <string_view>

#include "engine_render/frame_layout.hpp"
#include "engine_render/shaders.hpp"
#include "shaders_text.hpp"

namespace engine_render::shaders {

namespace {

// The value of the integer `const <name> = <digits>[u];` declared in `wgsl`,
// or -1 when it declares none.
constexpr std::int64_t wgsl_constant(std::string_view wgsl, std::string_view name) {
    const std::string_view intro = "const ";
    for (std::size_t at = wgsl.find(intro); at != std::string_view::npos; at = wgsl.find(intro, at + 1)) {
        std::string_view rest = wgsl.substr(at + intro.size());
        if (!rest.starts_with(name)) continue;
        rest.remove_prefix(name.size());
        if (!rest.starts_with(" = ")) continue;
        rest.remove_prefix(3);
        std::int64_t value = 0;
        std::size_t digits = 0;
        for (; digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9'; ++digits)
            value = value * 10 + (rest[digits] - '0');
        if (digits == 0) return -1;
        rest.remove_prefix(digits);
        if (rest.starts_with("u")) rest.remove_prefix(1);
        return rest.starts_with(";") ? value : -1;
    }
    return -1;
}

static_assert(wgsl_constant(text::mesh, "MAX_POINT_LIGHTS") == static_cast<std::int64_t>(max_point_lights),
              "mesh.wgsl's MAX_POINT_LIGHTS is not the renderer's max_point_lights");
static_assert(wgsl_constant(text::mesh, "CUBE_FACES") == cube_faces,
              "mesh.wgsl's CUBE_FACES is not the renderer's cube_faces");

}  // namespace

const std::string_view sprite = text::sprite;
const std::string_view shadow = text::shadow;
const std::string_view mesh = text::mesh;
const std::string_view billboard = text::billboard;
const std::string_view fire = text::fire;
const std::string_view binocular = text::binocular;

}  // namespace engine_render::shaders
