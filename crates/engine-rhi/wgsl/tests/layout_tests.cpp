/*
 * Checks the struct layouts that reflect_structs computes against WGSL's uniform alignment rules,
 * both on a large scene block and on small single-rule cases. It also checks that compile_to_spirv
 * writes the same offsets and strides into the module as decorations, and that a bad source yields
 * an error and no layouts.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_rhi/wgsl/compiler.hpp"
#include "spirv_check.hpp"

using engine_rhi::wgsl::reflect_structs;
using engine_rhi::wgsl::StructLayout;

namespace {

// Flattens members into (name, offset) pairs in declaration order, so one EXPECT_EQ compares a
// whole layout and prints member names on a mismatch.
std::vector<std::pair<std::string, std::uint32_t>> offsets(const StructLayout& s) {
    std::vector<std::pair<std::string, std::uint32_t>> v;
    for (const auto& m : s.members) v.emplace_back(m.name, m.offset);
    return v;
}

// A large uniform block of matrices, vectors and arrays of both, with a
// structure array, in the shape real scene blocks take.
const char* const kSceneBlock = R"(
struct Light {
  pos_radius: vec4<f32>,
  color_intensity: vec4<f32>,
  shadow: vec4<f32>,
}
struct Scene {
  view_proj: mat4x4<f32>,
  v0: vec4<f32>, v1: vec4<f32>, v2: vec4<f32>, v3: vec4<f32>, v4: vec4<f32>,
  v5: vec4<f32>, v6: vec4<f32>, v7: vec4<f32>, v8: vec4<f32>,
  cascades: array<mat4x4<f32>, 2>,
  lights: array<Light, 8>,
  tail: vec4<f32>,
}
struct Small { s: vec3<f32>, t: f32, m: mat2x2<f32> }
@group(0) @binding(0) var<uniform> scene: Scene;
@group(0) @binding(1) var<uniform> small: Small;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let l = scene.lights[i % 8u];
  return scene.cascades[i % 2u] * scene.view_proj * l.pos_radius + scene.tail + vec4f(small.s, small.t) * small.m[0].x;
}
)";

TEST(WgslLayout, LargeUniformBlockOffsets) {
    auto r = reflect_structs(kSceneBlock);
    ASSERT_TRUE(r.errors.empty()) << r.errors[0].to_string();
    const StructLayout* g = r.find("Scene");
    ASSERT_NE(g, nullptr);
    // The last member, tail, starts at 720 and is 16 bytes long, giving 736, which is already a
    // multiple of the 16-byte struct alignment.
    EXPECT_EQ(g->size, 736u);
    // Worked offsets: view_proj takes 64 bytes, so v0 is at 64, and nine vec4s later cascades is
    // at 208. Two 64-byte matrices put lights at 336, and 8 × 48 bytes of lights put tail at 720.
    std::vector<std::pair<std::string, std::uint32_t>> want = {
        {"view_proj", 0}, {"v0", 64},  {"v1", 80},  {"v2", 96},  {"v3", 112},      {"v4", 128},     {"v5", 144},
        {"v6", 160},      {"v7", 176}, {"v8", 192}, {"cascades", 208}, {"lights", 336}, {"tail", 720}};
    EXPECT_EQ(offsets(*g), want);
    // Light is three vec4s, 48 bytes, a multiple of its 16-byte alignment, so the array stride is
    // 48 with no padding.
    EXPECT_EQ(g->member("lights")->size, 8u * 48u);
    EXPECT_EQ(g->member("cascades")->size, 128u);

    const StructLayout* pl = r.find("Light");
    ASSERT_NE(pl, nullptr);
    EXPECT_EQ(pl->size, 48u);
    EXPECT_EQ(offsets(*pl), (std::vector<std::pair<std::string, std::uint32_t>>{
                                {"pos_radius", 0}, {"color_intensity", 16}, {"shadow", 32}}));
    const StructLayout* small = r.find("Small");
    ASSERT_NE(small, nullptr);
    // s is a 12-byte vec3 at 0 and t fills bytes 12 to 16. The 8-aligned mat2x2 takes 16 more
    // bytes, for 32 in total.
    EXPECT_EQ(small->size, 32u);
    EXPECT_EQ(offsets(*small), (std::vector<std::pair<std::string, std::uint32_t>>{{"s", 0}, {"t", 12}, {"m", 16}}));
}

TEST(WgslLayout, WgslAlignmentRules) {
    struct Case {
        const char* decl;
        std::uint32_t size;
        std::uint32_t align;
        std::vector<std::uint32_t> offsets;
    };
    // Worked case for the attribute row: a is at 0 and b at 4. @size(20) makes b end at 24, so c
    // is at 24 and ends at 28, and the size rounds up to the 16-byte alignment, giving 32.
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
        // The streamed message reads errors[0] only when the assertion fails, that is when errors
        // is non-empty.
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

// Member indices count from view_proj at 0, so 10 is cascades, 11 lights and 12 tail. The offsets
// must equal the reflected 336 and 720, and the strides must equal Light's 48 and mat4x4's 64.
TEST(WgslLayout, SpirvCarriesTheReflectedOffsetsAndStrides) {
    auto r = engine_rhi::wgsl::compile_to_spirv(kSceneBlock);
    ASSERT_TRUE(r.module) << r.errors[0].to_string();
    std::string text = wgsl_test::spirv_text(r.module->words);
    EXPECT_NE(text.find("OpMemberDecorate %Scene 11 Offset 336"), std::string::npos) << text;
    EXPECT_NE(text.find("OpMemberDecorate %Scene 12 Offset 720"), std::string::npos);
    EXPECT_NE(text.find("OpMemberDecorate %Scene 10 MatrixStride 16"), std::string::npos);
    EXPECT_NE(text.find("ArrayStride 48"), std::string::npos);
    EXPECT_NE(text.find("ArrayStride 64"), std::string::npos);
    EXPECT_NE(text.find("OpDecorate %Scene Block"), std::string::npos);
}

// The column 20 is the second 'a'. A failing source must yield no partial layouts.
TEST(WgslLayout, ReflectionReportsSourceErrors) {
    auto r = reflect_structs("struct S { a: f32, a: u32 }");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].to_string(), "1:20: redeclaration of member 'a'");
    EXPECT_TRUE(r.structs.empty());
}

}  // namespace
