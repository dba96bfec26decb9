// Drawing through WGSL pipelines: orientation, instancing, depth conventions,
// dynamic offsets, depth bias, blending, sRGB sampling, depth arrays with
// comparison samplers, and draws that break the rules.
#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine_rhi/testing/gpu_fixture.hpp"

using namespace engine_rhi;
using rhi_test::Rgba;
using rhi_test::texel;

namespace {

// vs_depth, vs_full and the other full-screen shaders use the corners (-1,-1), (3,-1) and (-1,3),
// one triangle whose inside covers the whole [-1, 1] clip square. vs_slot transforms by the
// uniform at group 0, binding 0, and fs_constant returns the fixed source colour used by the blend
// tests.
const char* COLOR_SHADER = R"(
struct VsOut { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };

@vertex fn vs_instanced(@location(0) p: vec2<f32>, @location(1) off: vec2<f32>, @location(2) color: vec4<f32>) -> VsOut {
  var o: VsOut;
  o.pos = vec4<f32>(p + off, 0.0, 1.0);
  o.color = color;
  return o;
}

// A triangle covering the whole target at depth z.
@vertex fn vs_depth(@builtin(vertex_index) vi: u32, @location(0) z: f32, @location(1) color: vec4<f32>) -> VsOut {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  var o: VsOut;
  o.pos = vec4<f32>(p[vi], z, 1.0);
  o.color = color;
  return o;
}

struct Slot { m: mat4x4<f32>, color: vec4<f32> };
@group(0) @binding(0) var<uniform> slot: Slot;

@vertex fn vs_slot(@location(0) p: vec2<f32>) -> VsOut {
  var o: VsOut;
  o.pos = slot.m * vec4<f32>(p, 0.0, 1.0);
  o.color = slot.color;
  return o;
}

@fragment fn fs_color(in: VsOut) -> @location(0) vec4<f32> { return in.color; }

@vertex fn vs_full(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}

@fragment fn fs_constant() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.5, 0.25, 0.5); }
)";

// fs_compare turns the pixel-centre x into the layer index: 0.5 truncates to layer 0 and 1.5 to
// layer 1. params.uv.x is the depth reference. vs_layer writes each instance's z as the depth.
const char* SAMPLE_SHADER = R"(
@vertex fn vs_full(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}

struct Params { uv: vec4<f32> };
@group(0) @binding(0) var<uniform> params: Params;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

@fragment fn fs_sample() -> @location(0) vec4<f32> {
  return textureSample(tex, samp, params.uv.xy);
}

@group(0) @binding(1) var shadow_tex: texture_depth_2d_array;
@group(0) @binding(2) var shadow_samp: sampler_comparison;

// Pixel column i compares against layer i.
@fragment fn fs_compare(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  let v = textureSampleCompare(shadow_tex, shadow_samp, vec2<f32>(0.5, 0.5), i32(pos.x), params.uv.x);
  return vec4<f32>(v, v, v, 1.0);
}

@vertex fn vs_layer(@builtin(vertex_index) vi: u32, @location(0) z: f32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], z, 1.0);
}
)";

// fs_copy divides the pixel centre by the source size. When source and target are the same size,
// each pixel samples the centre of the texel at its own row and column.
const char* ORIENTATION_SHADER = R"(
// Covers NDC y 0..1, the upper half of the target.
@vertex fn vs_upper(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, 0.0), vec2<f32>(3.0, 0.0), vec2<f32>(-1.0, 2.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
@vertex fn vs_full(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
// The lower left half of the target, below its diagonal x + y = 0.
@vertex fn vs_lower_left(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(1.0, -1.0), vec2<f32>(-1.0, 1.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
@fragment fn fs_red() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }

@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var src_samp: sampler;
// Copies the source texel under each pixel through the texture coordinates.
@fragment fn fs_copy(@builtin(position) pos: vec4<f32>) -> @location(0) vec4<f32> {
  return textureSample(src, src_samp, pos.xy / vec2<f32>(textureDimensions(src)));
}
)";

// fs_sample leaves the choice of level to the sampler, while fs_sample_level forces params.at.z as
// the level of detail.
const char* LEVEL_SHADER = R"(
@vertex fn vs_full(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
struct Params { at: vec4<f32> };
@group(0) @binding(0) var<uniform> params: Params;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;
@fragment fn fs_sample() -> @location(0) vec4<f32> { return textureSample(tex, samp, params.at.xy); }
@fragment fn fs_sample_level() -> @location(0) vec4<f32> {
  return textureSampleLevel(tex, samp, params.at.xy, params.at.z);
}
)";

// The output colour is slot.color * tint.c, with tint at group 0 and slot at group 1, so the pixel
// shows a change in either group.
const char* TINT_SHADER = R"(
struct VsOut { @builtin(position) pos: vec4<f32>, @location(0) color: vec4<f32> };
struct Tint { c: vec4<f32> };
struct Slot { m: mat4x4<f32>, color: vec4<f32> };
@group(0) @binding(0) var<uniform> tint: Tint;
@group(1) @binding(0) var<uniform> slot: Slot;

@vertex fn vs_slot(@location(0) p: vec2<f32>) -> VsOut {
  var o: VsOut;
  o.pos = slot.m * vec4<f32>(p, 0.0, 1.0);
  o.color = slot.color * tint.c;
  return o;
}
@fragment fn fs_color(in: VsOut) -> @location(0) vec4<f32> { return in.color; }
)";

// 8 bytes of offset followed by 16 bytes of colour, a 24-byte stride. This matches the instance
// attributes at byte offsets 0 and 8.
struct InstanceRecord {
    float offset[2];
    float color[4];
};

class DrawTest : public rhi_test::GpuTest {
protected:
    // Records a non-fatal failure if the module is invalid but still returns it, so the rest of
    // the test runs and reports its own failures.
    ShaderModule shader(const char* label, const char* code) {
        ShaderModule m = device().create_shader_module({.label = label, .code = code});
        EXPECT_TRUE(m.is_valid()) << label;
        return m;
    }

    // With the default empty list the layout has no bind groups, which suits shaders that bind
    // nothing.
    PipelineLayout layout(std::vector<BindGroupLayout> groups = {}) {
        return device().create_pipeline_layout({.label = "test-layout", .bind_group_layouts = std::move(groups)});
    }

    Buffer vertex_buffer(const char* label, std::span<const float> data) {
        return device().create_buffer_init({.label = label, .contents = as_bytes(data), .usage = BufferUsages::Vertex});
    }

    // Begins a pass over one colour target cleared to clear, opaque black by default, with an
    // optional depth attachment. The pass must be ended before the encoder is submitted.
    RenderPassEncoder color_pass(CommandEncoder& enc, const Texture& target, Color clear = {0, 0, 0, 1},
                                 std::optional<RenderPassDepthStencilAttachment> depth = std::nullopt) {
        return enc.begin_render_pass({
            .label = "test-pass",
            .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .clear_value = clear}},
            .depth_stencil_attachment = depth,
        });
    }

    // ORIENTATION_SHADER's copy of a texture, texel by texel through a
    // sampler, into an RGBA8 target; with the layout of its group.
    std::pair<BindGroupLayout, RenderPipeline> copy_pipeline(const ShaderModule& m) {
        BindGroupLayout bgl = device().create_bind_group_layout({
            .label = "copy-bgl",
            .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = TextureBindingLayout{}},
                        {.binding = 1, .visibility = ShaderStages::Fragment, .type = SamplerBindingLayout{}}},
        });
        // The layout is built from the returned bgl, so a bind group made with that bgl matches
        // group 0 of this pipeline.
        RenderPipeline p = device().create_render_pipeline({
            .label = "copy-pipeline",
            .layout = layout({bgl}),
            .vertex = {.module = m, .entry_point = "vs_full"},
            .fragment = FragmentState{.module = m, .entry_point = "fs_copy",
                                      .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
        });
        return {bgl, p};
    }

    // One pixel drawn by LEVEL_SHADER's `entry`, which samples `view`
    // through `sampler` at params.xy (level params.z).
    Rgba sample_pixel(const char* entry, const TextureView& view, const Sampler& sampler,
                      std::array<float, 4> params) {
        // The shared objects are built on the first call and kept in members for later calls in
        // the same test. Until then the handles test false.
        if (!level_module_) {
            level_module_ = shader("level-shader", LEVEL_SHADER);
            params_bgl_ = device().create_bind_group_layout(
                {.label = "params-bgl",
                 .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = BufferBindingLayout{}}}});
            texture_bgl_ = device().create_bind_group_layout({
                .label = "texture-bgl",
                .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = TextureBindingLayout{}},
                            {.binding = 1, .visibility = ShaderStages::Fragment, .type = SamplerBindingLayout{}}},
            });
            params_ = device().create_buffer(
                {.label = "params", .size = 16, .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
            params_bind_ = device().create_bind_group({.label = "params-bind",
                                                       .layout = params_bgl_,
                                                       .entries = {{.binding = 0, .resource = params_.as_entire_binding()}}});
        }
        // operator[] inserts an empty pipeline the first time an entry name is used. It is then
        // built once and reused on later calls.
        RenderPipeline& pipeline = level_pipelines_[entry];
        if (!pipeline) {
            pipeline = device().create_render_pipeline({
                .label = entry,
                .layout = layout({params_bgl_, texture_bgl_}),
                .vertex = {.module = level_module_, .entry_point = "vs_full"},
                .fragment = FragmentState{.module = level_module_,
                                          .entry_point = entry,
                                          .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
            });
            EXPECT_TRUE(pipeline.is_valid()) << entry;
        }
        // A new bind group is made on every call because view and sampler can change from one call
        // to the next.
        BindGroup tex_bind = device().create_bind_group({
            .label = "texture-bind",
            .layout = texture_bgl_,
            .entries = {{.binding = 0, .resource = view}, {.binding = 1, .resource = sampler}},
        });
        // The 16 bytes of params fill params_ exactly: the vec4 that the shaders read.
        queue().write_buffer(params_, 0, bytes_of(params));
        // On a 1 x 1 target the full-screen triangle gives a single fragment at the pixel centre,
        // so the result is exactly one sample.
        Texture target = make_target(1, 1);
        auto enc = device().create_command_encoder();
        auto pass = color_pass(enc, target);
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, params_bind_);
        pass.set_bind_group(1, tex_bind);
        pass.draw(3);
        pass.end();
        submit(enc);
        return texel(read_texture(target), 1, 0, 0);
    }

    // RenderAttachment lets passes draw depth into the texture, and TextureBinding lets a later
    // pass sample it.
    Texture depth_texture(std::uint32_t w, std::uint32_t h, std::uint32_t layers = 1) {
        return device().create_texture({.label = "depth-texture",
                                        .size = {w, h, layers},
                                        .format = TextureFormat::Depth32Float,
                                        .usage = TextureUsages::RenderAttachment | TextureUsages::TextureBinding});
    }

private:
    // These members are built lazily by sample_pixel. level_pipelines_ holds one pipeline per
    // fragment entry name.
    ShaderModule level_module_;
    BindGroupLayout params_bgl_, texture_bgl_;
    Buffer params_;
    BindGroup params_bind_;
    std::map<std::string, RenderPipeline> level_pipelines_;
};

// Clamps to [0, 1] and rounds v * 255 to the nearest integer, with halves rounded away from zero:
// 0.5 becomes 127.5, then 128.
Rgba to_rgba(float r, float g, float b, float a) {
    auto c = [](float v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return {c(r), c(g), c(b), c(a)};
}

}  // namespace

// NDC y points up while texture rows count down. x maps to (ndc + 1) / 2 * 64 and y to (1 - ndc) /
// 2 * 64, so an offset of (-0.5, 0.5) centres the red triangle on pixel (16, 16) in the top left.
TEST_F(DrawTest, InstancedTrianglesLandWhereNdcYUpPutsThem) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    // A CCW triangle around the origin, and the same one wound clockwise.
    std::vector<float> ccw{-0.3f, -0.3f, 0.3f, -0.3f, 0.0f, 0.3f};
    // The same three points with the last two swapped, which reverses the winding.
    std::vector<float> cw{-0.3f, -0.3f, 0.0f, 0.3f, 0.3f, -0.3f};
    Buffer ccw_buf = vertex_buffer("mesh-vertices", ccw);
    Buffer cw_buf = vertex_buffer("mesh-vertices-cw", cw);
    std::vector<InstanceRecord> inst{
        {{-0.5f, 0.5f}, {1, 0, 0, 1}},   // top left
        {{0.5f, 0.5f}, {0, 1, 0, 1}},    // top right
        {{-0.5f, -0.5f}, {0, 0, 1, 1}},  // bottom left
    };
    Buffer inst_buf = device().create_buffer_init(
        {.label = "mesh-instances", .contents = as_bytes(inst), .usage = BufferUsages::Vertex});
    std::vector<InstanceRecord> culled_inst{{{0.5f, -0.5f}, {1, 1, 1, 1}}};  // bottom right, clockwise
    Buffer culled_buf = device().create_buffer_init(
        {.label = "culled-instances", .contents = as_bytes(culled_inst), .usage = BufferUsages::Vertex});

    // Buffer 0 steps per vertex with a 2-float position at location 0. Buffer 1 steps per
    // instance: offset at byte 0 (location 1) and colour at byte 8 (location 2). Culling removes
    // back faces, with counter-clockwise as front.
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "instanced-pipeline",
        .layout = layout(),
        .vertex = {.module = m,
                   .entry_point = "vs_instanced",
                   .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}},
                               {.array_stride = sizeof(InstanceRecord),
                                .step_mode = VertexStepMode::Instance,
                                .attributes = {{VertexFormat::Float32x2, 0, 1}, {VertexFormat::Float32x4, 8, 2}}}}},
        .primitive = {.front_face = FrontFace::Ccw, .cull_mode = CullMode::Back},
        .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    ASSERT_TRUE(pipeline.is_valid());

    Texture target = make_target(64, 64);
    auto enc = device().create_command_encoder();
    auto pass = color_pass(enc, target);
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, ccw_buf);
    pass.set_vertex_buffer(1, inst_buf);
    // Three vertices for each of three instances: one triangle per InstanceRecord.
    pass.draw(3, 3);
    pass.set_vertex_buffer(0, cw_buf);
    pass.set_vertex_buffer(1, culled_buf);
    // The clockwise copy, drawn as a single instance at (0.5, -0.5), faces backwards and is
    // culled.
    pass.draw(3, 1);
    pass.end();
    submit(enc);
    auto px = read_texture(target);
    EXPECT_EQ(texel(px, 64, 16, 16), (Rgba{255, 0, 0, 255}));  // row 16 is near the top
    EXPECT_EQ(texel(px, 64, 48, 16), (Rgba{0, 255, 0, 255}));
    EXPECT_EQ(texel(px, 64, 16, 48), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(texel(px, 64, 48, 48), (Rgba{0, 0, 0, 255})) << "the clockwise triangle is a back face";
    // Each triangle reaches 0.3 * 32 = 9.6 pixels from its centre, so the centre pixel (32, 32)
    // lies outside all four and keeps the clear colour.
    EXPECT_EQ(texel(px, 64, 32, 32), (Rgba{0, 0, 0, 255}));
    EXPECT_TRUE(errors().empty());
}

// Greater with depth cleared to 0 keeps the largest depth, and Less with depth cleared to 1 keeps
// the smallest. Both draw orders must give the same pixel, so only the depth test decides it.
TEST_F(DrawTest, ReversedAndOrdinaryDepthKeepTheRightFragment) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    // 4 bytes of z followed by 16 bytes of colour, which matches the attribute offsets 0 and 4.
    struct DepthInstance {
        float z;
        float color[4];
    };
    // Near (z 0.8 in reversed depth) is red; z 0.3 green. Both draw orders.
    std::vector<DepthInstance> red_first{{0.8f, {1, 0, 0, 1}}, {0.3f, {0, 1, 0, 1}}};
    std::vector<DepthInstance> green_first{{0.3f, {0, 1, 0, 1}}, {0.8f, {1, 0, 0, 1}}};
    struct Case {
        CompareFunction compare;
        float clear;
        Rgba expected;
    } cases[] = {
        {CompareFunction::Greater, 0.0f, {255, 0, 0, 255}},  // reversed: the greater depth wins
        {CompareFunction::Less, 1.0f, {0, 255, 0, 255}},     // ordinary: the smaller depth wins
    };
    for (const auto& c : cases) {
        RenderPipeline pipeline = device().create_render_pipeline({
            .label = "depth-pipeline",
            .layout = layout(),
            .vertex = {.module = m,
                       .entry_point = "vs_depth",
                       .buffers = {{.array_stride = sizeof(DepthInstance),
                                    .step_mode = VertexStepMode::Instance,
                                    .attributes = {{VertexFormat::Float32, 0, 0}, {VertexFormat::Float32x4, 4, 1}}}}},
            .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                               .depth_write_enabled = true,
                                               .depth_compare = c.compare},
            .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
        });
        ASSERT_TRUE(pipeline.is_valid());
        for (const auto* order : {&red_first, &green_first}) {
            Buffer inst = device().create_buffer_init(
                {.label = "depth-instances", .contents = as_bytes(*order), .usage = BufferUsages::Vertex});
            Texture target = make_target(8, 8);
            Texture depth = depth_texture(8, 8);
            auto enc = device().create_command_encoder();
            auto pass = color_pass(enc, target, {0, 0, 0, 1},
                                   RenderPassDepthStencilAttachment{.view = depth.create_view(), .depth_clear_value = c.clear});
            pass.set_pipeline(pipeline);
            pass.set_vertex_buffer(0, inst);
            // Two instances, each a full-screen triangle at its own z and colour.
            pass.draw(3, 2);
            pass.end();
            submit(enc);
            auto px = read_texture(target);
            // Pixel (4, 4) of the 8 x 8 target is covered by both triangles.
            EXPECT_EQ(texel(px, 8, 4, 4), c.expected) << "compare " << int(c.compare);
        }
    }
}

TEST_F(DrawTest, DynamicOffsetsSelectOneOfTwentySixSlots) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    const std::uint64_t align = device().limits().min_uniform_buffer_offset_alignment;
    ASSERT_EQ(align, 256u);
    // Each slot is 80 bytes, a 64-byte matrix plus a 16-byte colour, rounded up to the alignment
    // so every slot starts at a legal dynamic offset: (80 + 255) / 256 * 256 = 256.
    const std::uint64_t stride = (80 + align - 1) / align * align;
    // Slot i moves the triangle to column i % 6, row i / 6 of a 6 x 5 grid
    // and colours it with (i / 25, 1 - i / 25, 0.5).
    std::vector<std::uint8_t> bytes(26 * stride, 0);
    // Each slot is written at byte i * stride, so bytes 80 through 255 of every stride stay zero.
    for (int i = 0; i < 26; ++i) {
        // The 20 floats are a column-major mat4 and then the colour. Elements 0, 5 and 10 scale x
        // by 1/6, y by 1/5 and z by 1; 12 and 13 translate; 15 is w; 16 through 19 hold the
        // colour.
        float slot[20] = {};
        float sx = 1.0f / 6.0f, sy = 1.0f / 5.0f;
        slot[0] = sx;
        slot[5] = sy;
        slot[10] = 1.0f;
        // Slot 7 sits in column 1, row 1: x moves to -1 + (1/6) * 3 = -0.5 and y to 1 - (1/5) * 3
        // = 0.4. Rows grow downward because y is subtracted.
        slot[12] = -1.0f + sx * (2 * (i % 6) + 1);
        slot[13] = 1.0f - sy * (2 * (i / 6) + 1);
        slot[15] = 1.0f;
        // Red grows with i and green falls with it: slot 0 is (0, 1, 0.5) and slot 25 is (1, 0,
        // 0.5).
        slot[16] = i / 25.0f;
        slot[17] = 1.0f - i / 25.0f;
        slot[18] = 0.5f;
        slot[19] = 1.0f;
        std::memcpy(&bytes[i * stride], slot, sizeof slot);
    }
    Buffer cameras = device().create_buffer(
        {.label = "shadow-cameras", .size = bytes.size(), .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
    queue().write_buffer(cameras, 0, as_bytes(bytes));
    BindGroupLayout bgl = device().create_bind_group_layout({
        .label = "shadow-camera-bgl",
        .entries = {{.binding = 0,
                     .visibility = ShaderStages::Vertex | ShaderStages::Fragment,
                     .type = BufferBindingLayout{.type = BufferBindingType::Uniform, .has_dynamic_offset = true}}},
    });
    // The binding covers 80 bytes from offset 0, and the dynamic offset chooses which slot those
    // bytes are. The last slot ends at 6400 + 80 = 6480, inside the 26 * 256 = 6656-byte buffer.
    BindGroup bind = device().create_bind_group({
        .label = "shadow-camera-bind",
        .layout = bgl,
        .entries = {{.binding = 0, .resource = BufferBinding{.buffer = cameras, .offset = 0, .size = 80}}},
    });
    ASSERT_TRUE(bind.is_valid());
    // A square covering the grid cell: two CCW triangles.
    std::vector<float> quad{-1, -1, 1, -1, 1, 1, -1, -1, 1, 1, -1, 1};
    // The quad spans the whole NDC square from -1 to 1; each slot's matrix shrinks it to one grid
    // cell.
    Buffer quad_buf = vertex_buffer("quad", quad);
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "slot-pipeline",
        .layout = layout({bgl}),
        .vertex = {.module = m, .entry_point = "vs_slot", .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}}}},
        .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    // 60 / 6 and 50 / 5 give 10 x 10 pixels per cell.
    Texture target = make_target(60, 50);  // 10 x 10 pixels per cell
    auto enc = device().create_command_encoder();
    auto pass = color_pass(enc, target);
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, quad_buf);
    for (std::uint32_t i : {0u, 7u, 25u}) {
        // The offsets are 0, 7 * 256 = 1792 and 25 * 256 = 6400 for slots 0, 7 and 25.
        pass.set_bind_group(0, bind, {static_cast<std::uint32_t>(i * stride)});
        pass.draw(6);
    }
    pass.end();
    submit(enc);
    auto px = read_texture(target);
    for (int i = 0; i < 26; ++i) {
        // Pixel (x*10+5, y*10+5) is the centre of cell i. Undrawn cells must still hold the opaque
        // black clear colour.
        Rgba got = texel(px, 60, (i % 6) * 10 + 5, (i / 6) * 10 + 5);
        bool drawn = i == 0 || i == 7 || i == 25;
        Rgba expected = drawn ? to_rgba(i / 25.0f, 1.0f - i / 25.0f, 0.5f, 1.0f) : Rgba{0, 0, 0, 255};
        EXPECT_TRUE(near(got, expected, 1)) << "slot " << i << " " << got;
    }
    // A misaligned offset is refused and the draw is skipped.
    auto enc2 = device().create_command_encoder();
    auto pass2 = color_pass(enc2, target);
    pass2.set_pipeline(pipeline);
    pass2.set_vertex_buffer(0, quad_buf);
    // 64 is not a multiple of the 256-byte alignment.
    pass2.set_bind_group(0, bind, {64u});
    pass2.draw(6);
    pass2.end();
    submit(enc2);
    // Only the refused call is reported; the draw that needed it is skipped quietly.
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_TRUE(has_error("dynamic offset 64"));
}

// Each draw repeats most of what the one before it bound and changes one
// thing: a dynamic offset, a vertex or index buffer's offset, or the pipeline
// to one whose layout differs below a group that stays the same. Every draw
// must see the new binding and the ones kept, in its own cell of a grid.
TEST_F(DrawTest, DrawsSeeEachChangedBindingAndTheKeptOnes) {
    ShaderModule m = shader("tint-shader", TINT_SHADER);
    // The stride equals the alignment, and the assertion that it is at least 80 guarantees one
    // whole slot fits in each step.
    const std::uint64_t stride = device().limits().min_uniform_buffer_offset_alignment;
    ASSERT_GE(stride, 80u);
    // Slot i puts the quad in column i % 6, row i / 6 of a 6 x 5 grid, coloured (i / 25, 1 - i / 25, 0.5).
    auto slot_color = [](int i) { return std::array<float, 4>{i / 25.0f, 1.0f - i / 25.0f, 0.5f, 1.0f}; };
    std::vector<std::uint8_t> bytes(13 * stride, 0);
    // There are 13 slots, numbered 0 through 12. Only slots 0, 6 and 12 are drawn, in column 0 of
    // rows 0, 1 and 2.
    for (int i = 0; i < 13; ++i) {
        float slot[20] = {};
        const float sx = 1.0f / 6.0f, sy = 1.0f / 5.0f;
        slot[0] = sx;
        slot[5] = sy;
        slot[10] = 1.0f;
        slot[12] = -1.0f + sx * (2 * (i % 6) + 1);
        slot[13] = 1.0f - sy * (2 * (i / 6) + 1);
        slot[15] = 1.0f;
        std::memcpy(&slot[16], slot_color(i).data(), 16);
        std::memcpy(&bytes[i * stride], slot, sizeof slot);
    }
    Buffer slots = device().create_buffer(
        {.label = "slots", .size = bytes.size(), .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
    queue().write_buffer(slots, 0, as_bytes(bytes));
    BindGroupLayout slot_bgl = device().create_bind_group_layout({
        .label = "slot-bgl",
        .entries = {{.binding = 0,
                     .visibility = ShaderStages::Vertex,
                     .type = BufferBindingLayout{.type = BufferBindingType::Uniform, .has_dynamic_offset = true}}},
    });
    BindGroup slot_bind = device().create_bind_group({
        .label = "slot-bind",
        .layout = slot_bgl,
        .entries = {{.binding = 0, .resource = BufferBinding{.buffer = slots, .offset = 0, .size = 80}}},
    });
    // Two layouts of the tint group that differ only in their visibility:
    // pipeline layouts holding one or the other differ at group 0.
    struct Tint {
        BindGroupLayout bgl;
        Buffer buffer;
        BindGroup bind;
        RenderPipeline pipeline;
    };
    // Builds a tint group layout with the given visibility, a 16-byte uniform holding (t, t, t,
    // 1), its bind group, and a pipeline laid out as tint at group 0 and slot at group 1. Both
    // pipelines share slot_bgl, so group 1 stays compatible when switching between them.
    auto make_tint = [&](const char* label, ShaderStages visibility, float t) {
        Tint k;
        k.bgl = device().create_bind_group_layout(
            {.label = label, .entries = {{.binding = 0, .visibility = visibility, .type = BufferBindingLayout{}}}});
        const float c[4] = {t, t, t, 1.0f};
        k.buffer = device().create_buffer_init(
            {.label = label, .contents = as_bytes(std::span<const float>(c)), .usage = BufferUsages::Uniform});
        k.bind = device().create_bind_group(
            {.label = label, .layout = k.bgl, .entries = {{.binding = 0, .resource = k.buffer.as_entire_binding()}}});
        k.pipeline = device().create_render_pipeline({
            .label = label,
            .layout = layout({k.bgl, slot_bgl}),
            .vertex = {.module = m, .entry_point = "vs_slot", .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}}}},
            .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
        });
        return k;
    };
    // A tint of 1 leaves the slot colour unchanged, while 0.5 halves red, green and blue.
    const Tint full = make_tint("tint-full", ShaderStages::Vertex, 1.0f);
    const Tint half = make_tint("tint-half", ShaderStages::Vertex | ShaderStages::Fragment, 0.5f);
    ASSERT_TRUE(full.pipeline.is_valid() && half.pipeline.is_valid() && slot_bind.is_valid());
    // Three copies of a quad (two CCW triangles), copy k shifted right by k cells.
    std::vector<float> quads;
    // Copy k adds 2k to each x value, which is every even index in the x, y list. After the slot's
    // 1/6 scale that is 2k / 6 in NDC, exactly k cells to the right.
    for (int k = 0; k < 3; ++k)
        for (float v : {-1.f, -1.f, 1.f, -1.f, 1.f, 1.f, -1.f, -1.f, 1.f, 1.f, -1.f, 1.f})
            quads.push_back(quads.size() % 2 == 0 ? v + 2.0f * k : v);
    Buffer quad_buf = vertex_buffer("quads", quads);
    // Each quad copy is 6 vertices of 2 floats, 48 bytes, so a vertex-buffer offset of k * 48
    // starts at copy k.
    const std::uint64_t quad_bytes = 12 * sizeof(float);
    // Indices of copy 0, then of copy 1.
    const std::uint16_t indices[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Index values 6 through 11 point at the six vertices of copy 1. A 12-byte index-buffer offset
    // skips the first six indices.
    Buffer index_buf = device().create_buffer_init(
        {.label = "indices", .contents = as_bytes(std::span<const std::uint16_t>(indices)), .usage = BufferUsages::Index});

    Texture target = make_target(60, 50);  // 10 x 10 pixels per cell
    auto enc = device().create_command_encoder();
    auto pass = color_pass(enc, target);
    // Rebinds group 1 with the dynamic offset of slot i: i * stride bytes.
    auto slot_at = [&](std::uint32_t i) { pass.set_bind_group(1, slot_bind, {static_cast<std::uint32_t>(i * stride)}); };
    std::map<int, std::array<float, 4>> expected;  // cell -> colour
    // Records what a cell should show: the slot colour with red, green and blue scaled by the tint
    // and alpha 1. Cells that are never recorded must stay black.
    auto expect = [&](int cell, int slot, float t) {
        auto c = slot_color(slot);
        expected[cell] = {c[0] * t, c[1] * t, c[2] * t, 1.0f};
    };
    pass.set_pipeline(full.pipeline);
    pass.set_bind_group(0, full.bind);
    slot_at(0);
    pass.set_vertex_buffer(0, quad_buf);
    pass.draw(6);
    // Slot 0, vertex copy 0 and a full tint: cell 0.
    expect(0, 0, 1.0f);
    slot_at(6);  // the same group at another offset
    pass.draw(6);
    // Only the offset changed. Slot 6 is column 0, row 1, so cell 6.
    expect(6, 6, 1.0f);
    pass.set_vertex_buffer(0, quad_buf, quad_bytes);  // the same buffer at another offset
    pass.draw(6);
    // Copy 1 is one cell to the right of slot 6: cell 7.
    expect(7, 6, 1.0f);
    // Another layout at group 0; group 1 and its offset as before.
    pass.set_pipeline(half.pipeline);
    // The new pipeline's group 0 layout differs, so the matching tint group is bound, and slot 6
    // is bound again at the same offset.
    pass.set_bind_group(0, half.bind);
    slot_at(6);
    // Copy 2 moves slot 6 two cells right to cell 8, at half intensity.
    pass.set_vertex_buffer(0, quad_buf, 2 * quad_bytes);
    pass.draw(6);
    expect(8, 6, 0.5f);
    // Back to the first layout, drawn through indices at two offsets of one buffer.
    pass.set_pipeline(full.pipeline);
    pass.set_bind_group(0, full.bind);
    // Slot 12 is column 0, row 2: cell 12.
    slot_at(12);
    pass.set_vertex_buffer(0, quad_buf);
    pass.set_index_buffer(index_buf, IndexFormat::Uint16);
    // Indices 0 through 5 address copy 0, so this draw lands in cell 12.
    pass.draw_indexed(6);
    expect(12, 12, 1.0f);
    // Starting at index 6 addresses copy 1, so this draw lands one cell right, in cell 13.
    pass.set_index_buffer(index_buf, IndexFormat::Uint16, 6 * sizeof(std::uint16_t));
    pass.draw_indexed(6);
    expect(13, 12, 1.0f);
    pass.end();
    submit(enc);
    auto px = read_texture(target);
    // All 30 cells are checked, so a draw that lands in the wrong cell fails twice: once where it
    // appears and once where it is missing.
    for (int cell = 0; cell < 30; ++cell) {
        Rgba got = texel(px, 60, (cell % 6) * 10 + 5, (cell / 6) * 10 + 5);
        auto it = expected.find(cell);
        Rgba want = it == expected.end() ? Rgba{0, 0, 0, 255}
                                         : to_rgba(it->second[0], it->second[1], it->second[2], it->second[3]);
        EXPECT_TRUE(near(got, want, 1)) << "cell " << cell << " " << got;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, DepthBiasPullsACoplanarDrawForward) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    struct DepthInstance {
        float z;
        float color[4];
    };
    // The decal pipeline does not write depth and passes on Greater. Only its constant bias
    // changes between cases; the slope is 0.
    auto make = [&](std::int32_t constant, float slope) {
        return device().create_render_pipeline({
            .label = "mesh-decal-pipeline",
            .layout = layout(),
            .vertex = {.module = m,
                       .entry_point = "vs_depth",
                       .buffers = {{.array_stride = sizeof(DepthInstance),
                                    .step_mode = VertexStepMode::Instance,
                                    .attributes = {{VertexFormat::Float32, 0, 0}, {VertexFormat::Float32x4, 4, 1}}}}},
            .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                               .depth_write_enabled = false,
                                               .depth_compare = CompareFunction::Greater,
                                               .bias = {.constant = constant, .slope_scale = slope, .clamp = 0.0f}},
            .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
        });
    };
    // The base pipeline writes depth and also passes on Greater. With depth cleared to 0, its red
    // triangle at z 0.5 always lands.
    RenderPipeline base = device().create_render_pipeline({
        .label = "mesh-pipeline",
        .layout = layout(),
        .vertex = {.module = m,
                   .entry_point = "vs_depth",
                   .buffers = {{.array_stride = sizeof(DepthInstance),
                                .step_mode = VertexStepMode::Instance,
                                .attributes = {{VertexFormat::Float32, 0, 0}, {VertexFormat::Float32x4, 4, 1}}}}},
        .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                           .depth_write_enabled = true,
                                           .depth_compare = CompareFunction::Greater},
        .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    // Both triangles sit at the same depth, 0.5.
    std::vector<DepthInstance> red{{0.5f, {1, 0, 0, 1}}}, green{{0.5f, {0, 1, 0, 1}}};
    Buffer red_buf = device().create_buffer_init({.label = "base", .contents = as_bytes(red), .usage = BufferUsages::Vertex});
    Buffer green_buf = device().create_buffer_init({.label = "decal", .contents = as_bytes(green), .usage = BufferUsages::Vertex});
    struct Case {
        std::int32_t constant;
        Rgba expected;
    } cases[] = {{0, {255, 0, 0, 255}}, {4, {0, 255, 0, 255}}, {-4, {255, 0, 0, 255}}};
    // With no bias, the equal depth fails Greater and red stays. A bias of 4 pushes the decal past
    // 0.5, which is the greater side under reversed depth, so green wins. A bias of -4 pushes it
    // the other way, so red stays.
    for (const auto& c : cases) {
        RenderPipeline decal = make(c.constant, 0.0f);
        ASSERT_TRUE(decal.is_valid());
        Texture target = make_target(8, 8);
        Texture depth = depth_texture(8, 8);
        auto enc = device().create_command_encoder();
        auto pass = color_pass(enc, target, {0, 0, 0, 1},
                               RenderPassDepthStencilAttachment{.view = depth.create_view(), .depth_clear_value = 0.0f});
        pass.set_pipeline(base);
        pass.set_vertex_buffer(0, red_buf);
        pass.draw(3);
        pass.set_pipeline(decal);
        pass.set_vertex_buffer(0, green_buf);
        pass.draw(3);
        pass.end();
        submit(enc);
        EXPECT_EQ(texel(read_texture(target), 8, 4, 4), c.expected) << "bias " << c.constant;
    }
}

TEST_F(DrawTest, BlendModesCombineSourceAndDestination) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    const float src[4] = {1.0f, 0.5f, 0.25f, 0.5f};
    const float dst[4] = {0.5f, 0.25f, 0.0f, 0.5f};
    // Factors One and One with Add give a plain sum of source and destination.
    BlendComponent one_one{BlendFactor::One, BlendFactor::One, BlendOperation::Add};
    // The expected values follow the blend formula by hand. For alpha blending the colour is src *
    // 0.5 + dst * 0.5 and the alpha is 0.5 + 0.5 * 0.5 = 0.75, which is 191.
    struct Case {
        const char* name;
        BlendState blend;
        Rgba expected;
    } cases[] = {
        {"alpha", BlendState::alpha_blending(),
         to_rgba(src[0] * 0.5f + dst[0] * 0.5f, src[1] * 0.5f + dst[1] * 0.5f, src[2] * 0.5f + dst[2] * 0.5f,
                 src[3] + dst[3] * 0.5f)},
        {"replace", BlendState::replace(), to_rgba(src[0], src[1], src[2], src[3])},
        {"additive",
         {{BlendFactor::SrcAlpha, BlendFactor::One, BlendOperation::Add}, one_one},
         to_rgba(src[0] * 0.5f + dst[0], src[1] * 0.5f + dst[1], src[2] * 0.5f + dst[2], src[3] + dst[3])},
        {"one-one", {one_one, one_one}, to_rgba(src[0] + dst[0], src[1] + dst[1], src[2] + dst[2], src[3] + dst[3])},
    };
    for (const auto& c : cases) {
        RenderPipeline pipeline = device().create_render_pipeline({
            .label = c.name,
            .layout = layout(),
            .vertex = {.module = m, .entry_point = "vs_full"},
            .fragment = FragmentState{.module = m,
                                      .entry_point = "fs_constant",
                                      .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm, .blend = c.blend}}},
        });
        ASSERT_TRUE(pipeline.is_valid());
        Texture target = make_target(4, 4);
        auto enc = device().create_command_encoder();
        // The clear colour is the destination. Its 8-bit storage, for example 0.25 * 255 = 63.75
        // becoming 64, is one reason the tolerance is 2.
        auto pass = color_pass(enc, target, {dst[0], dst[1], dst[2], dst[3]});
        pass.set_pipeline(pipeline);
        pass.draw(3);
        pass.end();
        submit(enc);
        // Texel (1, 1) lies inside the full-screen triangle.
        Rgba got = texel(read_texture(target), 4, 1, 1);
        EXPECT_TRUE(near(got, c.expected, 2)) << c.name << ": " << got << " expected " << c.expected;
    }
}

namespace {

// fs_source returns the fixed colour (0.9, 0.6, 0.3, 0.7), the blend source s used in the model
// below.
const char* BLEND_SOURCE_SHADER = R"(
@vertex fn vs_full(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4<f32> {
  var p = array<vec2<f32>, 3>(vec2<f32>(-1.0, -1.0), vec2<f32>(3.0, -1.0), vec2<f32>(-1.0, 3.0));
  return vec4<f32>(p[vi], 0.5, 1.0);
}
@fragment fn fs_source() -> @location(0) vec4<f32> { return vec4<f32>(0.9, 0.6, 0.3, 0.7); }
)";

// A blend factor as WebGPU defines it, for one channel (3: alpha) of the
// source s, destination d and constant c.
float blend_factor(BlendFactor f, int ch, const std::array<float, 4>& s, const std::array<float, 4>& d,
                   const std::array<float, 4>& c) {
    switch (f) {
        case BlendFactor::Zero: return 0.0f;
        case BlendFactor::One: return 1.0f;
        case BlendFactor::Src: return s[ch];
        case BlendFactor::OneMinusSrc: return 1.0f - s[ch];
        case BlendFactor::SrcAlpha: return s[3];
        case BlendFactor::OneMinusSrcAlpha: return 1.0f - s[3];
        case BlendFactor::Dst: return d[ch];
        case BlendFactor::OneMinusDst: return 1.0f - d[ch];
        case BlendFactor::DstAlpha: return d[3];
        case BlendFactor::OneMinusDstAlpha: return 1.0f - d[3];
        // On colour channels the factor is min(source alpha, 1 - destination alpha); on alpha it
        // is 1. With alpha 0.7 over 0.4 that gives min(0.7, 0.6) = 0.6.
        case BlendFactor::SrcAlphaSaturated: return ch == 3 ? 1.0f : std::min(s[3], 1.0f - d[3]);
        case BlendFactor::Constant: return c[ch];
        case BlendFactor::OneMinusConstant: return 1.0f - c[ch];
    }
    // Reached only for a value outside the listed factors.
    return 0.0f;
}

// Applies one operation to one channel. Min and Max ignore both factors and compare the raw source
// and destination.
float blend_operation(BlendOperation op, float s, float fs, float d, float fd) {
    switch (op) {
        case BlendOperation::Add: return s * fs + d * fd;
        case BlendOperation::Subtract: return s * fs - d * fd;
        case BlendOperation::ReverseSubtract: return d * fd - s * fs;
        case BlendOperation::Min: return std::min(s, d);
        case BlendOperation::Max: return std::max(s, d);
    }
    return 0.0f;
}

}  // namespace

// Every factor as source and as destination, and every operation, over a
// known destination with a blend constant: the pixel is WebGPU's formula.
TEST_F(DrawTest, EveryBlendFactorAndOperationFollowsTheWebGpuFormula) {
    ShaderModule m = shader("blend-source-shader", BLEND_SOURCE_SHADER);
    const std::array<float, 4> src{0.9f, 0.6f, 0.3f, 0.7f};
    const std::array<float, 4> clear{0.2f, 0.5f, 0.8f, 0.4f};
    const std::array<float, 4> constant{0.25f, 0.45f, 0.65f, 0.85f};
    std::array<float, 4> dst;  // the clear colour as the target stores it
    // The target stores the clear colour as 8-bit, so the model uses the stored value: 0.5 * 255 =
    // 127.5 rounds to 128, which is about 0.502.
    for (int ch = 0; ch < 4; ++ch) dst[ch] = std::round(clear[ch] * 255.0f) / 255.0f;

    using F = BlendFactor;
    using Op = BlendOperation;
    const F factors[] = {F::Zero,     F::One,         F::Src,      F::OneMinusSrc,      F::SrcAlpha,
                         F::OneMinusSrcAlpha, F::Dst, F::OneMinusDst, F::DstAlpha, F::OneMinusDstAlpha,
                         F::SrcAlphaSaturated, F::Constant, F::OneMinusConstant};
    struct Case {
        std::string name;
        BlendComponent component;
    };
    std::vector<Case> cases;
    // Each factor is tried alone, as the source factor with Zero for the destination and as the
    // destination factor with Zero for the source, so the pixel depends on that factor only.
    for (F f : factors) {
        int i = static_cast<int>(f);
        cases.push_back({"source factor " + std::to_string(i), {f, F::Zero, Op::Add}});
        cases.push_back({"destination factor " + std::to_string(i), {F::Zero, f, Op::Add}});
    }
    cases.push_back({"add", {F::SrcAlpha, F::OneMinusSrcAlpha, Op::Add}});
    // Red is 0.9 * 1 - 0.2 * 0.4 = 0.82.
    cases.push_back({"subtract", {F::One, F::DstAlpha, Op::Subtract}});
    // Red is 0.2 - 0.9 * 0.7 = -0.43. to_rgba clamps it to 0, the same way the unorm target
    // clamps.
    cases.push_back({"reverse subtract", {F::SrcAlpha, F::One, Op::ReverseSubtract}});
    // With factors of One, Min and Max compare source and destination directly.
    cases.push_back({"min", {F::One, F::One, Op::Min}});
    cases.push_back({"max", {F::One, F::One, Op::Max}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same component is used for colour and alpha, so the per-channel model covers all
        // four channels.
        RenderPipeline pipeline = device().create_render_pipeline({
            .label = "blend-pipeline",
            .layout = layout(),
            .vertex = {.module = m, .entry_point = "vs_full"},
            .fragment = FragmentState{.module = m,
                                      .entry_point = "fs_source",
                                      .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm,
                                                                   .blend = BlendState{c.component, c.component}}}},
        });
        ASSERT_TRUE(pipeline.is_valid());
        Texture target = make_target(2, 2);
        auto enc = device().create_command_encoder();
        auto pass = color_pass(enc, target, {clear[0], clear[1], clear[2], clear[3]});
        pass.set_pipeline(pipeline);
        // The constant only matters for the Constant and OneMinusConstant cases; for every other
        // case it is set but unused.
        pass.set_blend_constant({constant[0], constant[1], constant[2], constant[3]});
        pass.draw(3);
        pass.end();
        submit(enc);
        std::array<float, 4> want;
        // The model runs per channel, with alpha on channel 3 as blend_factor expects.
        for (int ch = 0; ch < 4; ++ch) {
            float fs = blend_factor(c.component.src_factor, ch, src, dst, constant);
            float fd = blend_factor(c.component.dst_factor, ch, src, dst, constant);
            want[ch] = blend_operation(c.component.operation, src[ch], fs, dst[ch], fd);
        }
        Rgba expected = to_rgba(want[0], want[1], want[2], want[3]);
        Rgba got = texel(read_texture(target), 2, 1, 1);
        EXPECT_TRUE(near(got, expected, 2)) << got << " expected " << expected;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, SrgbTextureWrittenThroughTheQueueSamplesInLinearSpace) {
    // Two texels: sRGB 188 (linear ~0.503) and sRGB 0.
    Texture tex = device().create_texture({.label = "texture",
                                           .size = {2, 1, 1},
                                           .format = TextureFormat::Rgba8UnormSrgb,
                                           .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
    // Texel 0 is sRGB 188 grey and texel 1 is black, both with opaque alpha.
    std::array<std::uint8_t, 8> px{188, 188, 188, 255, 0, 0, 0, 255};
    queue().write_texture({.texture = tex}, as_bytes(px), {.bytes_per_row = 8}, {2, 1, 1});
    TextureView view = tex.create_view();
    // Sets all three address modes to the same mode, and the min, mag and mipmap filters to the
    // same filter.
    auto sampler = [&](const char* label, AddressMode mode, FilterMode filter) {
        return device().create_sampler({.label = label,
                                        .address_mode_u = mode,
                                        .address_mode_v = mode,
                                        .address_mode_w = mode,
                                        .mag_filter = filter,
                                        .min_filter = filter,
                                        .mipmap_filter = filter});
    };
    Sampler nearest = sampler("nearest-sampler", AddressMode::ClampToEdge, FilterMode::Nearest);
    Sampler linear = sampler("linear-sampler", AddressMode::ClampToEdge, FilterMode::Linear);
    Sampler repeat = sampler("nearest-repeat-sampler", AddressMode::Repeat, FilterMode::Nearest);
    Sampler repeat_linear = sampler("linear-repeat-sampler", AddressMode::Repeat, FilterMode::Linear);

    const std::uint8_t half = 128, quarter = 64;  // linear 0.503 and its average with 0
    // u 0.25 and 0.75 hit the texel centres. At u 0.5 a linear sample weighs both texels equally,
    // and the result is 64 only if each texel is decoded to linear before the average. Clamped, u
    // 1.25 stays on texel 1; repeated, it wraps to 0.25 and texel 0. At u 0 a linear clamp blends
    // texel 0 with itself, while a linear repeat blends it with texel 1.
    struct Case {
        const char* name;
        Sampler* sampler;
        float u;
        std::uint8_t expected;
    } cases[] = {
        {"nearest, first texel", &nearest, 0.25f, half},
        {"nearest, second texel", &nearest, 0.75f, 0},
        {"linear, between the texels", &linear, 0.5f, quarter},
        {"clamped beyond the edge", &nearest, 1.25f, 0},
        {"repeated beyond the edge", &repeat, 1.25f, half},
        {"linear clamp at u 0", &linear, 0.0f, half},
        {"linear repeat at u 0 wraps", &repeat_linear, 0.0f, quarter},
    };
    for (const auto& c : cases) {
        // v 0.5 is inside the only row. Red alone is compared, which is enough for these greys.
        Rgba got = sample_pixel("fs_sample", view, *c.sampler, {c.u, 0.5f, 0, 0});
        EXPECT_LE(std::abs(int(got.r) - c.expected), 2) << c.name << ": " << got;
        EXPECT_EQ(got.a, 255) << c.name;
    }
    EXPECT_TRUE(errors().empty());
}

// Each address mode on each axis, at -0.25 and 1.25 (never on a texel
// edge): texel x of a 5 x 5 texture has red 30 + 45x, texel y green 30 + 45y.
TEST_F(DrawTest, AddressModesPlaceCoordinatesOutsideTheTextureOnEachAxis) {
    Texture tex = device().create_texture({.label = "texture",
                                           .size = {5, 5, 1},
                                           .format = TextureFormat::Rgba8Unorm,
                                           .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
    // Red encodes x and green encodes y, in steps of 45: 30, 75, 120, 165 and 210.
    auto colour = [](int x, int y) { return Rgba{std::uint8_t(30 + 45 * x), std::uint8_t(30 + 45 * y), 0, 255}; };
    std::vector<std::uint8_t> px;
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) px.insert(px.end(), {colour(x, y).r, colour(x, y).g, 0, 255});
    // 5 texels times 4 bytes gives 20 bytes per row.
    queue().write_texture({.texture = tex}, as_bytes(px), {.bytes_per_row = 20}, {5, 5, 1});
    TextureView view = tex.create_view();
    using A = AddressMode;
    // -0.25 and 1.25 lie 1.25 texels past the edges. Clamping gives texel 0 or 4. Repeat wraps to
    // 0.75 or 0.25, that is texel 3 or 1. Mirroring reflects them to 0.25 or 0.75, that is texel 1
    // or 3.
    struct Case {
        A mode;
        float at;
        int texel;  // the texel index on the axis
    } cases[] = {
        {A::ClampToEdge, -0.25f, 0}, {A::ClampToEdge, 1.25f, 4}, {A::Repeat, -0.25f, 3},
        {A::Repeat, 1.25f, 1},       {A::MirrorRepeat, -0.25f, 1}, {A::MirrorRepeat, 1.25f, 3},
    };
    // Indexed by static_cast<int>(mode), so the names follow the order of AddressMode's values.
    const char* mode_names[] = {"clamp", "repeat", "mirror"};
    for (const Case& c : cases) {
        for (int axis : {0, 1}) {
            // The other axis samples inside the texture (texel 1) and clamps.
            SamplerDescriptor desc{.label = "address-sampler"};
            (axis == 0 ? desc.address_mode_u : desc.address_mode_v) = c.mode;
            // w applies to 3-D textures only; it follows along so that it is set on every back end.
            desc.address_mode_w = c.mode;
            Sampler sampler = device().create_sampler(desc);
            // On the other axis 0.35 * 5 = 1.75 falls inside texel 1, which is why want uses 1
            // there.
            float u = axis == 0 ? c.at : 0.35f, v = axis == 1 ? c.at : 0.35f;
            Rgba got = sample_pixel("fs_sample", view, sampler, {u, v, 0, 0});
            Rgba want = axis == 0 ? colour(c.texel, 1) : colour(1, c.texel);
            EXPECT_EQ(got, want) << mode_names[static_cast<int>(c.mode)] << " at " << c.at << " on "
                                 << (axis == 0 ? "u" : "v");
        }
    }
    EXPECT_TRUE(errors().empty());
}

namespace {

// The texel of mip `level` at (x, y) in MipFiltersChooseAndBlendLevels:
// red tells the level, green and blue where in it the texel is.
std::array<float, 4> mip_texel(std::uint32_t level, std::uint32_t x, std::uint32_t y) {
    // side is 4, 2 and 1 for levels 0, 1 and 2. place spreads 0 to 255 across that side: 0, 85,
    // 170, 255 for side 4, and 128 for side 1, where side - 1 would be zero.
    std::uint32_t side = 4u >> level;
    auto place = [&](std::uint32_t i) { return side == 1 ? 128.0f : std::round(255.0f * float(i) / float(side - 1)); };
    // Red is level * 120, so 0, 120 and 240 tell the three levels apart.
    return {level * 120.0f, place(x), place(y), 255.0f};
}

// Filtered value of one level at (u, v) with clamped coordinates, 0..255.
std::array<float, 4> sample_mip(std::uint32_t level, float u, float v, bool linear) {
    // Nearest takes floor(u * side), clamped to the texture. Linear blends the four texels around
    // (u * side - 0.5, v * side - 0.5), also clamped. At level 0 with u 0.3 and v 0.6 nearest
    // picks texel (1, 2), while linear blends x0 0 and y0 1 with weights 0.7 and 0.9.
    int side = 4 >> level;
    if (!linear) {
        int x = std::clamp(int(std::floor(u * side)), 0, side - 1), y = std::clamp(int(std::floor(v * side)), 0, side - 1);
        return mip_texel(level, x, y);
    }
    float fx = u * side - 0.5f, fy = v * side - 0.5f;
    int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    float ax = fx - x0, ay = fy - y0;
    auto at = [&](int x, int y) { return mip_texel(level, std::clamp(x, 0, side - 1), std::clamp(y, 0, side - 1)); };
    std::array<float, 4> out{};
    for (int ch = 0; ch < 4; ++ch)
        out[ch] = (at(x0, y0)[ch] * (1 - ax) + at(x0 + 1, y0)[ch] * ax) * (1 - ay) +
                  (at(x0, y0 + 1)[ch] * (1 - ax) + at(x0 + 1, y0 + 1)[ch] * ax) * ay;
    return out;
}

// True when every channel, on the 0 to 255 scale, is within tolerance of the model.
bool near_value(Rgba got, const std::array<float, 4>& want, int tolerance = 2) {
    const std::uint8_t g[4] = {got.r, got.g, got.b, got.a};
    for (int ch = 0; ch < 4; ++ch)
        if (std::abs(float(g[ch]) - want[ch]) > tolerance) return false;
    return true;
}

}  // namespace

// A 4 x 4 texture whose 3 levels each have a colour of their own, sampled
// between texels at levels of detail 0.5, 1.0 and 1.5 with each pair of
// min and mipmap filters: nearest mipmapping picks one level, linear blends
// the two around the level of detail.
TEST_F(DrawTest, MipFiltersChooseAndBlendLevels) {
    Texture tex = device().create_texture({.label = "mipped-texture",
                                           .size = {4, 4, 1},
                                           .mip_level_count = 3,
                                           .format = TextureFormat::Rgba8Unorm,
                                           .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
    // Each level is uploaded with its own side and a row of side * 4 bytes, straight from
    // mip_texel.
    for (std::uint32_t level = 0; level < 3; ++level) {
        std::uint32_t side = 4u >> level;
        std::vector<std::uint8_t> px;
        for (std::uint32_t y = 0; y < side; ++y)
            for (std::uint32_t x = 0; x < side; ++x)
                for (float c : mip_texel(level, x, y)) px.push_back(static_cast<std::uint8_t>(c));
        queue().write_texture({.texture = tex, .mip_level = level}, as_bytes(px), {.bytes_per_row = side * 4},
                              {side, side, 1});
    }
    TextureView view = tex.create_view();
    const float u = 0.3f, v = 0.6f;
    using Fm = FilterMode;
    for (Fm min : {Fm::Nearest, Fm::Linear}) {
        for (Fm mip : {Fm::Nearest, Fm::Linear}) {
            // Magnification is nearest. Every level of detail tried here is above 0, so the min
            // filter is the one in effect.
            Sampler sampler = device().create_sampler(
                {.label = "mip-sampler", .mag_filter = Fm::Nearest, .min_filter = min, .mipmap_filter = mip});
            const bool lin = min == Fm::Linear;
            for (float lod : {0.5f, 1.0f, 1.5f}) {
                SCOPED_TRACE(std::string("min ") + (lin ? "linear" : "nearest") + ", mipmap " +
                             (mip == Fm::Linear ? "linear" : "nearest") + ", level " + std::to_string(lod));
                Rgba got = sample_pixel("fs_sample_level", view, sampler, {u, v, lod, 0});
                // static_cast truncates the level of detail: 0.5 gives level 0 and 1.5 gives level
                // 1, the lower of the two levels around it.
                auto lower = sample_mip(static_cast<std::uint32_t>(lod), u, v, lin);
                // At exactly 1.0 both mipmap filters use level 1 alone.
                if (lod == std::floor(lod)) {
                    EXPECT_TRUE(near_value(got, lower)) << got;
                } else if (mip == Fm::Linear) {
                    auto upper = sample_mip(static_cast<std::uint32_t>(lod) + 1, u, v, lin);
                    std::array<float, 4> half;
                    // Halfway between levels, linear mipmapping weighs both levels equally.
                    for (int ch = 0; ch < 4; ++ch) half[ch] = (lower[ch] + upper[ch]) / 2;
                    EXPECT_TRUE(near_value(got, half)) << got;
                } else {
                    // Halfway between two levels the rounding may go either way; never a blend.
                    auto upper = sample_mip(static_cast<std::uint32_t>(lod) + 1, u, v, lin);
                    EXPECT_TRUE(near_value(got, lower) || near_value(got, upper)) << got;
                }
            }
        }
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, DepthArrayLayersRenderedOneByOneAndComparedThroughTheArray) {
    ShaderModule m = shader("sample-shader", SAMPLE_SHADER);
    Texture shadow = depth_texture(16, 16, 2);
    shadow = device().create_texture({.label = "sun-shadow",
                                      .size = {16, 16, 2},
                                      .format = TextureFormat::Depth32Float,
                                      .usage = TextureUsages::RenderAttachment | TextureUsages::TextureBinding});
    // A depth-only pipeline with no fragment stage. Each instance supplies the depth its
    // full-screen triangle writes.
    RenderPipeline depth_only = device().create_render_pipeline({
        .label = "shadow-pipeline",
        .layout = layout(),
        .vertex = {.module = m,
                   .entry_point = "vs_layer",
                   .buffers = {{.array_stride = 4, .step_mode = VertexStepMode::Instance, .attributes = {{VertexFormat::Float32, 0, 0}}}}},
        .depth_stencil = DepthStencilState{.format = TextureFormat::Depth32Float,
                                           .depth_write_enabled = true,
                                           .depth_compare = CompareFunction::Less,
                                           .bias = {.constant = 2, .slope_scale = 2.0f, .clamp = 0.0f}},
    });
    ASSERT_TRUE(depth_only.is_valid());
    // Layer 0 gets depth 0.25 and layer 1 gets 0.75.
    const float depths[2] = {0.25f, 0.75f};
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        Buffer z = device().create_buffer_init({.label = "layer-depth", .contents = bytes_of(depths[layer]), .usage = BufferUsages::Vertex});
        // Each pass draws into a 2-D view of a single layer, so one layer is written per pass.
        TextureView layer_view = shadow.create_view({.label = "sun-shadow-cascade",
                                                     .dimension = TextureViewDimension::D2,
                                                     .base_array_layer = layer,
                                                     .array_layer_count = 1});
        auto enc = device().create_command_encoder();
        auto pass = enc.begin_render_pass({
            .label = "sun-shadow-pass",
            .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = layer_view, .depth_clear_value = 1.0f},
        });
        pass.set_pipeline(depth_only);
        pass.set_vertex_buffer(0, z);
        pass.draw(3);
        pass.end();
        submit(enc);
    }
    // LessEqual makes a sample 1 where the reference passes against the stored depth and 0 where
    // it fails.
    Sampler cmp = device().create_sampler({.label = "shadow-sampler", .compare = CompareFunction::LessEqual});
    BindGroupLayout bgl = device().create_bind_group_layout({
        .label = "shadow-bgl",
        .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = BufferBindingLayout{}},
                    {.binding = 1,
                     .visibility = ShaderStages::Fragment,
                     .type = TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                                  .view_dimension = TextureViewDimension::D2Array}},
                    {.binding = 2, .visibility = ShaderStages::Fragment, .type = SamplerBindingLayout{.type = SamplerBindingType::Comparison}}},
    });
    Buffer params = device().create_buffer(
        {.label = "params", .size = 16, .usage = BufferUsages::Uniform | BufferUsages::CopyDst});
    // Binding 1 is a 2-D array view of both layers, so one draw can reach either layer through its
    // index.
    BindGroup bind = device().create_bind_group({
        .label = "shadow-bind",
        .layout = bgl,
        .entries = {{.binding = 0, .resource = params.as_entire_binding()},
                    {.binding = 1, .resource = shadow.create_view({.label = "sun-shadow-array", .dimension = TextureViewDimension::D2Array})},
                    {.binding = 2, .resource = cmp}},
    });
    ASSERT_TRUE(bind.is_valid());
    RenderPipeline compare = device().create_render_pipeline({
        .label = "compare-pipeline",
        .layout = layout({bgl}),
        .vertex = {.module = m, .entry_point = "vs_full"},
        .fragment = FragmentState{.module = m, .entry_point = "fs_compare", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    ASSERT_TRUE(compare.is_valid());
    // With reference 0.5 layer 0 (0.25) fails and layer 1 (0.75) passes. At 0.1 both pass and at
    // 0.9 both fail.
    struct Case {
        float reference;
        std::uint8_t layer0, layer1;
    } cases[] = {{0.5f, 0, 255}, {0.1f, 255, 255}, {0.9f, 0, 0}};
    for (const auto& c : cases) {
        float p[4] = {c.reference, 0, 0, 0};
        queue().write_buffer(params, 0, bytes_of(p));
        // Pixels 0 and 1 of the 2 x 1 target compare against layers 0 and 1.
        Texture target = make_target(2, 1);
        auto enc = device().create_command_encoder();
        auto pass = color_pass(enc, target);
        pass.set_pipeline(compare);
        pass.set_bind_group(0, bind);
        pass.draw(3);
        pass.end();
        submit(enc);
        auto px = read_texture(target);
        // passes when reference <= stored depth
        EXPECT_EQ(texel(px, 2, 0, 0).r, c.layer0) << "reference " << c.reference;
        EXPECT_EQ(texel(px, 2, 1, 0).r, c.layer1) << "reference " << c.reference;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, ARenderedTextureIsSampledWithRowZeroAtTheTop) {
    ShaderModule m = shader("orientation-shader", ORIENTATION_SHADER);
    // vs_upper covers NDC y from 0 to 1, which must become rows 0 through 3 of the 8 x 8 target.
    RenderPipeline upper = device().create_render_pipeline({
        .label = "upper-pipeline",
        .layout = layout(),
        .vertex = {.module = m, .entry_point = "vs_upper"},
        .fragment = FragmentState{.module = m, .entry_point = "fs_red", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    auto [bgl, copy] = copy_pipeline(m);
    ASSERT_TRUE(upper.is_valid() && copy.is_valid());

    // The upper half red on blue, then sampled texel by texel into a second target.
    Texture first = make_target(8, 8);
    Texture second = make_target(8, 8);
    BindGroup bind = device().create_bind_group({
        .label = "copy-bind",
        .layout = bgl,
        .entries = {{.binding = 0, .resource = first.create_view()},
                    {.binding = 1, .resource = device().create_sampler({.label = "nearest-sampler"})}},
    });
    auto enc = device().create_command_encoder();
    // The target is cleared blue, so only the upper half turns red.
    auto pass = color_pass(enc, first, {0, 0, 1, 1});
    pass.set_pipeline(upper);
    pass.draw(3);
    pass.end();
    // The second pass is encoded after the first and samples first texel by texel. Had row 0 been
    // sampled as the bottom, second would come out upside down.
    auto pass2 = color_pass(enc, second);
    pass2.set_pipeline(copy);
    pass2.set_bind_group(0, bind);
    pass2.draw(3);
    pass2.end();
    submit(enc);
    // Both targets must show red in rows 0 to 3 and blue in rows 4 to 7.
    for (const Texture* t : {&first, &second}) {
        auto px = read_texture(*t);
        SCOPED_TRACE(t == &first ? "rendered" : "sampled");
        for (std::uint32_t y : {0u, 3u}) EXPECT_EQ(texel(px, 8, 2, y), (Rgba{255, 0, 0, 255})) << "row " << y;
        for (std::uint32_t y : {4u, 7u}) EXPECT_EQ(texel(px, 8, 2, y), (Rgba{0, 0, 255, 255})) << "row " << y;
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, BgraTexelsKeepTheirChannelsThroughWritesCopiesSamplingAndReadBack) {
    // Texel 0 blue, texel 1 red, as BGRA bytes.
    const std::array<std::uint8_t, 8> bgra{255, 0, 0, 255, 0, 0, 255, 255};
    // Both textures share format and usage; only the way their bytes arrive differs.
    auto bgra_texture = [&](const char* label) {
        return device().create_texture({.label = label,
                                        .size = {2, 1, 1},
                                        .format = TextureFormat::Bgra8Unorm,
                                        .usage = TextureUsages::CopyDst | TextureUsages::CopySrc |
                                                 TextureUsages::TextureBinding});
    };
    Texture written = bgra_texture("written-texture");
    // Bytes are in B, G, R, A order: texel 0's bytes (255, 0, 0, 255) are blue, and texel 1's are
    // red.
    queue().write_texture({.texture = written}, as_bytes(bgra), {.bytes_per_row = 8}, {2, 1, 1});
    Texture copied = bgra_texture("copied-texture");
    Buffer upload = device().create_buffer_init({.label = "texels", .contents = as_bytes(bgra), .usage = BufferUsages::CopySrc});
    auto enc = device().create_command_encoder();
    // bytes_per_row is 256 even though one row holds only 8 bytes of texels. With a single row,
    // the buffer only needs those 8 bytes.
    enc.copy_buffer_to_texture({.buffer = upload, .layout = {.bytes_per_row = 256}}, {.texture = copied}, {2, 1, 1});
    submit(enc);

    ShaderModule m = shader("orientation-shader", ORIENTATION_SHADER);
    auto [bgl, sample] = copy_pipeline(m);
    Sampler nearest = device().create_sampler({.label = "nearest-sampler"});
    for (const Texture* t : {&written, &copied}) {
        SCOPED_TRACE(t->label());
        auto back = read_texture(*t);
        // read_texture returns the bytes in the texture's own BGRA order, so they equal the bytes
        // that were uploaded.
        EXPECT_EQ(std::vector<std::uint8_t>(bgra.begin(), bgra.end()), back) << "read back in BGRA order";
        BindGroup bind = device().create_bind_group(
            {.label = "copy-bind", .layout = bgl, .entries = {{.binding = 0, .resource = t->create_view()}, {.binding = 1, .resource = nearest}}});
        Texture target = make_target(2, 1);
        auto e = device().create_command_encoder();
        auto pass = color_pass(e, target);
        pass.set_pipeline(sample);
        pass.set_bind_group(0, bind);
        pass.draw(3);
        pass.end();
        submit(e);
        auto px = read_texture(target);
        // The shader sees the channels in R, G, B, A order, and the RGBA8 target stores them that
        // way, so texel 0 reads back as blue.
        EXPECT_EQ(texel(px, 2, 0, 0), (Rgba{0, 0, 255, 255})) << "the shader sees blue";
        EXPECT_EQ(texel(px, 2, 1, 0), (Rgba{255, 0, 0, 255})) << "and red";
    }
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, FourSamplesResolveToCoverageOnTheEdgeOfATriangle) {
    ShaderModule m = shader("orientation-shader", ORIENTATION_SHADER);
    // The triangle's corners (-1,-1), (1,-1) and (-1,1) leave its long edge on x + y = 0. On the 8
    // x 8 target that line passes through the centres of pixels (i, i).
    RenderPipeline lower_left = device().create_render_pipeline({
        .label = "lower-left-pipeline",
        .layout = layout(),
        .vertex = {.module = m, .entry_point = "vs_lower_left"},
        .multisample = {.count = 4},
        .fragment = FragmentState{.module = m, .entry_point = "fs_red", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    ASSERT_TRUE(lower_left.is_valid());
    // Four samples per pixel. The texture is only ever a render attachment, and its content is
    // discarded once resolved.
    Texture msaa = device().create_texture({.label = "msaa-target",
                                            .size = {8, 8, 1},
                                            .sample_count = 4,
                                            .format = TextureFormat::Rgba8Unorm,
                                            .usage = TextureUsages::RenderAttachment});
    Texture resolved = make_target(8, 8);
    auto enc = device().create_command_encoder();
    auto pass = enc.begin_render_pass({
        .label = "msaa-pass",
        .color_attachments = {RenderPassColorAttachment{.view = msaa.create_view(),
                                                        .resolve_target = resolved.create_view(),
                                                        .store_op = StoreOp::Discard,
                                                        .clear_value = {0, 0, 1, 1}}},
    });
    pass.set_pipeline(lower_left);
    pass.draw(3);
    pass.end();
    submit(enc);
    auto px = read_texture(resolved);
    // The diagonal runs through the centres of pixels (i, i): half of their
    // samples are red, every sample below it, none above.
    EXPECT_EQ(texel(px, 8, 1, 6), (Rgba{255, 0, 0, 255})) << "below the diagonal: every sample red";
    EXPECT_EQ(texel(px, 8, 6, 1), (Rgba{0, 0, 255, 255})) << "above it: every sample blue";
    // Pixel (3, 3) lies on the edge, so some samples are red and some blue. The resolve averages
    // them, giving a red value between the two bounds.
    const Rgba edge = texel(px, 8, 3, 3);
    EXPECT_GT(edge.r, 40) << edge;
    EXPECT_LT(edge.r, 215) << edge;
    // Every sample is either pure red or pure blue, so after averaging red plus blue stays 255,
    // give or take rounding.
    EXPECT_LE(std::abs(int(edge.r) + int(edge.b) - 255), 1) << edge;
    EXPECT_TRUE(errors().empty());
}

TEST_F(DrawTest, DrawsBeyondABufferAreReportedAndSkippedWhileTheRestDraws) {
    ShaderModule m = shader("color-shader", COLOR_SHADER);
    std::vector<float> tri{-1, -1, 3, -1, -1, 3};
    Buffer verts = vertex_buffer("mesh-vertices", tri);
    // One record, 24 bytes, so only instance 0 exists.
    std::vector<InstanceRecord> inst{{{0, 0}, {0, 1, 0, 1}}};
    Buffer inst_buf = device().create_buffer_init(
        {.label = "mesh-instances", .contents = as_bytes(inst), .usage = BufferUsages::Vertex});
    std::vector<std::uint32_t> indices{0, 1, 2};
    Buffer idx = device().create_buffer_init(
        {.label = "mesh-indices", .contents = as_bytes(indices), .usage = BufferUsages::Index});
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "mesh-pipeline",
        .layout = layout(),
        .vertex = {.module = m,
                   .entry_point = "vs_instanced",
                   .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}},
                               {.array_stride = sizeof(InstanceRecord),
                                .step_mode = VertexStepMode::Instance,
                                .attributes = {{VertexFormat::Float32x2, 0, 1}, {VertexFormat::Float32x4, 8, 2}}}}},
        .fragment = FragmentState{.module = m, .entry_point = "fs_color", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    Texture target = make_target(4, 4);
    auto enc = device().create_command_encoder();
    auto pass = color_pass(enc, target);
    pass.set_pipeline(pipeline);
    pass.set_vertex_buffer(0, verts);
    pass.set_vertex_buffer(1, inst_buf);
    pass.set_index_buffer(idx, IndexFormat::Uint32);
    // These four draws each read past a buffer and are each refused. The fifth draw is valid and
    // must still render green.
    pass.draw(3, 2);             // two instances, one record
    pass.draw(6, 1);             // six vertices, three in the buffer
    pass.draw_indexed(6, 1);     // six indices, three in the buffer
    pass.draw_indexed(3, 1, 0, 0, 1);  // instance 1 does not exist
    pass.draw_indexed(3, 1);     // valid
    pass.end();
    // Index values past the last vertex are not checked; robust buffer access keeps them harmless.
    std::vector<std::uint32_t> stray{0, 1, 1000000};
    Buffer stray_idx = device().create_buffer_init(
        {.label = "stray-indices", .contents = as_bytes(stray), .usage = BufferUsages::Index});
    auto pass2 = enc.begin_render_pass({
        .label = "stray-pass",
        .color_attachments = {RenderPassColorAttachment{.view = target.create_view(), .load_op = LoadOp::Load}},
    });
    pass2.set_pipeline(pipeline);
    pass2.set_vertex_buffer(0, verts);
    pass2.set_vertex_buffer(1, inst_buf);
    pass2.set_index_buffer(stray_idx, IndexFormat::Uint32);
    pass2.draw_indexed(3, 1);
    pass2.end();
    submit(enc);
    // One report for each of the four refused draws and none for the stray indices.
    EXPECT_EQ(errors().size(), 4u);
    EXPECT_TRUE(has_error("vertex buffer \"mesh-instances\""));
    EXPECT_TRUE(has_error("vertex buffer \"mesh-vertices\""));
    EXPECT_TRUE(has_error("index buffer \"mesh-indices\""));
    EXPECT_EQ(texel(read_texture(target), 4, 2, 2), (Rgba{0, 255, 0, 255})) << "the valid draw still renders";
}

TEST_F(DrawTest, InvalidObjectsInAPassAreIgnoredWithoutFurtherReports) {
    ShaderModule m = shader("sample-shader", SAMPLE_SHADER);
    BindGroupLayout params_bgl = device().create_bind_group_layout(
        {.label = "params-bgl", .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = BufferBindingLayout{}}}});
    BindGroupLayout texture_bgl = device().create_bind_group_layout({
        .label = "texture-bgl",
        .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = TextureBindingLayout{}},
                    {.binding = 1, .visibility = ShaderStages::Fragment, .type = SamplerBindingLayout{}}},
    });
    Buffer params = device().create_buffer({.label = "params", .size = 16, .usage = BufferUsages::Uniform});
    BindGroup params_bind = device().create_bind_group(
        {.label = "params-bind", .layout = params_bgl, .entries = {{.binding = 0, .resource = params.as_entire_binding()}}});
    RenderPipeline pipeline = device().create_render_pipeline({
        .label = "sprite-pipeline",
        .layout = layout({params_bgl, texture_bgl}),
        .vertex = {.module = m, .entry_point = "vs_full"},
        .fragment = FragmentState{.module = m, .entry_point = "fs_sample", .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm}}},
    });
    // A plugin texture of zero width: one report, then an invalid chain.
    Texture bad = device().create_texture({.label = "texture",
                                           .size = {0, 1, 1},
                                           .format = TextureFormat::Rgba8UnormSrgb,
                                           .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
    // The zero-width texture produces the one report. Its view and the bind group built from it
    // are invalid and add nothing more.
    BindGroup bad_bind = device().create_bind_group({
        .label = "texture-bg",
        .layout = texture_bgl,
        .entries = {{.binding = 0, .resource = bad.create_view()}, {.binding = 1, .resource = device().create_sampler()}},
    });
    EXPECT_FALSE(bad_bind.is_valid());
    EXPECT_EQ(errors().size(), 1u);
    Texture target = make_target(2, 2);
    // Three frames bind the invalid group and draw. The draw is skipped each time while the pass
    // itself still runs.
    for (int frame = 0; frame < 3; ++frame) {
        auto enc = device().create_command_encoder();
        auto pass = color_pass(enc, target, {0, 0, 1, 1});
        pass.set_pipeline(pipeline);
        pass.set_bind_group(0, params_bind);
        pass.set_bind_group(1, bad_bind);
        pass.draw(3);
        pass.end();
        submit(enc);
    }
    EXPECT_EQ(errors().size(), 1u) << "using the invalid objects reports nothing more";
    EXPECT_EQ(texel(read_texture(target), 2, 0, 0), (Rgba{0, 0, 255, 255})) << "the pass still cleared";
}

TEST_F(DrawTest, ShaderErrorsNameTheModuleAndPosition) {
    ShaderModule bad = device().create_shader_module({.label = "broken-shader", .code = "@vertex fn vs() -> { nope }"});
    EXPECT_FALSE(bad.is_valid());
    ASSERT_FALSE(errors().empty());
    EXPECT_NE(errors()[0].message.find("create_shader_module \"broken-shader\": 1:"), std::string::npos)
        << errors()[0].message;
    clear_errors();
    // A pipeline built from it is invalid, says why, and draws nothing.
    RenderPipeline p = device().create_render_pipeline({.label = "sprite-pipeline",
                                                        .layout = layout(),
                                                        .vertex = {.module = bad, .entry_point = "vs"}});
    // A pipeline built from an invalid module is itself invalid, and its error names both the
    // pipeline and the module.
    EXPECT_FALSE(p.is_valid());
    EXPECT_TRUE(has_error("create_render_pipeline \"sprite-pipeline\": shader module \"broken-shader\" is invalid"));
    ShaderModule ok = shader("color-shader", COLOR_SHADER);
    // Entry points are looked up by name in a valid module. A misspelt name makes the pipeline
    // invalid, and the error quotes the name given.
    RenderPipeline missing = device().create_render_pipeline(
        {.label = "typo-pipeline", .layout = layout(), .vertex = {.module = ok, .entry_point = "vs_mian"}});
    EXPECT_FALSE(missing.is_valid());
    EXPECT_TRUE(has_error("no vertex entry point \"vs_mian\""));
}
