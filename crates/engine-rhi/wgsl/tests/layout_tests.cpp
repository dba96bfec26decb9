#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_rhi/wgsl/compiler.hpp"
#include "renderer_shaders.hpp"
#include "spirv_check.hpp"

using engine_rhi::wgsl::reflect_structs;
using engine_rhi::wgsl::StructLayout;

namespace {

std::vector<std::pair<std::string, std::uint32_t>> offsets(const StructLayout& s) {
    std::vector<std::pair<std::string, std::uint32_t>> v;
    for (const auto& m : s.members) v.emplace_back(m.name, m.offset);
    return v;
}

TEST(WgslLayout, SceneBlockMatchesTheHostRecordByteForByte) {
    auto r = reflect_structs(wgsl_test::kMeshShader);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].to_string();
    const StructLayout* g = r.find("Globals");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size, 736u);
    std::vector<std::pair<std::string, std::uint32_t>> want = {
        {"view_proj", 0},   {"camera_pos", 64},  {"light_dir", 80},      {"light_color", 96}, {"fog_color", 112},
        {"point_pos", 128}, {"point_color", 144}, {"cam_right", 160},    {"cam_up", 176},     {"time", 192},
        {"sun_view_proj", 208}, {"lights", 336},  {"sun_extents", 720}};
    EXPECT_EQ(offsets(*g), want);
    EXPECT_EQ(g->member("lights")->size, 8u * 48u);
    EXPECT_EQ(g->member("sun_view_proj")->size, 128u);

    const StructLayout* pl = r.find("PointLight");
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(pl->size, 48u);
    EXPECT_EQ(offsets(*pl), (std::vector<std::pair<std::string, std::uint32_t>>{
                                {"pos_radius", 0}, {"color_intensity", 16}, {"shadow", 32}}));
}

TEST(WgslLayout, OtherRendererBlocks) {
    struct Case {
        std::string source;
        const char* name;
        std::uint32_t size;
    };
    const Case cases[] = {
        {wgsl_test::kBinocularShader, "Params", 32},
        {wgsl_test::kShadowShader, "ShadowCamera", 64},
        {wgsl_test::kSpriteShader, "Camera", 64},
        {wgsl_test::kBillboardShader, "Globals", 208},
    };
    for (const Case& c : cases) {
        auto r = reflect_structs(c.source);
        ASSERT_TRUE(r.errors.empty()) << c.name << ": " << r.errors[0].to_string();
        const StructLayout* s = r.find(c.name);
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_EQ(s->size, c.size) << c.name;
    }
}

TEST(WgslLayout, WgslAlignmentRules) {
    struct Case {
        const char* decl;
        std::uint32_t size;
        std::uint32_t align;
        std::vector<std::uint32_t> offsets;
    };
    const Case cases[] = {
        // vec3 is 16-aligned but 12 bytes long, so a scalar fits behind it.
        {"struct S { a: vec3<f32>, b: f32 }", 16, 16, {0, 12}},
        {"struct S { a: f32, b: vec3<f32> }", 32, 16, {0, 16}},
        {"struct S { a: f32, b: vec2<f32>, c: f32 }", 24, 8, {0, 8, 16}},
        {"struct S { a: array<vec3<f32>, 3>, b: f32 }", 64, 16, {0, 48}},
        {"struct S { a: mat3x3<f32>, b: vec2<f32> }", 64, 16, {0, 48}},
        {"struct S { a: mat2x2<f32>, b: f32 }", 24, 8, {0, 16}},
        {"struct I { x: vec3<f32> } struct S { a: f32, i: I, b: f32 }", 48, 16, {0, 16, 32}},
        {"struct S { @align(16) a: f32, @size(20) b: f32, c: u32 }", 32, 16, {0, 4, 24}},
        {"struct S { a: u32, b: array<vec4<i32>, 2>, c: bool }", 64, 16, {0, 16, 48}},
    };
    for (const Case& c : cases) {
        auto r = reflect_structs(c.decl);
        ASSERT_TRUE(r.errors.empty()) << c.decl << ": " << r.errors[0].to_string();
        const StructLayout* s = r.find("S");
        ASSERT_NE(s, nullptr) << c.decl;
        EXPECT_EQ(s->size, c.size) << c.decl;
        EXPECT_EQ(s->align, c.align) << c.decl;
        std::vector<std::uint32_t> got;
        for (const auto& m : s->members) got.push_back(m.offset);
        EXPECT_EQ(got, c.offsets) << c.decl;
    }
}

TEST(WgslLayout, SpirvCarriesTheReflectedOffsetsAndStrides) {
    auto r = engine_rhi::wgsl::compile_to_spirv(wgsl_test::kMeshShader);
    ASSERT_TRUE(r.module) << r.errors[0].to_string();
    std::string text = wgsl_test::spirv_text(r.module->words);
    EXPECT_NE(text.find("OpMemberDecorate %Globals 11 Offset 336"), std::string::npos) << text;
    EXPECT_NE(text.find("OpMemberDecorate %Globals 12 Offset 720"), std::string::npos);
    EXPECT_NE(text.find("OpMemberDecorate %Globals 10 MatrixStride 16"), std::string::npos);
    EXPECT_NE(text.find("ArrayStride 48"), std::string::npos);
    EXPECT_NE(text.find("ArrayStride 64"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %Globals Block"), std::string::npos);
}

TEST(WgslLayout, ReflectionReportsSourceErrors) {
    auto r = reflect_structs("struct S { a: f32, a: u32 }");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].to_string(), "1:20: redeclaration of member 'a'");
    EXPECT_TRUE(r.structs.empty());
}

}  // namespace
