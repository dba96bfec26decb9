// The six embedded shaders: valid SPIR-V with their entry points, and
// uniform blocks laid out byte for byte like the host records.

#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_render/records.hpp"
#include "engine_render/shaders.hpp"
#include "engine_rhi/wgsl/compiler.hpp"

using engine_rhi::wgsl::compile_to_spirv;
using engine_rhi::wgsl::reflect_structs;
using engine_rhi::wgsl::StructLayout;
namespace shaders = engine_render::shaders;

namespace {

// Empty when the module passes spirv-val under Vulkan 1.1 rules.
std::string spirv_errors(const std::vector<std::uint32_t>& words) {
    // Builds a validator context under Vulkan 1.1 rules; the context and the diagnostic are
    // destroyed before returning, so only the copied message text leaves this function.
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_const_binary_t bin{words.data(), words.size()};
    spv_diagnostic diag = nullptr;
    std::string out;
    // A failed validation returns the diagnostic's text, or a generic message when no text was
    // produced, so a failure never yields the empty string that callers read as success.
    if (spvValidate(ctx, &bin, &diag) != SPV_SUCCESS) out = diag && diag->error ? diag->error : "invalid module";
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return out;
}

// One case of the parameterised suite: a name that labels the test instance, the embedded WGSL
// source, and the entry point names in the order the compiled module must list them.
struct NamedShader {
    const char* name;
    std::string_view source;
    std::vector<std::string> entries;
};

class RendererShader : public ::testing::TestWithParam<NamedShader> {};

// Stops at once if compilation failed, printing the first compiler error, because every later step
// reads r.module.
TEST_P(RendererShader, CompilesToValidSpirvWithItsEntryPoints) {
    const NamedShader& s = GetParam();
    auto r = compile_to_spirv(s.source);
    ASSERT_TRUE(r.module) << r.errors.front().to_string();
    EXPECT_EQ(spirv_errors(r.module->words), "");
    std::vector<std::string> names;
    // Entry points are compared as an ordered list, so the right functions declared in another
    // order also fail.
    for (const auto& e : r.module->entry_points) names.push_back(e.name);
    EXPECT_EQ(names, s.entries);
}

// The name lambda makes each shader's name the test suffix, e.g.
// CompilesToValidSpirvWithItsEntryPoints/shadow.
INSTANTIATE_TEST_SUITE_P(
    Six, RendererShader,
    ::testing::Values(NamedShader{"sprite", shaders::sprite, {"vs_main", "fs_main"}},
                      NamedShader{"shadow", shaders::shadow, {"vs_main", "vs_cutout", "fs_cutout"}},
                      NamedShader{"mesh", shaders::mesh, {"vs_main", "fs_main"}},
                      NamedShader{"billboard", shaders::billboard, {"vs_main", "fs_main"}},
                      NamedShader{"fire", shaders::fire, {"vs_main", "fs_main"}},
                      NamedShader{"binocular", shaders::binocular, {"vs_main", "fs_main"}}),
    [](const ::testing::TestParamInfo<NamedShader>& i) { return std::string(i.param.name); });

using Offsets = std::vector<std::pair<std::string, std::uint32_t>>;

// Flattens a reflected struct into (name, byte offset) pairs in member order, so one equality
// check covers names, their order and their offsets.
Offsets offsets_of(const StructLayout& s) {
    Offsets v;
    for (const auto& m : s.members) v.emplace_back(m.name, m.offset);
    return v;
}

// Every reflection result is kept in a static vector for the rest of the run, so the layout
// returned here lives on after the call. A struct that is not found records a failure and returns
// an empty layout, so the caller's checks fail instead of reading through null.
const StructLayout& reflected(std::string_view source, std::string_view name) {
    static std::vector<engine_rhi::wgsl::ReflectResult> keep;
    keep.push_back(reflect_structs(source));
    const auto& r = keep.back();
    // The streamed message is built only when the check fails, so errors.front() is read only when
    // there is an error.
    EXPECT_TRUE(r.errors.empty()) << r.errors.front().to_string();
    const StructLayout* s = r.find(name);
    if (!s) {
        ADD_FAILURE() << "no struct " << name;
        static const StructLayout none{};
        return none;
    }
    return *s;
}

using engine_render::Globals;
using engine_render::GpuPointLight;
using engine_render::Params;
using engine_render::ShadowCamera;

TEST(RendererShaderLayout, GlobalsMatchesTheHostRecord) {
    const Offsets host = {
        {"view_proj", offsetof(Globals, view_proj)},     {"camera_pos", offsetof(Globals, camera_pos)},
        {"light_dir", offsetof(Globals, light_dir)},     {"light_color", offsetof(Globals, light_color)},
        {"fog_color", offsetof(Globals, fog_color)},     {"point_pos", offsetof(Globals, point_pos)},
        {"point_color", offsetof(Globals, point_color)}, {"cam_right", offsetof(Globals, cam_right)},
        {"cam_up", offsetof(Globals, cam_up)},           {"time", offsetof(Globals, time)},
        {"sun_view_proj", offsetof(Globals, sun_view_proj)}, {"lights", offsetof(Globals, lights)},
        {"sun_extents", offsetof(Globals, sun_extents)},
    };
    // The mesh shader's Globals must match the host record in total size, in every member's name
    // and offset, and in the byte size of the lights array; the literal size also catches a change
    // made on both sides at once.
    const StructLayout& g = reflected(shaders::mesh, "Globals");
    EXPECT_EQ(g.size, sizeof(Globals));
    EXPECT_EQ(g.size, 736u);
    EXPECT_EQ(offsets_of(g), host);
    ASSERT_NE(g.member("lights"), nullptr);
    EXPECT_EQ(g.member("lights")->size, sizeof(Globals::lights));

    // PointLight is the element type of lights and is checked in the same way.
    const StructLayout& pl = reflected(shaders::mesh, "PointLight");
    EXPECT_EQ(pl.size, sizeof(GpuPointLight));
    EXPECT_EQ(offsets_of(pl), (Offsets{{"pos_radius", offsetof(GpuPointLight, pos_radius)},
                                       {"color_intensity", offsetof(GpuPointLight, color_intensity)},
                                       {"shadow", offsetof(GpuPointLight, shadow)}}));

    // Particles and fires declare the first ten fields, at the same offsets.
    const Offsets head(host.begin(), host.begin() + 10);
    // Billboard and fire declare Globals cut off after time, so their struct size equals the host
    // offset of sun_view_proj and their offsets equal the host's first ten.
    for (std::string_view src : {shaders::billboard, shaders::fire}) {
        const StructLayout& h = reflected(src, "Globals");
        EXPECT_EQ(h.size, offsetof(Globals, sun_view_proj));
        EXPECT_EQ(offsets_of(h), head);
    }
}

TEST(RendererShaderLayout, ParamsShadowCameraAndCamera) {
    // The binocular pass's Params must match the host record field by field.
    const StructLayout& p = reflected(shaders::binocular, "Params");
    EXPECT_EQ(p.size, sizeof(Params));
    EXPECT_EQ(offsets_of(p), (Offsets{{"fixation", offsetof(Params, fixation)}, {"ghost", offsetof(Params, ghost)},
                                      {"near", offsetof(Params, near)},         {"f_px", offsetof(Params, f_px)},
                                      {"sep", offsetof(Params, sep)},           {"tol_lo", offsetof(Params, tol_lo)},
                                      {"tol_hi", offsetof(Params, tol_hi)},     {"dominant", offsetof(Params, dominant)}}));
    // ShadowCamera holds only view_proj at offset 0; the sprite shader's Camera is checked by size
    // alone.
    const StructLayout& s = reflected(shaders::shadow, "ShadowCamera");
    EXPECT_EQ(s.size, sizeof(ShadowCamera));
    EXPECT_EQ(offsets_of(s), (Offsets{{"view_proj", 0}}));
    EXPECT_EQ(reflected(shaders::sprite, "Camera").size, 64u);
}

}  // namespace
