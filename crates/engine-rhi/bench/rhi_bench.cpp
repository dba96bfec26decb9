// CPU cost of recording and submitting draws, write_buffer throughput against
// memcpy, and what steady frames create.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine_rhi/engine_rhi.hpp"
#include "gles_shader_cases.hpp"

using namespace engine_rhi;

namespace {

// Members stay default-constructed when any creation step fails; callers test `device` before use.
struct Context {
    Instance instance;
    Device device;
    Queue queue;
};

// One device per back end, made on first use: every benchmark runs on both.
Context* context(Backends backend) {
    // One entry per back end, filled on first call and never deleted, so every benchmark of a back
    // end shares the same device, queue and device counters.
    static std::map<Backends, Context*> contexts;
    auto& c = contexts[backend];
    if (c) return c;
    // The context is stored before any creation step, so a failed back end is cached too: later
    // calls return the same context with an empty device and do not retry.
    c = new Context();
    auto inst = Instance::create({.backends = backend});
    if (!inst) return c;
    c->instance = *inst;
    auto adapter = c->instance.request_adapter({.power_preference = PowerPreference::HighPerformance});
    if (!adapter) return c;
    auto dq = adapter->request_device({.label = "bench-device"});
    if (!dq) return c;
    c->device = dq->device;
    c->queue = dq->queue;
    return c;
}

// Vertices are scaled by 0.01 and moved by a per-instance offset; group 0 holds the camera matrix
// and group 1 the texture and sampler, matching the layouts built by sprite_layout.
const char* SHADER = R"(
struct VsOut { @builtin(position) pos: vec4<f32>, @location(0) uv: vec2<f32> };
@group(0) @binding(0) var<uniform> camera: mat4x4<f32>;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;
@vertex fn vs_main(@location(0) p: vec2<f32>, @location(1) off: vec2<f32>) -> VsOut {
  var o: VsOut;
  o.pos = camera * vec4<f32>(p * 0.01 + off, 0.0, 1.0);
  o.uv = p;
  return o;
}
@fragment fn fs_main(in: VsOut) -> @location(0) vec4<f32> { return textureSample(tex, samp, in.uv); }
)";

// Each recorded frame issues DRAWS draws, and the plain draw benchmark cycles through TEXTURES
// texture bind groups, so every bind group is used about 156 times per frame.
constexpr std::uint32_t DRAWS = 10000;
constexpr std::uint32_t TEXTURES = 64;

// The camera and texture groups of the sprite-like pipeline, and its layout.
std::tuple<BindGroupLayout, BindGroupLayout, PipelineLayout> sprite_layout(Device& d) {
    // Binding 0 of group 0 is the vertex-stage uniform `camera` of SHADER.
    BindGroupLayout camera_bgl = d.create_bind_group_layout(
        {.label = "camera2d-bgl", .entries = {{.binding = 0, .visibility = ShaderStages::Vertex, .type = BufferBindingLayout{}}}});
    // Group 1 pairs SHADER's fragment texture (binding 0) with its sampler (binding 1).
    BindGroupLayout texture_bgl = d.create_bind_group_layout({
        .label = "texture-bgl",
        .entries = {{.binding = 0, .visibility = ShaderStages::Fragment, .type = TextureBindingLayout{}},
                    {.binding = 1, .visibility = ShaderStages::Fragment, .type = SamplerBindingLayout{}}},
    });
    PipelineLayout layout =
        d.create_pipeline_layout({.label = "sprite-layout", .bind_group_layouts = {camera_bgl, texture_bgl}});
    return {camera_bgl, texture_bgl, layout};
}

// The sprite-like pipeline of the draw benchmarks; `variant` makes a second,
// different pipeline of the same layout.
RenderPipeline bench_pipeline(Device& d, const ShaderModule& m, const PipelineLayout& layout, int variant) {
    // Buffer slot 0 steps per vertex and feeds location 0 (`p`); slot 1 steps per instance and
    // feeds location 1 (`off`); each is two floats, hence the 8-byte stride. Variant 0 has no
    // blending and any other variant uses alpha blending, which makes the two pipelines differ.
    return d.create_render_pipeline({
        .label = "bench-pipeline",
        .layout = layout,
        .vertex = {.module = m,
                   .entry_point = "vs_main",
                   .buffers = {{.array_stride = 8, .attributes = {{VertexFormat::Float32x2, 0, 0}}},
                               {.array_stride = 8, .step_mode = VertexStepMode::Instance, .attributes = {{VertexFormat::Float32x2, 0, 1}}}}},
        .fragment = FragmentState{.module = m,
                                  .entry_point = "fs_main",
                                  .targets = {ColorTargetState{.format = TextureFormat::Rgba8Unorm,
                                                               .blend = variant == 0 ? std::nullopt
                                                                                     : std::optional(BlendState::alpha_blending())}}},
    });
}

// CPU per recorded draw (each with its own texture bind group), or per
// pipeline switch when `switches` alternates two pipelines draw by draw.
void record_draws(benchmark::State& state, Backends backend, bool switches) {
    // context() always returns an allocated Context, so this dereference is never of null; a
    // failed back end shows up as an invalid device instead.
    Context& c = *context(backend);
    if (!c.device) return state.SkipWithError("no GPU device on this back end");
    Device& d = c.device;
    ShaderModule m = d.create_shader_module({.label = "bench-shader", .code = SHADER});
    if (!m.is_valid()) return state.SkipWithError("shader did not compile");
    auto [camera_bgl, texture_bgl, layout] = sprite_layout(d);
    RenderPipeline pipelines[2] = {bench_pipeline(d, m, layout, 0), bench_pipeline(d, m, layout, 1)};
    // The identity matrix leaves the shader's positions unchanged.
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    Buffer camera = d.create_buffer_init({.label = "camera2d", .contents = bytes_of(identity), .usage = BufferUsages::Uniform});
    BindGroup camera_bind = d.create_bind_group(
        {.label = "camera2d-bind", .layout = camera_bgl, .entries = {{.binding = 0, .resource = camera.as_entire_binding()}}});
    Sampler sampler = d.create_sampler({.label = "nearest-sampler"});
    std::vector<BindGroup> texture_binds;
    // A 4×4 RGBA8 picture is 64 bytes of opaque white; a row of 4 pixels at 4 bytes each gives the
    // 16 bytes_per_row below.
    std::vector<std::uint8_t> white(4 * 4 * 4, 255);
    for (std::uint32_t i = 0; i < TEXTURES; ++i) {
        Texture t = d.create_texture({.label = "texture",
                                      .size = {4, 4, 1},
                                      .format = TextureFormat::Rgba8UnormSrgb,
                                      .usage = TextureUsages::CopyDst | TextureUsages::TextureBinding});
        c.queue.write_texture({.texture = t}, as_bytes(white), {.bytes_per_row = 16, .rows_per_image = 4}, {4, 4, 1});
        texture_binds.push_back(d.create_bind_group({.label = "texture-bg",
                                                     .layout = texture_bgl,
                                                     .entries = {{.binding = 0, .resource = t.create_view()},
                                                                 {.binding = 1, .resource = sampler}}}));
    }
    // One triangle: three vertices of two floats each, used by every draw.
    std::vector<float> tri{0, 0, 1, 0, 0, 1};
    Buffer verts = d.create_buffer_init({.label = "mesh-vertices", .contents = as_bytes(tri), .usage = BufferUsages::Vertex});
    // The offsets lay the draws out on a 100-by-100 grid spanning -1 to 1: draw 250 gets x = -1 +
    // 2·50/100 = 0 and y = -1 + 2·2/100 = -0.96.
    std::vector<float> offsets(2 * DRAWS);
    for (std::uint32_t i = 0; i < DRAWS; ++i) {
        offsets[2 * i] = -1.0f + 2.0f * (i % 100) / 100.0f;
        offsets[2 * i + 1] = -1.0f + 2.0f * (i / 100) / 100.0f;
    }
    Buffer instances = d.create_buffer_init(
        {.label = "mesh-instances", .contents = as_bytes(offsets), .usage = BufferUsages::Vertex});
    Texture target = d.create_texture({.label = "bench-target",
                                       .size = {256, 256, 1},
                                       .format = TextureFormat::Rgba8Unorm,
                                       .usage = TextureUsages::RenderAttachment});
    TextureView view = target.create_view();

    // Accumulated by every call of `record`, including the warm-up; it is reset once the warm-up
    // is done.
    double encode_us = 0;  // recording alone, before the submission
    auto record = [&] {
        auto t0 = std::chrono::steady_clock::now();
        auto enc = d.create_command_encoder();
        auto pass = enc.begin_render_pass(
            {.label = "main-pass", .color_attachments = {RenderPassColorAttachment{.view = view}}});
        pass.set_pipeline(pipelines[0]);
        pass.set_bind_group(0, camera_bind);
        pass.set_vertex_buffer(0, verts);
        pass.set_vertex_buffer(1, instances);
        // In switch mode the texture group is bound once, so only the pipeline changes per draw.
        // In the other mode the pipeline stays fixed and the texture group changes per draw.
        if (switches) pass.set_bind_group(1, texture_binds[0]);
        for (std::uint32_t i = 0; i < DRAWS; ++i) {
            if (switches)
                pass.set_pipeline(pipelines[i % 2]);
            else
                pass.set_bind_group(1, texture_binds[i % TEXTURES]);
            // The last argument passes i as the first instance, so each draw reads its own offset
            // from the instance buffer.
            pass.draw(3, 1, 0, i);
        }
        pass.end();
        CommandBuffer cb = enc.finish();
        // The clock stops before submit, so `encode_us` covers recording and finishing only.
        encode_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        c.queue.submit(cb);
    };
    for (int i = 0; i < 3; ++i) record();  // warm-up: pools and staging reach their size
    // Waiting for the warm-up frames stops their GPU work from overlapping the first timed
    // iteration.
    d.poll(Maintain::Wait);
    // Taken after the warm-up, so the created-objects and allocation counts below cover only
    // steady frames; anything above zero means a steady frame still creates objects.
    DeviceCounters before = d.counters();
    encode_us = 0;
    double recorded_us = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        record();
        recorded_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        // The GPU's own work is not part of the CPU figure.
        state.PauseTiming();
        d.poll(Maintain::Wait);
        state.ResumeTiming();
    }
    DeviceCounters after = d.counters();
    // Recording and submitting (on GL the submission replays the commands
    // into the driver), and the recording alone.
    const double n = static_cast<double>(state.iterations()) * DRAWS;
    state.counters[switches ? "us_per_switch_and_draw" : "us_per_draw"] = recorded_us / n;
    state.counters["us_encode"] = encode_us / n;
    state.counters["objects_created"] = static_cast<double>(after.objects_created - before.objects_created);
    state.counters["device_allocations"] = static_cast<double>(after.memory_allocations - before.memory_allocations);
    // Unlike the two counts above, this is the device's running total, so it includes errors from
    // earlier benchmarks on the same shared device.
    state.counters["errors"] = static_cast<double>(after.errors);
}
void BM_RecordAndSubmitDraws(benchmark::State& state, Backends backend) { record_draws(state, backend, false); }
void BM_PipelineSwitches(benchmark::State& state, Backends backend) { record_draws(state, backend, true); }
// Real time is the measure, as the submission's work can run outside the benchmark thread's CPU
// time.
BENCHMARK_CAPTURE(BM_RecordAndSubmitDraws, vulkan, Backends::Vulkan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordAndSubmitDraws, gl, Backends::Gl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelineSwitches, vulkan, Backends::Vulkan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PipelineSwitches, gl, Backends::Gl)->Unit(benchmark::kMillisecond)->UseRealTime();

// Creating a pipeline from a module not seen before: on GL this includes the
// translation to GLSL ES and the compile and link.
void BM_CreatePipeline(benchmark::State& state, Backends backend) {
    Context& c = *context(backend);
    if (!c.device) return state.SkipWithError("no GPU device on this back end");
    Device& d = c.device;
    // Only the pipeline layout is needed; the two group layouts come from the same call and are
    // not used further.
    PipelineLayout layout = std::get<2>(sprite_layout(d));
    for (auto _ : state) {
        // A new module each iteration keeps the pipeline from being created from a module seen
        // before.
        ShaderModule m = d.create_shader_module({.label = "bench-shader", .code = SHADER});
        RenderPipeline p = bench_pipeline(d, m, layout, 0);
        if (!p.is_valid()) return state.SkipWithError("pipeline creation failed");
    }
}
BENCHMARK_CAPTURE(BM_CreatePipeline, vulkan, Backends::Vulkan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CreatePipeline, gl, Backends::Gl)->Unit(benchmark::kMillisecond);

// The renderer's and the overlay's programs, one pipeline each from a module
// not seen before (our WGSL compile, then on GL the translation to GLSL ES and
// the compile and link), with the group layouts they are made with. The
// renderer's other four pipelines (three more mesh ones, a second particle
// one) reuse one of these programs on GL. No vertex buffers: the GL back end
// only records them, so they cost nothing here; GL only, as Vulkan would want
// them to match the shaders' inputs.
void BM_CreateRendererPrograms(benchmark::State& state, Backends backend) {
    Context& c = *context(backend);
    if (!c.device) return state.SkipWithError("no GPU device on this back end");
    Device& d = c.device;
    // One entry per test program: its shader source, read once, and a pipeline layout built once
    // outside the timed loop.
    struct Made {
        gles_cases::Program program;
        std::string source;
        PipelineLayout layout;
    };
    std::vector<Made> all;
    for (const auto& p : gles_cases::programs()) {
        // Entry types as the renderer and the overlay declare them: the shadow
        // maps (group 2 of the mesh) with their comparison sampler, and the
        // binocular pass's two depth pictures.
        auto texture = [&](std::uint32_t group, std::uint32_t binding) -> BindingType {
            if (p.name == "mesh" && group == 2)
                return TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                            .view_dimension = TextureViewDimension::D2Array};
            if (p.name == "binocular" && binding >= 3) return TextureBindingLayout{.sample_type = TextureSampleType::Depth};
            return TextureBindingLayout{};
        };
        std::vector<std::vector<BindGroupLayoutEntry>> groups;
        for (const auto& e : p.layout) {
            // Groups grow to the highest group index seen; a group with no entries stays empty but
            // still gets a layout, so group numbers stay aligned. An entry in group 2 of an empty
            // list resizes it to three groups.
            if (groups.size() <= e.slot.group) groups.resize(e.slot.group + 1);
            // Every entry is visible to both stages, whichever stage actually reads it.
            const auto visibility = ShaderStages::Vertex | ShaderStages::Fragment;
            // Kinds other than Texture and Sampler fall back to a buffer binding.
            BindingType type = BufferBindingLayout{};
            if (e.kind == gles_cases::ResourceKind::Texture) type = texture(e.slot.group, e.slot.binding);
            if (e.kind == gles_cases::ResourceKind::Sampler)
                type = SamplerBindingLayout{p.name == "mesh" && e.slot.group == 2 ? SamplerBindingType::Comparison
                                                                                  : SamplerBindingType::Filtering};
            groups[e.slot.group].push_back({e.slot.binding, visibility, type});
        }
        std::vector<BindGroupLayout> bgls;
        // Bind group layouts are created in group order, one per index, including the empty gaps.
        for (auto& g : groups) bgls.push_back(d.create_bind_group_layout({.label = p.name + "-bgl", .entries = g}));
        all.push_back({p, gles_cases::shader_source(p.shader),
                       d.create_pipeline_layout({.label = p.name + "-layout", .bind_group_layouts = bgls})});
        // Checked only after the program's layout is already built, so a missing source still
        // costs its layout creation before the benchmark is skipped.
        if (all.back().source.empty()) return state.SkipWithError(("cannot read " + p.shader).c_str());
    }
    // Each timed iteration compiles every program's WGSL again and creates one pipeline per
    // program.
    for (auto _ : state) {
        for (const Made& m : all) {
            ShaderModule module = d.create_shader_module({.label = m.program.name + "-shader", .code = m.source});
            RenderPipelineDescriptor desc{.label = m.program.name + "-pipeline",
                                          .layout = m.layout,
                                          .vertex = {.module = module, .entry_point = m.program.vertex_entry}};
            if (m.program.fragment_entry) {
                desc.fragment = FragmentState{.module = module, .entry_point = *m.program.fragment_entry};
                // "shadow_cutout" gets a fragment stage but no color target; every other program
                // gets a single sRGB color target.
                if (m.program.name != "shadow_cutout")  // depth only, with discard
                    desc.fragment->targets = {ColorTargetState{.format = TextureFormat::Rgba8UnormSrgb}};
            }
            if (!d.create_render_pipeline(desc).is_valid())
                return state.SkipWithError(("pipeline creation failed: " + m.program.name).c_str());
        }
    }
    state.counters["programs"] = static_cast<double>(all.size());
    // The device's running total, as in record_draws, not just this benchmark's errors.
    state.counters["errors"] = static_cast<double>(d.counters().errors);
}
BENCHMARK_CAPTURE(BM_CreateRendererPrograms, gl, Backends::Gl)->Unit(benchmark::kMillisecond);

void BM_WriteBuffer(benchmark::State& state, Backends backend) {
    Context& c = *context(backend);
    if (!c.device) return state.SkipWithError("no GPU device on this back end");
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Each buffer written once per frame, one submission per frame.
    std::vector<Buffer> buffers;
    // Sixteen buffers are written in turn. A submission follows every sixteenth write, or once 4
    // MiB are pending: with 1 MiB writes that is every fourth write, and with 4 KiB or 64 KiB
    // writes every sixteenth.
    for (int i = 0; i < 16; ++i)
        buffers.push_back(c.device.create_buffer(
            {.label = "instances", .size = n, .usage = BufferUsages::Vertex | BufferUsages::CopyDst}));
    std::vector<std::byte> data(n, std::byte{7});
    std::size_t pending = 0, next = 0;
    for (auto _ : state) {
        c.queue.write_buffer(buffers[next], 0, data);
        next = (next + 1) % buffers.size();
        pending += n;
        if (next == 0 || pending >= (4u << 20)) {
            c.queue.submit({});
            // This poll does not wait; it lets finished work be reclaimed between submissions.
            c.device.poll();
            pending = 0;
        }
    }
    // Flushes the writes still pending and waits for them, so the staging memory is free for the
    // next benchmark on the same device.
    c.queue.submit({});
    c.device.poll(Maintain::Wait);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
// Sizes of 4 KiB, 64 KiB and 1 MiB, the same as BM_Memcpy, so RatioReporter can pair them.
BENCHMARK_CAPTURE(BM_WriteBuffer, vulkan, Backends::Vulkan)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();
BENCHMARK_CAPTURE(BM_WriteBuffer, gl, Backends::Gl)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    // Into a ring as large as the staging memory, like the uploads' copies.
    const std::size_t ring = 8u << 20;
    // `dst` has n spare bytes past the ring, so a copy starting anywhere below `ring` stays inside
    // the vector.
    std::vector<std::byte> src(n, std::byte{7}), dst(ring + n);
    std::size_t at = 0;
    for (auto _ : state) {
        std::memcpy(dst.data() + at, src.data(), n);
        // Both calls keep the compiler from removing the copy whose result is never read.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
        // Copies advance through the ring and wrap: with 1 MiB copies, the start runs 0, 1 MiB, …
        // 7 MiB, then back to 0.
        at = (at + n) % ring;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memcpy)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

// Prints write_buffer / memcpy throughput per back end and size after the runs.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only runs with a bytes_per_second counter, set by SetBytesProcessed, are kept; the others
    // still reach the console below.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            // "BM_WriteBuffer/<back end>/<size>/real_time" or "BM_Memcpy/<size>"
            std::vector<std::string> parts;
            std::string name = r.benchmark_name();
            // Splits the name at each '/': "BM_WriteBuffer/gl/4096/real_time" gives
            // {"BM_WriteBuffer", "gl", "4096", "real_time"}.
            for (std::size_t at = 0; at != std::string::npos;) {
                std::size_t next = name.find('/', at);
                // Passing npos as the length takes the rest of the name for the last part.
                parts.push_back(name.substr(at, next == std::string::npos ? next : next - at));
                at = next == std::string::npos ? next : next + 1;
            }
            // Write results are keyed for printing as "gl at 4096" and keep the size for lookup;
            // memcpy results are keyed by size alone.
            if (parts[0] == "BM_WriteBuffer" && parts.size() >= 3)
                write_[parts[1] + " at " + parts[2]] = {parts[2], it->second.value};
            else if (parts[0] == "BM_Memcpy" && parts.size() >= 2)
                copy_[parts[1]] = it->second.value;
        }
        // The base reporter still prints every run, including those skipped above.
        ConsoleReporter::ReportRuns(runs);
    }
    // The ratios are printed after the console's own output. A size with no memcpy result, or a
    // zero memcpy throughput, prints nothing.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& [what, w] : write_) {
            auto m = copy_.find(w.first);
            if (m != copy_.end() && m->second > 0)
                std::printf("write_buffer / memcpy throughput, %s bytes: %.3f\n", what.c_str(), w.second / m->second);
        }
    }

private:
    // Printed label mapped to a pair of size string and write_buffer bytes per second.
    std::map<std::string, std::pair<std::string, double>> write_;
    // memcpy bytes per second keyed by size string.
    std::map<std::string, double> copy_;
};

}  // namespace

// BENCHMARK_MAIN is replaced so RatioReporter can be installed; it returns 0 whatever the runs
// did.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
