// glTF and GLB files: the loader reads a path, so each input is written to a
// file of this process first; "glTF" at the start makes it a .glb container.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <variant>

#include "engine_render/gltf_mesh.hpp"

namespace {

std::string scratch_path(const char* ext) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/qv-fuzz-gltf-" + std::to_string(getpid()) + ext;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const bool glb = size >= 4 && std::memcmp(data, "glTF", 4) == 0;
    static const std::string glb_path = scratch_path(".glb");
    static const std::string gltf_path = scratch_path(".gltf");
    const std::string& path = glb ? glb_path : gltf_path;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    // Indices are checked against the vertices where meshes are created, not here.
    auto r = engine_render::gpu_assets::load_gltf_mesh(path);
    if (auto* err = std::get_if<std::string>(&r); err && err->empty()) std::abort();
    return 0;
}
