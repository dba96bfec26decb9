#pragma once

// The renderer's and the overlay's programs with the pipeline layouts they
// are created with, for the GL translation's tests and benchmark. The WGSL
// files are read from the source tree (QV_RENDER_SHADER_DIR and
// QV_OVERLAY_SHADER_FILE).

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gles/shader_translate.hpp"

namespace gles_cases {

using engine_rhi::gles::LayoutEntry;
using engine_rhi::gles::ResourceKind;

inline LayoutEntry ubo(std::uint32_t group, std::uint32_t binding) {
    return {{group, binding}, ResourceKind::UniformBuffer};
}
inline LayoutEntry tex(std::uint32_t group, std::uint32_t binding) {
    return {{group, binding}, ResourceKind::Texture};
}
inline LayoutEntry smp(std::uint32_t group, std::uint32_t binding) {
    return {{group, binding}, ResourceKind::Sampler};
}

struct Program {
    std::string name;    // of the pipeline
    std::string shader;  // file name
    std::string vertex_entry;
    std::optional<std::string> fragment_entry;
    std::vector<LayoutEntry> layout;
};

inline void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Group layouts as the renderer and the overlay declare them: a camera or
// scene block at group 0, the asset texture with its sampler, the shadow
// maps with the comparison sampler, the two eye pictures with depth.
inline std::vector<Program> programs() {
    const std::vector<LayoutEntry> texture_group1 = {tex(1, 0), smp(1, 1)};
    auto with = [](std::vector<LayoutEntry> a, const std::vector<LayoutEntry>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"sprite", "sprite.wgsl", "vs_main", "fs_main", with({ubo(0, 0)}, texture_group1)},
        {"shadow", "shadow.wgsl", "vs_main", std::nullopt, {ubo(0, 0)}},
        {"shadow_cutout", "shadow.wgsl", "vs_cutout", "fs_cutout", with({ubo(0, 0)}, texture_group1)},
        {"mesh", "mesh.wgsl", "vs_main", "fs_main",
         with(with({ubo(0, 0)}, texture_group1), {tex(2, 0), smp(2, 1), tex(2, 2)})},
        {"billboard", "billboard.wgsl", "vs_main", "fs_main", {ubo(0, 0)}},
        {"fire", "fire.wgsl", "vs_main", "fs_main", {ubo(0, 0)}},
        {"binocular", "binocular.wgsl", "vs_main", "fs_main", {ubo(0, 0), tex(0, 1), tex(0, 2), tex(0, 3), tex(0, 4)}},
        {"overlay", "overlay.wgsl", "vs_main", "fs_main", with({ubo(0, 0)}, texture_group1)},
    };
}

// The WGSL text of a shader file; empty when it cannot be read.
inline std::string shader_source(const std::string& file) {
    const std::string path =
        file == "overlay.wgsl" ? std::string(QV_OVERLAY_SHADER_FILE) : std::string(QV_RENDER_SHADER_DIR) + "/" + file;
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace gles_cases
