// Compiled shaders drawn through the GPU layer on the real Vulkan driver
// (lavapipe) with the validation layer on; pixels are read back. Each shader
// here belongs to these tests and exercises one group of compiler features.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "engine_rhi/engine_rhi.hpp"
#include "engine_rhi/testing/gpu_fixture.hpp"
#include "feature_shaders.hpp"

using namespace engine_rhi;

namespace {

using rhi_test::near;
using rhi_test::Rgba;
using rhi_test::texel;

// Fixture that wraps device-object creation in short helpers; every test must finish without the
// GPU layer having reported any error.
class WgslDraw : public rhi_test::GpuTest {
protected:
    void TearDown() override {
        // gtest builds the streamed message only when the expectation fails, so front() is read
        // only when the list is non-empty.
        EXPECT_TRUE(errors().empty()) << "the GPU layer reported errors: " << errors().front().message;
        GpuTest::TearDown();
    }

    Device& dev() { return device(); }

    // A module that fails to build is reported under its label but still returned, so the pipeline
    // that uses it fails its own validity check afterwards.
    ShaderModule module(const std::string& label, const std::string& code) {
        ShaderModule m = dev().create_shader_module({.label = label, .code = code});
        EXPECT_TRUE(m.is_valid()) << label;
        return m;
    }

    // Copies size bytes from data into a new uniform buffer; callers pass byte counts, such as 64
    // for a 4x4 float matrix.
    Buffer uniform(const void* data, std::size_t size) {
        return dev().create_buffer_init({.label = "uniform",
                                         .contents = {static_cast<const std::byte*>(data), size},
                                         .usage = BufferUsages::Uniform});
    }
    template <typename T>
    Buffer vertices(const std::vector<T>& v) {
        // The whole vector is uploaded as raw bytes, so T's layout must match the attribute
        // offsets and stride given to the pipeline.
        return dev().create_buffer_init({.label = "vertices", .contents = as_bytes(v), .usage = BufferUsages::Vertex});
    }

    // Texels are tightly packed RGBA8, 4 bytes each, so bytes_per_row is w * 4 and the vector must
    // hold w * h * 4 bytes; CopyDst is what allows the write_texture upload.
    Texture rgba_texture(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& texels) {
        Texture t = dev().create_texture({.label = "texture",
                                          .size = {w, h, 1},
                                          .format = TextureFormat::Rgba8Unorm,
                                          .usage = TextureUsages::TextureBinding | TextureUsages::CopyDst});
        // The upload is queued on creation, so the texture has its contents before any draw that
        // samples it.
        queue().write_texture({.texture = t}, as_bytes(texels), {.offset = 0, .bytes_per_row = w * 4, .rows_per_image = h},
                                  {w, h, 1});
        return t;
    }
    // The texture can be both a depth attachment and a sampled texture, so a depth pass can write
    // it and a later pass can read it; layers above 1 give an array texture.
    Texture depth(std::uint32_t w, std::uint32_t h, std::uint32_t layers = 1) {
        return dev().create_texture({.label = "depth",
                                     .size = {w, h, layers},
                                     .format = TextureFormat::Depth32Float,
                                     .usage = TextureUsages::RenderAttachment | TextureUsages::TextureBinding});
    }
    // A one-layer 2D view, used as the depth attachment for rendering into a single layer of an
    // array texture.
    TextureView layer_view(const Texture& t, std::uint32_t layer) {
        return t.create_view({.dimension = TextureViewDimension::D2, .base_array_layer = layer, .array_layer_count = 1});
    }
    // Covers every layer, for binding as texture_depth_2d_array.
    TextureView array_view(const Texture& t) { return t.create_view({.dimension = TextureViewDimension::D2Array}); }

    // Every entry's visibility is overwritten with vertex and fragment here, which is why the
    // entry helpers below leave it as None.
    BindGroupLayout layout(std::vector<BindGroupLayoutEntry> entries) {
        for (auto& e : entries) e.visibility = ShaderStages::Vertex | ShaderStages::Fragment;
        return dev().create_bind_group_layout({.label = "bgl", .entries = std::move(entries)});
    }
    static BindGroupLayoutEntry ubo(std::uint32_t b) { return {b, ShaderStages::None, BufferBindingLayout{}}; }
    static BindGroupLayoutEntry tex(std::uint32_t b) { return {b, ShaderStages::None, TextureBindingLayout{}}; }
    // Depth textures need the Depth sample type, and arrayed ones the D2Array view dimension, to
    // match texture_depth_2d_array in the shader.
    static BindGroupLayoutEntry depth_tex(std::uint32_t b, bool arrayed) {
        return {b, ShaderStages::None,
                TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                     .view_dimension = arrayed ? TextureViewDimension::D2Array : TextureViewDimension::D2}};
    }
    // A sampler_comparison in WGSL needs the Comparison binding type; plain samplers get
    // Filtering.
    static BindGroupLayoutEntry smp(std::uint32_t b, bool comparison = false) {
        return {b, ShaderStages::None,
                SamplerBindingLayout{comparison ? SamplerBindingType::Comparison : SamplerBindingType::Filtering}};
    }
    BindGroup group(const BindGroupLayout& l, std::vector<BindGroupEntry> entries) {
        return dev().create_bind_group({.label = "group", .layout = l, .entries = std::move(entries)});
    }
    PipelineLayout pipeline_layout(std::vector<BindGroupLayout> groups) {
        return dev().create_pipeline_layout({.label = "layout", .bind_group_layouts = std::move(groups)});
    }
    // With LessEqual a tap returns 1 when the reference is less than or equal to the stored depth
    // and 0 otherwise.
    Sampler comparison_sampler() { return dev().create_sampler({.compare = CompareFunction::LessEqual}); }

    static FragmentState fragment(const ShaderModule& m, const char* entry) {
        // One Rgba8Unorm colour target at location 0, the format every test expects when it reads
        // texels back.
        return FragmentState{.module = m, .entry_point = entry, .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}};
    }

    RenderPassEncoder color_pass(CommandEncoder& enc, const Texture& t) {
        // Clears to transparent black, so pixels no draw touched read back as 0, 0, 0, 0.
        return enc.begin_render_pass(
            {.color_attachments = {RenderPassColorAttachment{.view = t.create_view(), .clear_value = {0, 0, 0, 0}}}});
    }

    // Draws three vertices with the entry points "vs" and "fs" of `code` into
    // a cleared w x h target and returns its texels; empty when the pipeline
    // is not valid.
    std::vector<std::uint8_t> draw_fullscreen(const std::string& label, const std::string& code, std::uint32_t w,
                                              std::uint32_t h) {
        ShaderModule m = module(label, code);
        RenderPipeline p = dev().create_render_pipeline(
            {.layout = pipeline_layout({}), .vertex = {.module = m, .entry_point = "vs"}, .fragment = fragment(m, "fs")});
        EXPECT_TRUE(p.is_valid()) << label;
        if (!p.is_valid()) return {};
        Texture t = make_target(w, h);
        auto enc = dev().create_command_encoder();
        auto pass = color_pass(enc, t);
        pass.set_pipeline(p);
        // Three vertices and one instance, for the shaders used here, whose vertex stage puts one
        // oversized triangle over the whole target.
        pass.draw(3, 1);
        pass.end();
        submit(enc);
        return read_texture(t);
    }
};

// The identity matrix (64 bytes), so camera.view_proj leaves positions as they are and vertex
// coordinates are clip coordinates.
const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A vertex of position, normal and uv (32 bytes).
struct MeshVertex {
    // Position at byte 0, normal at 12, uv at 24; 8 floats make the 32-byte stride.
    float pos[3], normal[3], uv[2];
};
// Two triangles spanning [x0, x1] × [y0, y1] at depth z, facing +z, uv from the top left.
std::vector<MeshVertex> quad(float x0, float x1, float y0, float y1, float z) {
    // v is 1 on the y0 edge and 0 on the y1 edge, so with y0 < y1 the top row of a texture lands
    // at the top of the quad.
    MeshVertex a{{x0, y0, z}, {0, 0, 1}, {0, 1}}, b{{x1, y0, z}, {0, 0, 1}, {1, 1}};
    MeshVertex c{{x1, y1, z}, {0, 0, 1}, {1, 0}}, d{{x0, y1, z}, {0, 0, 1}, {0, 0}};
    // Triangles (a, b, c) and (a, c, d) share the a–c diagonal.
    return {a, b, c, a, c, d};
}
// Position at location 0 and uv at location 1 of MeshVertex.
std::vector<VertexBufferLayout> position_uv_buffer() {
    // The normal at byte 12 is skipped; only the attributes these shaders read are described.
    return {{.array_stride = 32, .attributes = {{VertexFormat::Float32x3, 0, 0}, {VertexFormat::Float32x2, 24, 1}}}};
}


}  // namespace

// Corners from a function-scope array indexed by the vertex index, a
// rotation as a matrix-vector product, instance-step attributes of several
// widths.
const char* const kInstancedQuads = R"(
struct Camera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> camera: Camera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

struct Quad {
  @location(0) centre: vec2<f32>,
  @location(1) size: vec2<f32>,
  @location(2) angle: f32,
  @location(3) tint: vec4<f32>,
}

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) tint: vec4<f32>,
}

fn corner(k: u32) -> vec2<f32> {
  var c = array<vec2<f32>, 6>(vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.5, 0.5),
                              vec2(-0.5, -0.5), vec2(0.5, 0.5), vec2(-0.5, 0.5));
  return c[k];
}

@vertex
fn vs_main(@builtin(vertex_index) k: u32, q: Quad) -> VsOut {
  let c = corner(k);
  let turn = mat2x2<f32>(cos(q.angle), sin(q.angle), -sin(q.angle), cos(q.angle));
  let p = q.centre + turn * (c * q.size);
  var out: VsOut;
  out.clip = camera.view_proj * vec4<f32>(p, 0.0, 1.0);
  out.uv = vec2<f32>(c.x + 0.5, 0.5 - c.y);
  out.tint = q.tint;
  return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return textureSample(tex, samp, in.uv) * in.tint;
}
)";

TEST_F(WgslDraw, InstancedQuadsFromArrayCornersKeepTextureOrientationAndRotate) {
    ShaderModule m = module("instanced-quads", kInstancedQuads);
    // 2×2 texture: top row red, green; bottom row blue, white.
    Texture quadrants = rgba_texture(2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255});
    Texture white = rgba_texture(1, 1, {255, 255, 255, 255});
    Sampler s = dev().create_sampler();
    auto cam_l = layout({ubo(0)});
    auto tex_l = layout({tex(0), smp(1)});
    // 64 bytes of kIdentity fill the mat4x4<f32> of Camera.
    BindGroup cam = group(cam_l, {{0, uniform(kIdentity, 64).as_entire_binding()}});
    BindGroup g_tex = group(tex_l, {{0, quadrants.create_view()}, {1, s}});
    BindGroup g_white = group(tex_l, {{0, white.create_view()}, {1, s}});
    RenderPipeline p = dev().create_render_pipeline({
        .layout = pipeline_layout({cam_l, tex_l}),
        .vertex = {.module = m,
                   .entry_point = "vs_main",
                   .buffers = {{.array_stride = 36,
                                .step_mode = VertexStepMode::Instance,
                                .attributes = {{VertexFormat::Float32x2, 0, 0},
                                               {VertexFormat::Float32x2, 8, 1},
                                               {VertexFormat::Float32, 16, 2},
                                               {VertexFormat::Float32x4, 20, 3}}}}},
        .fragment = fragment(m, "fs_main"),
    });
    ASSERT_TRUE(p.is_valid());
    // centre, size, angle, tint
    std::vector<float> textured = {0, 0, 1, 1, 0, 1, 1, 1, 1};
    // Rotated a quarter turn: 2 wide and 0.5 high becomes 0.5 wide and 2 high.
    std::vector<float> rotated = {0.75f, 0, 2, 0.5f, 1.5707963f, 1, 0, 1, 1};
    Buffer b1 = vertices(textured), b2 = vertices(rotated);
    Texture t = make_target(64, 64);
    auto enc = dev().create_command_encoder();
    auto pass = color_pass(enc, t);
    pass.set_pipeline(p);
    pass.set_bind_group(0, cam);
    pass.set_bind_group(1, g_tex);
    pass.set_vertex_buffer(0, b1);
    // Six vertices give vertex_index 0 to 5, picking the corners of corner(); the single instance
    // reads the one record in the bound buffer.
    pass.draw(6, 1);
    // Only group 1 and the vertex buffer change between draws; the pipeline and the camera group
    // stay bound.
    pass.set_bind_group(1, g_white);
    pass.set_vertex_buffer(0, b2);
    pass.draw(6, 1);
    pass.end();
    submit(enc);
    auto px = read_texture(t);
    // Pixel (20, 20) has its centre at clip (-0.36, 0.36), so the corner is (-0.36, 0.36) and uv =
    // (0.14, 0.14), the red top-left texel; a vertical flip would show blue here.
    EXPECT_TRUE(near(texel(px, 64, 20, 20), {255, 0, 0, 255}, 0)) << texel(px, 64, 20, 20);    // top left of the quad
    EXPECT_TRUE(near(texel(px, 64, 40, 20), {0, 255, 0, 255}, 0)) << texel(px, 64, 40, 20);    // top right
    EXPECT_TRUE(near(texel(px, 64, 20, 44), {0, 0, 255, 255}, 0)) << texel(px, 64, 20, 44);    // bottom left
    EXPECT_TRUE(near(texel(px, 64, 40, 44), {255, 255, 255, 255}, 0)) << texel(px, 64, 40, 44);
    // Left of both quads, so still the clear colour.
    EXPECT_TRUE(near(texel(px, 64, 4, 32), {0, 0, 0, 0}, 0));
    // The rotated quad: x in [0.5, 1.0] (pixels 48..63), y in [-1, 1] (all rows).
    EXPECT_TRUE(near(texel(px, 64, 56, 2), {255, 0, 255, 255}, 0)) << texel(px, 64, 56, 2);
    EXPECT_TRUE(near(texel(px, 64, 56, 61), {255, 0, 255, 255}, 0)) << texel(px, 64, 56, 61);
    // Pixel 45 has clip x of about 0.42, left of the rotated quad's 0.5 edge.
    EXPECT_TRUE(near(texel(px, 64, 45, 2), {0, 0, 0, 0}, 0)) << texel(px, 64, 45, 2);
}

// A loop over a uniform array of structures with `continue` on the bits of
// a mask converted from a float, and a flat integer input.
const char* const kMaskedSum = R"(
struct Light { weight: vec4<f32>, enabled: vec4<f32> }
struct Lights { count: vec4<f32>, lights: array<Light, 4> }
@group(0) @binding(0) var<uniform> u: Lights;

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) @interpolate(flat) mask: u32,
}

@vertex fn vs(@builtin(vertex_index) i: u32, @builtin(instance_index) column: u32) -> VsOut {
  // One 4-pixel-wide column of a 64-pixel target per instance; its mask is the column number.
  let x0 = f32(column) / 8.0 - 1.0;
  let xs = array(x0, x0 + 0.125, x0 + 0.125, x0, x0 + 0.125, x0);
  let ys = array(-1.0, -1.0, 1.0, -1.0, 1.0, 1.0);
  return VsOut(vec4f(xs[i], ys[i], 0.0, 1.0), u32(f32(column) + 0.25));
}

@fragment fn fs(in: VsOut) -> @location(0) vec4f {
  var sum = vec3f(0.0);
  var seen = 0.0;
  let count = u32(u.count.x);
  for (var i = 0u; i < count; i = i + 1u) {
    if (((in.mask >> i) & 1u) == 0u) {
      continue;
    }
    let light = u.lights[i];
    if (light.enabled.x < 0.5) {
      continue;
    }
    sum += light.weight.rgb;
    seen += 1.0;
  }
  return vec4f(sum, seen / 8.0);
}
)";

TEST_F(WgslDraw, LoopOverUniformStructArrayHonoursMaskBits) {
    ShaderModule m = module("masked-sum", kMaskedSum);
    // count 4; weights 16, 32, 64, 128 (of 255) in red; light 2 disabled.
    std::vector<float> u(4 + 4 * 8, 0.0f);
    u[0] = 4.0f;
    for (int i = 0; i < 4; ++i) {
        // Light i's weight.r sits at float 4 + 8i and its enabled.x four floats later; weight.r is
        // 16 << i in 255ths, giving 16, 32, 64, 128.
        u[4 + 8 * i] = float(16 << i) / 255.0f;
        u[4 + 8 * i + 4] = i == 2 ? 0.0f : 1.0f;
    }
    auto l = layout({ubo(0)});
    BindGroup bg = group(l, {{0, uniform(u.data(), u.size() * 4).as_entire_binding()}});
    RenderPipeline p = dev().create_render_pipeline(
        {.layout = pipeline_layout({l}), .vertex = {.module = m, .entry_point = "vs"}, .fragment = fragment(m, "fs")});
    ASSERT_TRUE(p.is_valid());
    // Sixteen instances of 6 vertices: instance c covers clip x from c / 8 - 1 for 0.125, which is
    // pixels 4c to 4c + 3 of the 64-pixel width, and carries mask c.
    Texture t = make_target(64, 4);
    auto enc = dev().create_command_encoder();
    auto pass = color_pass(enc, t);
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.draw(6, 16);
    pass.end();
    submit(enc);
    auto px = read_texture(t);
    // Mirrors the fragment loop. For mask 5 (bits 0 and 2) light 2 is disabled, so red is 16, one
    // light is seen and alpha is round(1 / 8 * 255) = 32.
    for (std::uint32_t mask = 0; mask < 16; ++mask) {
        int red = 0, seen = 0;
        for (int i = 0; i < 4; ++i)
            if ((mask >> i) & 1u && i != 2) red += 16 << i, ++seen;
        const Rgba want{std::uint8_t(red), 0, 0, std::uint8_t(std::lround(seen / 8.0 * 255))};
        // Column mask * 4 + 1 lies inside instance mask's strip; a tolerance of 1 allows for
        // rounding in the unorm conversion.
        EXPECT_TRUE(near(texel(px, 64, mask * 4 + 1, 2), want, 1)) << "mask " << mask << ": " << texel(px, 64, mask * 4 + 1, 2);
    }
}

// A vertex-only entry point for depth-only pipelines and a fragment entry
// with no output that discards.
const char* const kDepthCasters = R"(
struct Camera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> camera: Camera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

@vertex
fn vs_depth(@location(0) position: vec3<f32>) -> @builtin(position) vec4<f32> {
  return camera.view_proj * vec4<f32>(position, 1.0);
}

struct CutOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

@vertex
fn vs_cut(@location(0) position: vec3<f32>, @location(1) uv: vec2<f32>) -> CutOut {
  return CutOut(camera.view_proj * vec4<f32>(position, 1.0), uv);
}

@fragment
fn fs_cut(in: CutOut) {
  if (textureSample(tex, samp, in.uv).a < 0.5) {
    discard;
  }
}
)";

TEST_F(WgslDraw, DepthOnlyAndDiscardingPassesThenComparisonTapsAtAComputedLayer) {
    ShaderModule m = module("depth-casters", kDepthCasters);
    // Two 32x32 layers of depth, each filled by its own pass below.
    Texture shadow = depth(32, 32, 2);
    auto cam_l = layout({ubo(0)});
    auto tex_l = layout({tex(0), smp(1)});
    BindGroup cam = group(cam_l, {{0, uniform(kIdentity, 64).as_entire_binding()}});
    // Alpha 0 on the left texel, 1 on the right one.
    Texture mask = rgba_texture(2, 1, {255, 255, 255, 0, 255, 255, 255, 255});
    BindGroup mask_g = group(tex_l, {{0, mask.create_view()}, {1, dev().create_sampler()}});
    // Less against a clear of 1.0 lets the quads at depth 0.25 write 0.25 wherever they are drawn.
    DepthStencilState ds{.format = TextureFormat::Depth32Float, .depth_write_enabled = true, .depth_compare = CompareFunction::Less};
    // No fragment stage: this pipeline only writes depth.
    RenderPipeline depth_only = dev().create_render_pipeline({
        .layout = pipeline_layout({cam_l}),
        .vertex = {.module = m, .entry_point = "vs_depth", .buffers = position_uv_buffer()},
        .depth_stencil = ds,
    });
    RenderPipeline cutout = dev().create_render_pipeline({
        .layout = pipeline_layout({cam_l, tex_l}),
        .vertex = {.module = m, .entry_point = "vs_cut", .buffers = position_uv_buffer()},
        .depth_stencil = ds,
        .fragment = FragmentState{.module = m, .entry_point = "fs_cut", .targets = {}},
    });
    ASSERT_TRUE(depth_only.is_valid());
    ASSERT_TRUE(cutout.is_valid());
    Buffer left_half = vertices(quad(-1.0f, 0.0f, -1.0f, 1.0f, 0.25f));
    Buffer full = vertices(quad(-1.0f, 1.0f, -1.0f, 1.0f, 0.25f));

    auto enc = dev().create_command_encoder();
    // Layer 0 gets the left-half caster; layer 1 gets the full quad with its left half discarded,
    // so only its right half writes depth.
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        auto pass = enc.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                               .view = layer_view(shadow, layer), .depth_clear_value = 1.0f}});
        pass.set_bind_group(0, cam);
        if (layer == 0) {
            pass.set_pipeline(depth_only);
            pass.set_vertex_buffer(0, left_half);
        } else {
            pass.set_pipeline(cutout);
            pass.set_bind_group(1, mask_g);
            pass.set_vertex_buffer(0, full);
        }
        pass.draw(6, 1);
        pass.end();
    }
    submit(enc);

    // Top half of the probe reads layer 0, bottom half layer 1 (the layer is computed per pixel).
    const char* probe_src = R"(
@group(0) @binding(0) var maps: texture_depth_2d_array;
@group(0) @binding(1) var cmp: sampler_comparison;
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let c = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(c[i], 0.0, 1.0);
}
fn tap(t: texture_depth_2d_array, s: sampler_comparison, uv: vec2f, layer: i32) -> f32 {
  return textureSampleCompareLevel(t, s, uv, layer, 0.5);
}
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let layer = i32(p.y) / 16;
  let uv = vec2f(p.x / 32.0, (p.y - f32(layer) * 16.0) / 16.0);
  let lit = tap(maps, cmp, uv, layer);
  return vec4f(lit, lit, lit, 1.0);
}
)";
    ShaderModule probe = module("probe", probe_src);
    // Arrayed depth texture and comparison sampler, matching texture_depth_2d_array and
    // sampler_comparison in the probe.
    auto pl = layout({depth_tex(0, true), smp(1, true)});
    BindGroup pg = group(pl, {{0, array_view(shadow)}, {1, comparison_sampler()}});
    RenderPipeline pp = dev().create_render_pipeline(
        {.layout = pipeline_layout({pl}), .vertex = {.module = probe, .entry_point = "vs"}, .fragment = fragment(probe, "fs")});
    ASSERT_TRUE(pp.is_valid());
    Texture t = make_target(32, 32);
    auto enc2 = dev().create_command_encoder();
    auto pass = color_pass(enc2, t);
    pass.set_pipeline(pp);
    pass.set_bind_group(0, pg);
    pass.draw(3, 1);
    pass.end();
    submit(enc2);
    auto px = read_texture(t);
    const Rgba lit{255, 255, 255, 255}, dark{0, 0, 0, 255};
    // Row 4 gives layer 0 and uv.y = 4.5 / 16. The reference 0.5 passes LessEqual only against the
    // cleared 1.0, so pixels over the 0.25 caster are dark and the rest lit.
    EXPECT_TRUE(near(texel(px, 32, 4, 4), dark, 0)) << "layer 0, caster on the left: " << texel(px, 32, 4, 4);
    EXPECT_TRUE(near(texel(px, 32, 28, 4), lit, 0)) << texel(px, 32, 28, 4);
    // Row 24 gives layer 1 (24 / 16 = 1) and uv.y = (24.5 - 16) / 16; depth there was written only
    // on the right, so the left is lit and the right dark.
    EXPECT_TRUE(near(texel(px, 32, 4, 24), lit, 0)) << "layer 1, cut out on the left: " << texel(px, 32, 4, 24);
    EXPECT_TRUE(near(texel(px, 32, 28, 24), dark, 0)) << texel(px, 32, 28, 24);
}

// Texel loads from colour and depth textures at the integer fragment position.
const char* const kTexelLoads = R"(
struct Mix { threshold: f32, weight: f32, pad0: f32, pad1: f32 }
@group(0) @binding(0) var<uniform> mix_params: Mix;
@group(0) @binding(1) var left_color: texture_2d<f32>;
@group(0) @binding(2) var right_color: texture_2d<f32>;
@group(0) @binding(3) var left_depth: texture_depth_2d;
@group(0) @binding(4) var right_depth: texture_depth_2d;

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let corners = array<vec2<f32>, 3>(vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  return vec4<f32>(corners[i], 0.0, 1.0);
}

@fragment
fn fs_main(@builtin(position) frag: vec4<f32>) -> @location(0) vec4<f32> {
  let p = vec2<i32>(frag.xy);
  let cl = textureLoad(left_color, p, 0);
  let cr = textureLoad(right_color, p, 0);
  let d = min(textureLoad(left_depth, p, 0), textureLoad(right_depth, p, 0));
  // Blend the right picture in where the depth is above the threshold.
  let w = mix_params.weight * step(mix_params.threshold, d);
  return vec4<f32>(mix(cl.rgb, cr.rgb, w), 1.0);
}
)";

TEST_F(WgslDraw, TexelLoadsFromColourAndDepthTextures) {
    ShaderModule m = module("texel-loads", kTexelLoads);
    const std::uint32_t n = 16;
    std::vector<std::uint8_t> red, green;
    for (std::uint32_t i = 0; i < n * n; ++i) {
        red.insert(red.end(), {255, 0, 0, 255});
        green.insert(green.end(), {0, 255, 0, 255});
    }
    // The left picture is all red and the right all green, so the blend weight can be read from
    // the red and green bytes.
    Texture left = rgba_texture(n, n, red), right = rgba_texture(n, n, green);
    // Depth: 0.5 on the left half, 0.05 on the right.
    Texture d = depth(n, n);
    // The first six vertices (i < 6) cover clip x [-1, 0] at depth 0.5, the other six cover [0, 1]
    // at 0.05.
    const char* depth_src = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let x = array(-1.0, 0.0, 0.0, -1.0, 0.0, -1.0, 0.0, 1.0, 1.0, 0.0, 1.0, 0.0);
  let y = array(-1.0, -1.0, 1.0, -1.0, 1.0, 1.0, -1.0, -1.0, 1.0, -1.0, 1.0, 1.0);
  let z = select(0.05, 0.5, i < 6u);
  return vec4f(x[i], y[i], z, 1.0);
}
)";
    ShaderModule dm = module("depth-writer", depth_src);
    // Always with depth writes on stores each fragment's depth whatever the attachment held
    // before; there is no colour target.
    RenderPipeline dp = dev().create_render_pipeline({
        .layout = pipeline_layout({}),
        .vertex = {.module = dm, .entry_point = "vs"},
        .depth_stencil = DepthStencilState{.depth_write_enabled = true, .depth_compare = CompareFunction::Always},
    });
    ASSERT_TRUE(dp.is_valid());
    {
        auto enc = dev().create_command_encoder();
        auto pass = enc.begin_render_pass({.depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = d.create_view()}});
        pass.set_pipeline(dp);
        pass.draw(12, 1);
        pass.end();
        submit(enc);
    }
    // threshold, weight
    const float params[4] = {0.25f, 0.5f, 0.0f, 0.0f};
    auto l = dev().create_bind_group_layout(
        {.entries = {{0, ShaderStages::Fragment, BufferBindingLayout{}},
                     {1, ShaderStages::Fragment, TextureBindingLayout{}},
                     {2, ShaderStages::Fragment, TextureBindingLayout{}},
                     {3, ShaderStages::Fragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                     {4, ShaderStages::Fragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}}}});
    // The same depth view is bound as both depth textures, so min() of the two loads is that
    // depth.
    BindGroup bg = group(l, {{0, uniform(params, 16).as_entire_binding()},
                             {1, left.create_view()},
                             {2, right.create_view()},
                             {3, d.create_view()},
                             {4, d.create_view()}});
    RenderPipeline p = dev().create_render_pipeline(
        {.layout = pipeline_layout({l}), .vertex = {.module = m, .entry_point = "vs_main"}, .fragment = fragment(m, "fs_main")});
    ASSERT_TRUE(p.is_valid());
    Texture t = make_target(n, n);
    auto enc = dev().create_command_encoder();
    auto pass = color_pass(enc, t);
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.draw(3, 1);
    pass.end();
    submit(enc);
    auto px = read_texture(t);
    // Deep enough on the left: both pictures averaged; the right half shows the left picture only.
    EXPECT_TRUE(near(texel(px, n, 3, 8), {128, 128, 0, 255}, 1)) << texel(px, n, 3, 8);
    EXPECT_TRUE(near(texel(px, n, 12, 8), {255, 0, 0, 255}, 0)) << texel(px, n, 12, 8);
}

// Screen-space derivatives: a ramp one pixel wide from fwidth and smoothstep.
const char* const kEdgeRamp = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let c = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(c[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  // d grows by 1/16 per pixel away from column 32.
  let d = abs(p.x - 32.0) / 16.0;
  let e = fwidth(d);
  let a = 1.0 - smoothstep(1.0 - e, 1.0, d);
  return vec4f(e * 16.0, dpdx(p.x) / 2.0, abs(dpdy(p.x)), a);
}
)";

TEST_F(WgslDraw, FwidthAndSmoothstepGiveAOnePixelRamp) {
    // 64 x 4 RGBA8 texels; an empty result means the pipeline failed to build.
    const auto px = draw_fullscreen("edge-ramp", kEdgeRamp, 64, 4);
    ASSERT_EQ(px.size(), 64u * 4u * 4u);
    for (std::uint32_t x : {40u, 46u, 47u, 48u, 50u}) {
        // Same formula as the shader at the pixel centre x + 0.5; fwidth(d) is 1/16 because d
        // changes by 1/16 per pixel across and not at all down. For x = 47, d = 0.96875, s = 0.5
        // and a = 0.5; x = 46 gives a = 1 and x = 48 gives a = 0.
        const float d = std::abs(float(x) + 0.5f - 32.0f) / 16.0f, e = 1.0f / 16.0f;
        const float s = std::clamp((d - (1.0f - e)) / e, 0.0f, 1.0f);
        const float a = 1.0f - s * s * (3.0f - 2.0f * s);
        const Rgba c = texel(px, 64, x, 1);
        EXPECT_NEAR(c.a, a * 255.0f, 1.0f) << "x " << x;
        // e * 16 = 1 gives 255; dpdx(p.x) = 1 halved gives 0.5, stored as 128; dpdy of p.x is 0.
        EXPECT_EQ(c.r, 255) << "fwidth of d is one pixel's step";
        EXPECT_EQ(c.g, 128) << "dpdx of x is 1";
        EXPECT_EQ(c.b, 0) << "dpdy of x is 0";
    }
}

TEST_F(WgslDraw, PixelTrianglesArePlacedInPixelsWithUnpackedVertexColours) {
    ShaderModule m = module("pixel-triangles", wgsl_test::kPixelTriangles);
    // Two floats of target size in pixels, padded to a 16-byte uniform.
    const float screen[4] = {64.0f, 64.0f, 0.0f, 0.0f};
    Texture white = rgba_texture(1, 1, {255, 255, 255, 255});
    auto g0 = layout({ubo(0)});
    auto g1 = layout({tex(0), smp(1)});
    BindGroup b0 = group(g0, {{0, uniform(screen, 16).as_entire_binding()}});
    BindGroup b1 = group(g1, {{0, white.create_view()}, {1, dev().create_sampler()}});
    RenderPipeline p = dev().create_render_pipeline({
        .layout = pipeline_layout({g0, g1}),
        .vertex = {.module = m,
                   .entry_point = "vs_main",
                   .buffers = {{.array_stride = 20,
                                .attributes = {{VertexFormat::Float32x2, 0, 0},
                                               {VertexFormat::Float32x2, 8, 1},
                                               {VertexFormat::Uint32, 16, 2}}}}},
        .fragment = fragment(m, "fs_main"),
    });
    ASSERT_TRUE(p.is_valid());
    struct V {
        float x, y, u, v;
        std::uint32_t rgba;
    };
    const std::uint32_t c = 0xff00a0ffu;  // bytes r=ff, g=a0, b=00, a=ff
    // A rectangle from (8, 8) to (24, 40) pixels, y down.
    Buffer b = vertices(std::vector<V>{{8, 8, 0, 0, c}, {24, 8, 0, 0, c}, {24, 40, 0, 0, c},
                                       {8, 8, 0, 0, c}, {24, 40, 0, 0, c}, {8, 40, 0, 0, c}});
    Texture t = make_target(64, 64);
    auto enc = dev().create_command_encoder();
    auto pass = color_pass(enc, t);
    pass.set_pipeline(p);
    pass.set_bind_group(0, b0);
    pass.set_bind_group(1, b1);
    pass.set_vertex_buffer(0, b);
    pass.draw(6, 1);
    pass.end();
    submit(enc);
    auto px = read_texture(t);
    // (9, 9) and (23, 39) lie just inside the corners of the 8..24 by 8..40 rectangle; (25, 20) is
    // right of it and (16, 41) below it.
    EXPECT_TRUE(near(texel(px, 64, 9, 9), {255, 160, 0, 255}, 0)) << texel(px, 64, 9, 9);
    EXPECT_TRUE(near(texel(px, 64, 23, 39), {255, 160, 0, 255}, 0)) << texel(px, 64, 23, 39);
    EXPECT_TRUE(near(texel(px, 64, 25, 20), {0, 0, 0, 0}, 0)) << texel(px, 64, 25, 20);
    EXPECT_TRUE(near(texel(px, 64, 16, 41), {0, 0, 0, 0}, 0)) << texel(px, 64, 16, 41);
}

// A bounded loop with an early break that calls helpers on every step.
const char* const kEarlyBreak = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let c = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(c[i], 0.0, 1.0);
}
fn weight(column: f32) -> f32 { return (column + 1.0) / 8.0; }
fn accumulate(acc: vec2f, k: f32) -> vec2f { return acc + vec2f(k, 1.0); }
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let k = weight(floor(p.x));
  var acc = vec2f(0.0);
  for (var step_i = 0; step_i < 28; step_i++) {
    acc = accumulate(acc, k);
    if (acc.x > 1.5) {
      break;
    }
  }
  // Steps taken, and the sum reached, in 255ths.
  return vec4f(acc.y / 255.0, acc.x * 16.0 / 255.0, 0.0, 1.0);
}
)";

TEST_F(WgslDraw, LoopBreaksEarlyAfterHelperCalls) {
    // A 16 x 1 target: one pixel per column x, with k = (x + 1) / 8.
    const auto px = draw_fullscreen("early-break", kEarlyBreak, 16, 1);
    ASSERT_EQ(px.size(), 16u * 1u * 4u);
    // Replays the shader loop: the sum must go strictly past 1.5. For x = 3, k = 0.5 gives 0.5,
    // 1.0, 1.5, 2.0, so 4 steps and a sum of 2.0, read back as r = 4 and g = 32.
    for (std::uint32_t x = 0; x < 16; ++x) {
        // Steps of (x + 1) / 8, exact in binary, until the sum passes 1.5 or 28 steps are done.
        const float k = float(x + 1) / 8.0f;
        int steps = 0;
        float sum = 0.0f;
        while (steps < 28) {
            sum += k;
            ++steps;
            if (sum > 1.5f) break;
        }
        const Rgba c = texel(px, 16, x, 0);
        // The shader writes steps / 255 and sum * 16 / 255, so the bytes read back are the step
        // count and the sum times 16.
        EXPECT_EQ(c.r, steps) << "x " << x;
        EXPECT_EQ(c.g, std::lround(sum * 16.0f)) << "x " << x;
    }
}

// Run-time semantics of the generated code: one pixel per case, green when the
// case holds. Inputs come from a uniform block so nothing is folded at compile time.
TEST_F(WgslDraw, RuntimeSemanticsFollowWgsl) {
    const char* src = R"(
struct In { zero: i32, one: i32, minus_one: i32, seven: i32, big: f32, half: f32, uzero: u32, u33: u32 }
@group(0) @binding(0) var<uniform> u: In;
@group(0) @binding(1) var img: texture_2d<f32>;

var<private> calls: i32 = 0;
fn bump() -> bool { calls += 1; return true; }

fn case_ok(i: u32) -> bool {
  let a = u.seven;
  if (i == 0u) { return a / u.zero == a; }                        // division by zero gives the dividend
  if (i == 1u) { return a % u.zero == 0; }
  if (i == 2u) { let m = -2147483647 - u.one; return m / u.minus_one == m; }
  if (i == 3u) { return (1u << u.u33) == 2u; }                      // shift counts wrap at 32
  if (i == 4u) { return i32(u.big) == 2147483520 && u32(-u.big) == 0u; }  // saturating conversions
  if (i == 5u) { return round(u.half * 5.0) == 2.0 && round(-u.half * 3.0) == -2.0; }
  if (i == 6u) { return (-7.5 * f32(u.one)) % 2.0 == -1.5; }
  if (i == 7u) {
    let arr = array<i32, 3>(10, 20, 30);
    return arr[u32(u.seven)] == 30 && arr[u.minus_one] == 30;          // run-time indices stay in bounds
  }
  if (i == 8u) {
    let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0) * f32(u.one);
    let v = vec2<f32>(1.0, 1.0);
    return all(m * v == vec2(4.0, 6.0)) && all(v * m == vec2(3.0, 7.0));
  }
  if (i == 9u) { return bitcast<u32>(f32(u.one)) == 0x3f800000u; }
  if (i == 10u) { return all(textureDimensions(img) == vec2<u32>(5u, 3u)); }
  if (i == 11u) {
    calls = 0;
    let x = (u.zero == 1 && bump()) || (u.zero == 0 || bump());
    return x && calls == 0;                                           // short-circuit skips the calls
  }
  if (i == 12u) {
    var n = 0;
    var k = u.zero;
    loop {
      if (k == 2) { k += 1; continue; }
      n += 1;
      continuing { k += 1; break if k >= 5; }
    }
    return n == 3 && k == 5;  // k = 0, 1, 4 count; k = 2 skips to 3, then continuing makes it 4
  }
  if (i == 13u) { var v = vec3<f32>(1.0, 2.0, 3.0); v.y += f32(u.seven); v[2] *= 2.0; return all(v == vec3(1.0, 9.0, 6.0)); }
  if (i == 14u) { return select(1, 2, u.one == 1) == 2 && all(select(vec2(0.0), vec2(1.0), vec2(u.one == 1, u.one == 0)) == vec2(1.0, 0.0)); }
  if (i == 15u) { return abs(mix(2.0, 4.0, u.half) - 3.0) < 1e-6 && smoothstep(0.0, 1.0, u.half) == 0.5; }
  if (i == 16u) { return sign(-u.half) == -1.0 && sign(u.minus_one) == -1 && abs(u.minus_one) == 1; }
  if (i == 17u) { const c = (1 << 4u) + 0x10; return c == 32 && u32(c) + u.uzero == 32u; }
  if (i == 18u) {
    var sum = 0u;
    for (var j = 0u; j < 10u; j++) { if (j % 2u == 0u) { continue; } if (j > 7u) { break; } sum += j; }
    return sum == 1u + 3u + 5u + 7u;
  }
  if (i == 19u) { return (0xf0u >> (u.u33 + 3u)) == 0x0fu && (-16 >> u32(u.one * 2)) == -4; }
  if (i == 20u) { return f32(u32(u.half * 9.0)) == 4.0 && i32(-u.half * 9.0) == -4; }
  return false;
}

@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let c = array(vec2f(-1.0, -1.0), vec2f(3.0, -1.0), vec2f(-1.0, 3.0));
  return vec4f(c[i], 0.0, 1.0);
}
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return select(vec4f(1.0, 0.0, 0.0, 1.0), vec4f(0.0, 1.0, 0.0, 1.0), case_ok(u32(p.x)));
}
)";
    // One pixel per case 0 to 20: the fragment at pixel i passes u32(p.x) = i to case_ok.
    const std::uint32_t cases = 21;
    ShaderModule m = module("semantics", src);
    // Mirrors the WGSL struct In: eight 4-byte members at the same offsets, 32 bytes in all.
    struct In {
        std::int32_t zero, one, minus_one, seven;
        float big, half;
        std::uint32_t uzero, u33;
    } in{0, 1, -1, 7, 3.0e9f, 0.5f, 0, 33};
    // The texel values do not matter: case 10 only asks textureDimensions for 5 x 3.
    Texture img = rgba_texture(5, 3, std::vector<std::uint8_t>(5 * 3 * 4, 0));
    // The layout holds the uniform at binding 0 and the image at 1; the shader declares no
    // sampler.
    auto l = layout({ubo(0), tex(1)});
    BindGroup bg = group(l, {{0, uniform(&in, sizeof in).as_entire_binding()}, {1, img.create_view()}});
    RenderPipeline p = dev().create_render_pipeline(
        {.layout = pipeline_layout({l}), .vertex = {.module = m, .entry_point = "vs"}, .fragment = fragment(m, "fs")});
    ASSERT_TRUE(p.is_valid());
    Texture t = make_target(cases, 1);
    auto enc = dev().create_command_encoder();
    auto pass = color_pass(enc, t);
    pass.set_pipeline(p);
    pass.set_bind_group(0, bg);
    pass.draw(3, 1);
    pass.end();
    submit(enc);
    auto px = read_texture(t);
    // A passing case writes green 255; a failing one writes red with green 0, and the message
    // names that case.
    for (std::uint32_t i = 0; i < cases; ++i) EXPECT_EQ(texel(px, cases, i, 0).g, 255) << "case " << i << " fails";
}
