/*
 * Compiles WGSL sources with compile_to_spirv and checks the SPIR-V that comes out. Most tests go
 * through compile_valid, which fails the test when no module is produced, runs the SPIR-V
 * validator and returns the disassembly so the test can search it for the instructions,
 * decorations or execution modes a feature must emit. Other tests inspect the CompileResult
 * directly: its entry points in order, or the exact text of the one diagnostic a rejected source
 * must produce. Most sources come from feature_shaders.hpp; a few short ones are written inline.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_rhi/wgsl/compiler.hpp"
#include "feature_shaders.hpp"
#include "spirv_check.hpp"

using engine_rhi::wgsl::compile_to_spirv;
using engine_rhi::wgsl::Stage;
using namespace wgsl_test;

namespace {

// Only the first diagnostic is kept for failure messages; an empty result means the compile
// produced no errors.
std::string first_error(const engine_rhi::wgsl::CompileResult& r) {
    return r.errors.empty() ? std::string() : r.errors[0].to_string();
}

// Compiles, validates and returns the disassembly.
std::string compile_valid(const std::string& src) {
    auto r = compile_to_spirv(src);
    EXPECT_TRUE(r.module.has_value()) << first_error(r);
    // The EXPECT above has already marked the test failed; returning here keeps the calls below
    // from reading an empty module, and the empty string makes later find() checks fail too.
    if (!r.module) return {};
    std::string err = wgsl_test::spirv_errors(r.module->words);
    std::string text = wgsl_test::spirv_text(r.module->words);
    // The whole disassembly is the failure message, so a validator complaint can be read against
    // the instructions it names.
    EXPECT_EQ(err, "") << text;
    return text;
}

// Two entry points share VsOut, and the bindings sit in two groups, so the checks below can tell
// descriptor set and binding decorations apart.
const char* kTexturedTriangle = R"(
struct Camera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> camera: Camera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

struct VsOut {
  @builtin(position) pos: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) color: vec4f,
}

@vertex
fn vs_main(@location(0) p: vec3<f32>, @location(1) uv: vec2<f32>, @location(2) c: vec4<f32>) -> VsOut {
  var o: VsOut;
  o.pos = camera.view_proj * vec4(p, 1.0);
  o.uv = uv;
  o.color = c;
  return o;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return textureSample(tex, samp, in.uv) * in.color;
}
)";

TEST(WgslCompile, TexturedTriangleHasBothEntryPointsAndBindings) {
    auto r = compile_to_spirv(kTexturedTriangle);
    ASSERT_TRUE(r.module) << first_error(r);
    // Entry points are expected in source order: the vertex function first, then the fragment
    // function.
    ASSERT_EQ(r.module->entry_points.size(), 2u);
    EXPECT_EQ(r.module->entry_points[0].name, "vs_main");
    EXPECT_EQ(r.module->entry_points[0].stage, Stage::Vertex);
    EXPECT_EQ(r.module->entry_points[1].name, "fs_main");
    EXPECT_EQ(r.module->entry_points[1].stage, Stage::Fragment);
    EXPECT_EQ(wgsl_test::spirv_errors(r.module->words), "");
    std::string text = wgsl_test::spirv_text(r.module->words);
    // The disassembler names ids after the WGSL variables, which lets the test look for %tex and
    // %samp in their decorations.
    EXPECT_NE(text.find("OpDecorate %tex DescriptorSet 1"), std::string::npos) << text;
    EXPECT_NE(text.find("OpDecorate %samp Binding 1"), std::string::npos) << text;
    // textureSample must combine the separate texture and sampler into a sampled image at the
    // point of use.
    EXPECT_NE(text.find("OpSampledImage"), std::string::npos);
    EXPECT_NE(text.find("OpExecutionMode %fs_main OriginUpperLeft"), std::string::npos);
}



TEST(WgslCompile, FeatureTourIsValid) {
    std::string text = compile_valid(kFeatureTour);
    // Runtime indices are clamped, interface integers are flat, the non-struct uniform is wrapped.
    EXPECT_NE(text.find("UMin"), std::string::npos);
    EXPECT_NE(text.find("Flat"), std::string::npos);
    EXPECT_NE(text.find("NoPerspective"), std::string::npos);
    EXPECT_NE(text.find("Centroid"), std::string::npos);
    EXPECT_NE(text.find("OpPhi"), std::string::npos);  // short-circuit around a call
    EXPECT_NE(text.find("OpLoopMerge"), std::string::npos);
    EXPECT_NE(text.find("OpImageQuerySizeLod"), std::string::npos);
}

TEST(WgslCompile, TexturesAndSamplersPassThroughHelperFunctions) {
    std::string text = compile_valid(kHandleParams);
    // Texture and sampler parameters of helper functions must arrive as pointers in
    // UniformConstant storage, not as loaded values.
    EXPECT_NE(text.find("OpFunctionParameter %_ptr_UniformConstant"), std::string::npos) << text;
}

TEST(WgslCompile, LetReadByContinuingSurvivesAContinueThatSkipsIt) {
    // The continue jumps over the let; the module must still be valid SPIR-V.
    compile_valid(kContinuing);
}

TEST(WgslCompile, UniformStructureAlsoNestedInAnotherUniformBlock) {
    compile_valid(kNestedUniforms);
}



TEST(WgslCompile, ControlFlowAndDynamicAccessCombinations) {
    std::string text = compile_valid(kControlFlow);
    EXPECT_NE(text.find("DepthReplacing"), std::string::npos);
    EXPECT_NE(text.find("BuiltIn FragDepth"), std::string::npos);
    EXPECT_NE(text.find("OpKill"), std::string::npos);
}

// A constant table indexed at run time (the cube-face axes of a point
// shadow) is one module-scope variable initialised with the constant, shared
// by every function that reads it; no invocation copies it into a variable of
// its own first, which software rasterisers execute as per-pixel stores.
TEST(WgslCompile, ConstantTablesIndexedAtRunTimeAreReadFromOneInitialisedModuleVariable) {
    std::string text = compile_valid(R"(
const AXES = array<array<vec3<f32>, 2>, 3>(
  array<vec3<f32>, 2>(vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 2>(vec3(0.0, 1.0, 0.0), vec3(0.0, 0.0, 1.0)),
  array<vec3<f32>, 2>(vec3(0.0, 0.0, 1.0), vec3(1.0, 0.0, 0.0)),
);
fn axis(face: i32) -> vec3<f32> {
  let row = AXES[face];
  return row[1];
}
@fragment
fn fs_main(@location(0) @interpolate(flat) face: i32) -> @location(0) vec4<f32> {
  return vec4<f32>(axis(face) + AXES[face][0] + AXES[2][1], 1.0);
}
)");
    // Counts every occurrence of the needle; the search restarts one character after each hit, so
    // overlapping hits are counted as well.
    auto count = [&](const std::string& needle) {
        std::size_t n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    };
    // Exactly one Private variable means the AXES table is emitted once and shared by both
    // functions that index it; zero Function-storage array variables means neither the let in axis
    // nor the direct indexing in fs_main copies it.
    EXPECT_EQ(count("OpVariable %_ptr_Private_"), 1u) << text;
    EXPECT_EQ(count("OpVariable %_ptr_Function__arr_"), 0u) << text;
}

TEST(WgslCompile, LoopsInsideContinuingAndDeclarationsAfterBreak) {
    compile_valid(kDeadDeclarations);
    auto r = compile_to_spirv(R"(
@vertex fn v() -> @builtin(position) vec4f {
  loop { continuing { loop { return vec4f(0.0); } break if true; } }
  return vec4f(1.0);
})");
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].to_string(), "3:30: 'return' is not allowed in a continuing block");
}



TEST(WgslCompile, OperatorFormsOnVectorsMatricesAndBooleans) {
    std::string text = compile_valid(kOperators);
    EXPECT_NE(text.find("OpMatrixTimesScalar"), std::string::npos);
    EXPECT_NE(text.find("OpVectorExtractDynamic"), std::string::npos);
    EXPECT_NE(text.find("OpSDiv"), std::string::npos);
}

TEST(WgslCompile, PixelTrianglesShaderIsValidWithItsEntryPoints) {
    auto r = compile_to_spirv(kPixelTriangles);
    ASSERT_TRUE(r.module) << first_error(r);
    EXPECT_EQ(wgsl_test::spirv_errors(r.module->words), "") << wgsl_test::spirv_text(r.module->words);
    std::vector<std::string> names;
    for (const auto& e : r.module->entry_points) names.push_back(e.name);
    // The names must come back in this order, not just as the same set.
    EXPECT_EQ(names, (std::vector<std::string>{"vs_main", "fs_main"}));
}

}  // namespace
