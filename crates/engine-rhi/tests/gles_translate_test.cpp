// The GL ES translation of our shaders: the binding map each program gets
// from its pipeline layout, and that the GLSL compiles, links and binds where
// the map says on this machine's GL ES 3.2 (Mesa on EGL's surfaceless
// platform).
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES3/gl32.h>
#include <GLES2/gl2ext.h>
#include <gtest/gtest.h>
#include <spirv-tools/libspirv.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>

#include "engine_rhi/wgsl/compiler.hpp"
#include "gles/shader_translate.hpp"
#include "gles_shader_cases.hpp"

namespace engine_rhi::gles {

// Readable failure messages for the map's records.
void PrintTo(const BindingSlot& s, std::ostream* os) { *os << "(g" << s.group << ", b" << s.binding << ")"; }
// Prints a map record as, for example, "(g1, b0) + (g1, b1) -> unit 0", or "(g0, b1) + no sampler
// -> unit 0" for a texture read without a sampler.
void PrintTo(const CombinedSampler& c, std::ostream* os) {
    PrintTo(c.texture, os);
    *os << " + ";
    // An empty sampler marks a texture that is only read with textureLoad, as in the binocular
    // program and the TextureLoadGetsAUnitWithoutSampler case.
    if (c.sampler)
        PrintTo(*c.sampler, os);
    else
        *os << "no sampler";
    *os << " -> unit " << c.unit;
}

}  // namespace engine_rhi::gles

namespace {

using namespace engine_rhi::gles;
using namespace gles_cases;
using Points = std::vector<std::pair<BindingSlot, std::uint32_t>>;

// Storage-buffer entry for the layouts of the rule and error cases; none of the renderer's
// programs have one.
LayoutEntry ssbo(std::uint32_t group, std::uint32_t binding) {
    return {{group, binding}, ResourceKind::StorageBuffer};
}

// Compiles WGSL with the engine's compiler and joins every error message, one per line, into a
// non-fatal failure. On failure it returns no words, so the test goes on and the translation that
// follows reports its own error as well.
std::vector<std::uint32_t> spirv_of(const std::string& wgsl) {
    auto result = engine_rhi::wgsl::compile_to_spirv(wgsl);
    std::string errors;
    for (const auto& e : result.errors) errors += e.to_string() + "\n";
    EXPECT_TRUE(result.module) << errors;
    return result.module ? result.module->words : std::vector<std::uint32_t>{};
}

// Turns SPIR-V assembly text into words with SPIRV-Tools for a Vulkan 1.1 environment. On failure
// it records the diagnostic and returns an empty vector. The three destroy calls run on both
// paths; on failure the binary is still null.
std::vector<std::uint32_t> assemble(const std::string& text) {
    spv_context ctx = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_binary binary = nullptr;
    spv_diagnostic diag = nullptr;
    std::vector<std::uint32_t> words;
    if (spvTextToBinary(ctx, text.data(), text.size(), &binary, &diag) == SPV_SUCCESS)
        words.assign(binary->code, binary->code + binary->wordCount);
    else
        ADD_FAILURE() << (diag && diag->error ? diag->error : "SPIR-V assembly failed");
    spvBinaryDestroy(binary);
    spvDiagnosticDestroy(diag);
    spvContextDestroy(ctx);
    return words;
}

// For group 1, binding 0 this gives "_g1_b0". With the prefixes qv_ubo, qv_ssbo and qv_tex it
// forms the GLSL names that binding_mismatches looks for.
std::string slot_name(BindingSlot s) { return "_g" + std::to_string(s.group) + "_b" + std::to_string(s.binding); }

// The names the header promises for blocks and combined samplers.
std::string sampler_name(const CombinedSampler& c) {
    // Texture (1, 0) with sampler (1, 1) gives "qv_tex_g1_b0_smp_g1_b1". The same texture without
    // a sampler gives "qv_tex_g1_b0_fetch".
    return "qv_tex" + slot_name(c.texture) + (c.sampler ? "_smp" + slot_name(*c.sampler) : "_fetch");
}

// ---------------------------------------------------------------------------
// A GL ES 3.2 context without a surface, current on the test's thread.

class Gles {
public:
    // Never destroyed: terminating the display would unload the driver
    // before the leak check, which could then not tell the driver's own
    // allocations from ours.
    static Gles& get() {
        // Created on the first call, which also makes the context current on the calling thread.
        // Later calls return the same object, including a failed one whose error() stays set.
        static Gles* gles = new Gles;
        return *gles;
    }
    // Empty when the context is current.
    const std::string& error() const { return error_; }
    // A plain substring search of the current context's GL_EXTENSIONS string. It returns false
    // when GL returns no string.
    bool has_extension(const char* name) const {
        const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        return all && std::strstr(all, name);
    }

private:
    // Each step stores a message in error_ and returns at its first failure, so error_ is empty
    // only when every step up to eglMakeCurrent succeeded.
    Gles() {
        // The surfaceless platform gives a display that needs no window system, so the tests can
        // run headless.
        display_ = eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (display_ == EGL_NO_DISPLAY || !eglInitialize(display_, nullptr, nullptr)) {
            error_ = "no EGL surfaceless display";
            // Reset so the object never holds a display that failed to initialize.
            display_ = EGL_NO_DISPLAY;
            return;
        }
        // The extension is checked because the context is later made current with EGL_NO_SURFACE
        // for both draw and read, which needs it.
        const char* extensions = eglQueryString(display_, EGL_EXTENSIONS);
        if (!extensions || !std::strstr(extensions, "EGL_KHR_surfaceless_context")) {
            error_ = "EGL_KHR_surfaceless_context missing";
            return;
        }
        // No surface type: the context never draws to an EGL surface.
        const EGLint config_attribs[] = {EGL_SURFACE_TYPE, 0, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLConfig config = nullptr;
        EGLint count = 0;
        // The API is bound before choosing a config and creating the context, because
        // eglCreateContext makes a context for the API that is currently bound. A count below 1
        // means no config matched.
        if (!eglBindAPI(EGL_OPENGL_ES_API) || !eglChooseConfig(display_, config_attribs, &config, 1, &count) ||
            count < 1) {
            error_ = "no EGL config for GL ES 3";
            return;
        }
        // Asks for exactly GL ES 3.2, the version whose "#version 320 es" shaders the 320 cases
        // compile.
        const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 2, EGL_NONE};
        context_ = eglCreateContext(display_, config, EGL_NO_CONTEXT, context_attribs);
        // There are no surfaces, so any drawing must go to a framebuffer object, as ClipSpace
        // does.
        if (context_ == EGL_NO_CONTEXT || !eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_)) {
            error_ = "no GL ES 3.2 context";
            return;
        }
    }

    // Left as it is after the later failures; nothing ever destroys the display or the context.
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
    std::string error_;
};

// GL_INFO_LOG_LENGTH counts the terminating NUL. The buffer has at least one byte so data() is
// writable when the log is empty. Returning c_str() cuts the string at the first NUL and drops the
// padding.
std::string shader_log(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetShaderInfoLog(shader, length, nullptr, log.data());
    return log.c_str();
}

// Same pattern as shader_log, for the program's link log.
std::string program_log(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramInfoLog(program, length, nullptr, log.data());
    return log.c_str();
}

// A linked GL program of both stages, deleted with the object.
struct LinkedProgram {
    // Zero after a failed compile or link, so tests check id before using the program.
    GLuint id = 0;
    std::string error;  // compile or link log when id is 0

    // Needs a current context from Gles. Both stages are compiled and attached, and each failing
    // stage adds its log followed by its source. Linking is tried only when both stages compiled.
    // The shader objects are then deleted, which GL defers while they are attached to the program.
    LinkedProgram(const TranslatedProgram& p) {
        GLuint shaders[2] = {glCreateShader(GL_VERTEX_SHADER), glCreateShader(GL_FRAGMENT_SHADER)};
        const std::string* sources[2] = {&p.vertex_glsl, &p.fragment_glsl};
        GLuint program = glCreateProgram();
        for (int i = 0; i < 2; ++i) {
            const char* text = sources[i]->c_str();
            glShaderSource(shaders[i], 1, &text, nullptr);
            glCompileShader(shaders[i]);
            GLint ok = 0;
            glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &ok);
            // The loop does not stop at a vertex failure, so a single message can show the errors
            // of both stages.
            if (!ok) error += (i == 0 ? "vertex: " : "fragment: ") + shader_log(shaders[i]) + "\n" + *sources[i];
            glAttachShader(program, shaders[i]);
        }
        if (error.empty()) {
            glLinkProgram(program);
            GLint ok = 0;
            glGetProgramiv(program, GL_LINK_STATUS, &ok);
            // A link failure prints both sources, since an interface mismatch can involve either
            // stage.
            if (!ok) error = "link: " + program_log(program) + "\n" + p.vertex_glsl + "\n" + p.fragment_glsl;
        }
        // Deleting the shader objects here is allowed because they are attached; GL frees them
        // together with the program.
        for (GLuint s : shaders) glDeleteShader(s);
        if (error.empty())
            id = program;
        else
            glDeleteProgram(program);
    }
    // GL ignores glDeleteProgram(0), so a failed object is destroyed without effect.
    ~LinkedProgram() { glDeleteProgram(id); }
    // Not copyable, so one program name is never deleted twice.
    LinkedProgram(const LinkedProgram&) = delete;
    LinkedProgram& operator=(const LinkedProgram&) = delete;
};

// Name of an active program resource. GL_NAME_LENGTH includes the NUL, and the buffer handling is
// the same as in shader_log.
std::string resource_name(GLuint program, GLenum interface, GLuint index) {
    GLint length = 0;
    const GLenum prop = GL_NAME_LENGTH;
    glGetProgramResourceiv(program, interface, index, 1, &prop, 1, nullptr, &length);
    std::string name(static_cast<std::size_t>(std::max(length, 1)), '\0');
    glGetProgramResourceName(program, interface, index, length, nullptr, name.data());
    return name.c_str();
}

// What GL reports for every active block and sampler of the program that
// differs from the map; every sampler pair of the map must be active.
std::vector<std::string> binding_mismatches(GLuint program, const BindingMap& map) {
    // Only active blocks are checked against the map. A block that the map lists but the program
    // does not use is not reported, and the UnusedUniformBlock case relies on this. Sampler pairs
    // are checked both ways.
    std::vector<std::string> out;
    // Finds the map point whose slot forms this name: for example "qv_ubo_g0_b0" matches ((0, 0),
    // 0) and must be on binding 0. A name that matches no point is reported as unlisted, for
    // storage blocks too.
    auto expect_point = [&](const std::string& kind, const Points& points, const std::string& name, GLint binding) {
        for (const auto& [slot, point] : points)
            if (name == kind + slot_name(slot)) {
                if (binding != static_cast<GLint>(point))
                    out.push_back(name + " is on " + std::to_string(binding) + ", the map says " + std::to_string(point));
                return;
            }
        out.push_back(name + " is an active block that the map does not list");
    };

    GLint blocks = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORM_BLOCKS, &blocks);
    // For each active uniform block, GL_UNIFORM_BLOCK_BINDING reports the binding that the GLSL
    // layout(binding) qualifier gave it.
    for (GLint i = 0; i < blocks; ++i) {
        GLint binding = -1;
        glGetActiveUniformBlockiv(program, static_cast<GLuint>(i), GL_UNIFORM_BLOCK_BINDING, &binding);
        expect_point("qv_ubo", map.uniform_blocks, resource_name(program, GL_UNIFORM_BLOCK, static_cast<GLuint>(i)),
                     binding);
    }
    GLint storage = 0;
    // Storage blocks are listed through the program interface queries of GL ES 3.1, which also
    // give their GL_BUFFER_BINDING.
    glGetProgramInterfaceiv(program, GL_SHADER_STORAGE_BLOCK, GL_ACTIVE_RESOURCES, &storage);
    for (GLint i = 0; i < storage; ++i) {
        GLint binding = -1;
        const GLenum prop = GL_BUFFER_BINDING;
        glGetProgramResourceiv(program, GL_SHADER_STORAGE_BLOCK, static_cast<GLuint>(i), 1, &prop, 1, nullptr,
                               &binding);
        expect_point("qv_ssbo", map.storage_blocks,
                     resource_name(program, GL_SHADER_STORAGE_BLOCK, static_cast<GLuint>(i)), binding);
    }

    // Maps each active sampler uniform to its unit. Entries are erased as the map's pairs match
    // them, so whatever is left at the end is unlisted.
    std::map<std::string, GLint> units;  // active sampler uniforms
    GLint uniforms = 0;
    glGetProgramiv(program, GL_ACTIVE_UNIFORMS, &uniforms);
    for (GLint i = 0; i < uniforms; ++i) {
        char name[256] = {};
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
        // Only these four sampler types count. Other uniforms, such as an int base-instance
        // uniform, are skipped.
        const bool is_sampler = type == GL_SAMPLER_2D || type == GL_SAMPLER_2D_ARRAY ||
                                type == GL_SAMPLER_2D_SHADOW || type == GL_SAMPLER_2D_ARRAY_SHADOW;
        if (!is_sampler) continue;
        GLint unit = -1;
        // A sampler uniform's value is its texture unit, which the GLSL binding qualifier sets
        // when the program links.
        glGetUniformiv(program, glGetUniformLocation(program, name), &unit);
        units[name] = unit;
    }
    // Every pair in the map must appear among the active samplers, so a pair that the compiler
    // dropped as unused is reported.
    for (const CombinedSampler& c : map.samplers) {
        auto it = units.find(sampler_name(c));
        if (it == units.end()) {
            out.push_back(sampler_name(c) + " is not an active sampler");
            continue;
        }
        if (it->second != static_cast<GLint>(c.unit))
            out.push_back(it->first + " is on unit " + std::to_string(it->second) + ", the map says " +
                          std::to_string(c.unit));
        units.erase(it);
    }
    for (const auto& [name, unit] : units) out.push_back(name + " is an active sampler that the map does not list");
    return out;
}

// Compiles, links and checks the bindings of a translated program.
void expect_links_as_mapped(const TranslatedProgram& p) {
    // Fails the test fast when no context could be made, showing why in the assertion message.
    ASSERT_EQ(Gles::get().error(), "");
    LinkedProgram linked(p);
    ASSERT_NE(linked.id, 0u) << linked.error;
    // Comparing with an empty vector makes gtest print every mismatch at once.
    EXPECT_EQ(binding_mismatches(linked.id, p.bindings), std::vector<std::string>{});
    // Also catches GL errors from any of the queries above.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// ---------------------------------------------------------------------------
// The renderer's and the overlay's programs with their real layouts.

struct RealExpectation {
    // The points expected for the program's uniform blocks, as (slot, binding point) pairs.
    Points uniform_blocks;
    std::vector<CombinedSampler> samplers;
};

const std::map<std::string, RealExpectation>& real_expectations() {
    // Asset texture (1, 0) with its sampler (1, 1) on unit 0. sprite, shadow_cutout, mesh and
    // overlay all share this pair.
    const CombinedSampler asset_texture{{1, 0}, BindingSlot{1, 1}, 0};
    // In mesh, the shadow maps (2, 0) and (2, 2) both pair with comparison sampler (2, 1), on
    // units 1 and 2 after the asset texture. binocular's four textures have no sampler and take
    // units 0 to 3. Each program has its one block at (0, 0) on point 0.
    static const std::map<std::string, RealExpectation> table = {
        {"sprite", {{{{0, 0}, 0}}, {asset_texture}}},
        {"shadow", {{{{0, 0}, 0}}, {}}},
        {"shadow_cutout", {{{{0, 0}, 0}}, {asset_texture}}},
        {"mesh",
         {{{{0, 0}, 0}},
          {asset_texture, {{2, 0}, BindingSlot{2, 1}, 1}, {{2, 2}, BindingSlot{2, 1}, 2}}}},
        {"billboard", {{{{0, 0}, 0}}, {}}},
        {"fire", {{{{0, 0}, 0}}, {}}},
        {"binocular",
         {{{{0, 0}, 0}},
          {{{0, 1}, std::nullopt, 0}, {{0, 2}, std::nullopt, 1}, {{0, 3}, std::nullopt, 2}, {{0, 4}, std::nullopt, 3}}}},
        {"overlay", {{{{0, 0}, 0}}, {asset_texture}}},
    };
    return table;
}

// Reads the program's WGSL, compiles it into the caller's words, and translates both stages from
// that one module. An unreadable file adds a failure but carries on, and the empty compile then
// fails too.
TranslateResult translate_real(const Program& p, const TranslateOptions& options, std::vector<std::uint32_t>& words) {
    const std::string source = shader_source(p.shader);
    EXPECT_FALSE(source.empty()) << p.shader;
    words = spirv_of(source);
    std::optional<StageSource> fragment;
    // A program without a fragment entry (shadow) is translated with no fragment stage.
    if (p.fragment_entry) fragment = StageSource{words, *p.fragment_entry};
    return translate_program({words, p.vertex_entry}, fragment, p.layout, options);
}

class RealProgram : public testing::TestWithParam<Program> {};

// Default options. No program here uses instance_index or storage buffers, so neither a
// base-instance uniform nor storage points are expected.
TEST_P(RealProgram, MapFollowsThePipelineLayout) {
    const Program& p = GetParam();
    std::vector<std::uint32_t> words;
    const TranslateResult r = translate_real(p, {}, words);
    ASSERT_TRUE(r.program) << r.error;
    const RealExpectation& expected = real_expectations().at(p.name);
    EXPECT_EQ(r.program->bindings.uniform_blocks, expected.uniform_blocks);
    EXPECT_EQ(r.program->bindings.storage_blocks, Points{});
    EXPECT_EQ(r.program->bindings.samplers, expected.samplers);
    EXPECT_EQ(r.program->base_instance_uniform, std::nullopt);
    // rfind(prefix, 0) == 0 is a starts-with check, so the defaults must target GLSL ES 3.20. This
    // holds for shadow as well, which has no fragment entry and still gets fragment text.
    EXPECT_EQ(r.program->vertex_glsl.rfind("#version 320 es\n", 0), 0u) << r.program->vertex_glsl;
    EXPECT_EQ(r.program->fragment_glsl.rfind("#version 320 es\n", 0), 0u) << r.program->fragment_glsl;
}

// Each test is named after the pipeline it covers, such as "sprite".
INSTANTIATE_TEST_SUITE_P(gles, RealProgram, testing::ValuesIn(programs()),
                         [](const testing::TestParamInfo<Program>& info) { return info.param.name; });

struct LinkCase {
    Program program;
    TranslateOptions options;
};

// Parameters show as their names in test listings.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.program.name; }

// Each program appears twice, once at ES 3.2 with clip control and once at ES 3.1 without it, so
// eight programs give sixteen link cases.
std::vector<LinkCase> link_cases() {
    std::vector<LinkCase> out;
    for (const Program& p : programs()) {
        out.push_back({p, {.glsl_version = 320, .clip_control = true}});
        out.push_back({p, {.glsl_version = 310, .clip_control = false}});
    }
    return out;
}

class RealProgramLink : public testing::TestWithParam<LinkCase> {};

TEST_P(RealProgramLink, CompilesLinksAndBindsAsMapped) {
    std::vector<std::uint32_t> words;
    const TranslateResult r = translate_real(GetParam().program, GetParam().options, words);
    ASSERT_TRUE(r.program) << r.error;
    expect_links_as_mapped(*r.program);
}

// Names such as "mesh_es320" and "mesh_es310_without_clip_control".
INSTANTIATE_TEST_SUITE_P(gles, RealProgramLink, testing::ValuesIn(link_cases()),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             const TranslateOptions& o = info.param.options;
                             return info.param.program.name + "_es" + std::to_string(o.glsl_version) +
                                    (o.clip_control ? "" : "_without_clip_control");
                         });

// ---------------------------------------------------------------------------
// Small programs for each rule of the map.

struct RuleCase {
    // Defaults: the entries are named vs and fs, and empty expectations mean no blocks, no
    // samplers and no base-instance uniform.
    std::string name{};
    std::string wgsl{};
    std::string vertex_entry = "vs";
    std::optional<std::string> fragment_entry = "fs";
    std::vector<LayoutEntry> layout{};
    Points uniform_blocks{};
    Points storage_blocks{};
    std::vector<CombinedSampler> samplers{};
    std::optional<std::string> base_instance_uniform{};
    // When set, it is assembled and used as the fragment stage in place of the WGSL module.
    std::string fragment_spirv_asm{};  // the fragment stage from another module, in SPIR-V assembly
};

// Vertex stage for cases that only test the fragment stage. Bit 0 of the index gives x and bit 1
// gives y, so indices 0 to 3 give (0,0), (1,0), (0,1) and (1,1).
const char* kFullScreenVertex = R"(
@vertex fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(f32(i & 1u), f32(i >> 1u), 0.0, 1.0);
}
)";

// In UnusedUniformBlockKeepsThePointsOfTheOthers, the unsorted layout still yields points in slot
// order and counts the unused (0, 0): it gets point 0, first gets 1 and second gets 2, while the
// unused tex(0, 2) gets no unit.
std::vector<RuleCase> rule_cases() {
    // In StorageBlocksCountAmongStorageEntries, points are counted separately per kind: ubo (0, 1)
    // is uniform point 0, and ssbo (0, 0) and (0, 2) are storage points 0 and 1, although the
    // fragment stage reads only binding 2 (a BufferBlock) and binding 1.
    return {
        {.name = "TextureWithTwoSamplersTakesTwoUnits",
         // Through a helper function, used with the higher sampler first:
         // units follow the slots, not the order of use.
         .wgsl = R"(
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s_linear: sampler;
@group(0) @binding(2) var s_nearest: sampler;
fn tap(tx: texture_2d<f32>, sm: sampler, uv: vec2<f32>) -> vec4<f32> { return textureSample(tx, sm, uv); }
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  return tap(t, s_nearest, p.xy) + tap(t, s_linear, p.xy);
}
)" + std::string(kFullScreenVertex),
         .layout = {tex(0, 0), smp(0, 1), smp(0, 2)},
         .samplers = {{{0, 0}, BindingSlot{0, 1}, 0}, {{0, 0}, BindingSlot{0, 2}, 1}}},
        {.name = "TextureLoadGetsAUnitWithoutSampler",
         .wgsl = R"(
@group(1) @binding(0) var a: texture_2d<f32>;
@group(1) @binding(1) var s: sampler;
@group(1) @binding(2) var b: texture_2d<f32>;
@fragment fn fs(@builtin(position) p: vec4<f32>) -> @location(0) vec4<f32> {
  return textureLoad(a, vec2<i32>(p.xy), 0) + textureSample(b, s, p.xy) + textureSample(a, s, p.xy);
}
)" + std::string(kFullScreenVertex),
         .layout = {tex(1, 0), smp(1, 1), tex(1, 2)},
         .samplers = {{{1, 0}, BindingSlot{1, 1}, 0}, {{1, 0}, std::nullopt, 1}, {{1, 2}, BindingSlot{1, 1}, 2}}},
        {.name = "UnusedUniformBlockKeepsThePointsOfTheOthers",
         // The layout comes unsorted; the block at (0, 0) is used by neither stage.
         .wgsl = R"(
struct A { v: vec4<f32> }
struct B { v: vec4<f32> }
struct C { v: vec4<f32> }
@group(0) @binding(0) var<uniform> unused: A;
@group(0) @binding(1) var<uniform> first: B;
@group(1) @binding(0) var<uniform> second: C;
@vertex fn vs() -> @builtin(position) vec4<f32> { return first.v; }
@fragment fn fs() -> @location(0) vec4<f32> { return second.v; }
)",
         .layout = {ubo(1, 0), tex(0, 2), ubo(0, 1), ubo(0, 0)},
         .uniform_blocks = {{{0, 0}, 0}, {{0, 1}, 1}, {{1, 0}, 2}}},
        {.name = "OneStructureTypeAtTwoSlots",
         // Both stages must agree on which block is which, although the
         // vertex stage has both and the fragment stage only the second.
         .wgsl = R"(
struct Camera { m: mat4x4<f32> }
@group(0) @binding(0) var<uniform> a: Camera;
@group(1) @binding(0) var<uniform> b: Camera;
@vertex fn vs(@location(0) p: vec4<f32>) -> @builtin(position) vec4<f32> { return a.m * b.m * p; }
@fragment fn fs() -> @location(0) vec4<f32> { return b.m[0]; }
)",
         .layout = {ubo(0, 0), ubo(1, 0)},
         .uniform_blocks = {{{0, 0}, 0}, {{1, 0}, 1}}},
        {.name = "StagesShareTheUnits",
         // The vertex stage samples one texture, the fragment stage that one
         // and another: one unit per pair for the whole program.
         .wgsl = R"(
@group(0) @binding(0) var color: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var height: texture_2d<f32>;
struct VsOut { @builtin(position) p: vec4<f32>, @location(0) uv: vec2<f32> }
@vertex fn vs(@location(0) p: vec2<f32>) -> VsOut {
  var o: VsOut;
  o.p = vec4<f32>(p, textureSampleLevel(height, s, p, 0.0).x, 1.0);
  o.uv = p;
  return o;
}
@fragment fn fs(in: VsOut) -> @location(0) vec4<f32> {
  return textureSample(color, s, in.uv) * textureSample(height, s, in.uv).x;
}
)",
         .layout = {tex(0, 0), smp(0, 1), tex(0, 2)},
         .samplers = {{{0, 0}, BindingSlot{0, 1}, 0}, {{0, 2}, BindingSlot{0, 1}, 1}}},
        {.name = "InstanceIndexAsksForTheFirstInstance",
         .wgsl = R"(
@vertex fn vs(@builtin(instance_index) i: u32, @location(0) p: vec2<f32>) -> @builtin(position) vec4<f32> {
  return vec4<f32>(p.x + f32(i), p.y, 0.0, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0); }
)",
         .base_instance_uniform = "SPIRV_Cross_BaseInstance"},
        {.name = "StorageBlocksCountAmongStorageEntries",
         // Our WGSL has no storage buffers yet: the fragment stage is
         // assembled, and so comes from a second module.
         .wgsl = kFullScreenVertex,
         .layout = {ssbo(0, 0), ubo(0, 1), ssbo(0, 2)},
         .uniform_blocks = {{{0, 1}, 0}},
         .storage_blocks = {{{0, 0}, 0}, {{0, 2}, 1}},
         .fragment_spirv_asm = R"(
OpCapability Shader
OpMemoryModel Logical GLSL450
OpEntryPoint Fragment %main "fs" %out
OpExecutionMode %main OriginUpperLeft
OpDecorate %out Location 0
OpDecorate %Data BufferBlock
OpMemberDecorate %Data 0 Offset 0
OpDecorate %data DescriptorSet 0
OpDecorate %data Binding 2
OpDecorate %Tint Block
OpMemberDecorate %Tint 0 Offset 0
OpDecorate %tint DescriptorSet 0
OpDecorate %tint Binding 1
%void = OpTypeVoid
%fn = OpTypeFunction %void
%float = OpTypeFloat 32
%v4 = OpTypeVector %float 4
%int = OpTypeInt 32 1
%zero = OpConstant %int 0
%Data = OpTypeStruct %v4
%Tint = OpTypeStruct %v4
%p_data = OpTypePointer Uniform %Data
%p_tint = OpTypePointer Uniform %Tint
%p_v4 = OpTypePointer Uniform %v4
%p_out = OpTypePointer Output %v4
%data = OpVariable %p_data Uniform
%tint = OpVariable %p_tint Uniform
%out = OpVariable %p_out Output
%main = OpFunction %void None %fn
%entry = OpLabel
%a = OpAccessChain %p_v4 %data %zero
%av = OpLoad %v4 %a
%b = OpAccessChain %p_v4 %tint %zero
%bv = OpLoad %v4 %b
%sum = OpFAdd %v4 %av %bv
OpStore %out %sum
OpReturn
OpFunctionEnd
)"},
    };
}

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class MapRule : public testing::TestWithParam<RuleCase> {};

// The vertex stage always comes from the WGSL module. The fragment stage comes from the assembled
// module when there is one, otherwise from the same words. The case then checks the map and links
// with default options.
TEST_P(MapRule, MapsAndLinksAsTheRuleSays) {
    const RuleCase& c = GetParam();
    const std::vector<std::uint32_t> words = spirv_of(c.wgsl);
    std::vector<std::uint32_t> fragment_words;
    // If assembly fails, fragment_words stays empty and the stage falls back to the WGSL module.
    // That module has no "fs" entry, so the translation then fails as well.
    if (!c.fragment_spirv_asm.empty()) fragment_words = assemble(c.fragment_spirv_asm);
    std::optional<StageSource> fragment;
    if (c.fragment_entry)
        fragment = StageSource{fragment_words.empty() ? std::span<const std::uint32_t>(words) : fragment_words,
                               *c.fragment_entry};
    const TranslateResult r = translate_program({words, c.vertex_entry}, fragment, c.layout);
    ASSERT_TRUE(r.program) << r.error;
    EXPECT_EQ(r.program->bindings.uniform_blocks, c.uniform_blocks);
    EXPECT_EQ(r.program->bindings.storage_blocks, c.storage_blocks);
    EXPECT_EQ(r.program->bindings.samplers, c.samplers);
    EXPECT_EQ(r.program->base_instance_uniform, c.base_instance_uniform);
    expect_links_as_mapped(*r.program);
}

INSTANTIATE_TEST_SUITE_P(gles, MapRule, testing::ValuesIn(rule_cases()),
                         [](const testing::TestParamInfo<RuleCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// What the translation refuses, and how it says so.

struct ErrorCase {
    std::string name{};
    std::vector<LayoutEntry> layout{};
    // Compared in full, or only as a prefix when the rest comes from SPIRV-Cross and is not fixed
    // here.
    std::string expected{};  // the whole text, or its start when `prefix`
    std::string vertex_entry = "vs_main";
    std::optional<std::string> fragment_entry = "fs_main";
    TranslateOptions options = {};
    // Replaces the module's words with four words that are not a readable module.
    bool not_spirv = false;
    bool prefix = false;
};

// The case names are also the test names. Each case changes one thing from the good layout or the
// defaults, so each expected message names only that stage and slot.
std::vector<ErrorCase> error_cases() {
    // All on the sprite program: ubo(0, 0), then tex(1, 0) + smp(1, 1) in the fragment stage.
    const std::vector<LayoutEntry> good = {ubo(0, 0), tex(1, 0), smp(1, 1)};
    return {
        {.name = "TextureMissingFromTheLayout",
         .layout = {ubo(0, 0)},
         .expected = "fragment shader: the texture at group 1, binding 0 is not in the pipeline layout"},
        {.name = "UniformBufferMissingFromTheLayout",
         .layout = {tex(1, 0), smp(1, 1)},
         .expected = "vertex shader: the uniform buffer at group 0, binding 0 is not in the pipeline layout"},
        {.name = "SamplerWhereTheLayoutHasATexture",
         .layout = {ubo(0, 0), tex(1, 0), tex(1, 1)},
         .expected = "fragment shader: the sampler at group 1, binding 1 is a texture in the pipeline layout"},
        {.name = "UniformBufferWhereTheLayoutHasAStorageBuffer",
         .layout = {ssbo(0, 0), tex(1, 0), smp(1, 1)},
         .expected = "vertex shader: the uniform buffer at group 0, binding 0 is a storage buffer in the pipeline layout"},
        {.name = "SlotTwiceInTheLayout",
         .layout = {ubo(0, 0), tex(1, 0), smp(1, 1), smp(1, 0)},
         .expected = "the pipeline layout has group 1, binding 0 twice"},
        {.name = "UnknownVertexEntryPoint",
         .layout = good,
         .expected = "vertex shader: the module has no vertex entry point named \"vs_nope\"",
         .vertex_entry = "vs_nope"},
        {.name = "FragmentEntryPointOfTheWrongStage",
         .layout = good,
         .expected = "fragment shader: the module has no fragment entry point named \"vs_main\"",
         .fragment_entry = "vs_main"},
        {.name = "VersionThatIsNoTarget",
         .layout = good,
         .expected = "GLSL ES 300 is not a target (310 or 320)",
         .options = {.glsl_version = 300}},
        {.name = "WordsThatAreNotSpirv",
         .layout = good,
         .expected = "vertex shader \"vs_main\": SPIRV-Cross could not read the SPIR-V: ",
         .not_spirv = true,
         .prefix = true},
    };
}

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class TranslateError : public testing::TestWithParam<ErrorCase> {};

// All cases translate the sprite module; nothing is linked, since each case must fail before
// producing GLSL.
TEST_P(TranslateError, NamesTheStageAndTheSlot) {
    const ErrorCase& c = GetParam();
    std::vector<std::uint32_t> words = spirv_of(shader_source("sprite.wgsl"));
    // The words start with the SPIR-V magic number and a version word but are shorter than the
    // five-word SPIR-V header, so SPIRV-Cross cannot parse them.
    if (c.not_spirv) words = {0x07230203u, 0x10000u, 1, 2};
    std::optional<StageSource> fragment;
    if (c.fragment_entry) fragment = StageSource{words, *c.fragment_entry};
    const TranslateResult r = translate_program({words, c.vertex_entry}, fragment, c.layout, c.options);
    EXPECT_FALSE(r.program);
    if (c.prefix)
        EXPECT_EQ(r.error.substr(0, c.expected.size()), c.expected) << r.error;
    else
        EXPECT_EQ(r.error, c.expected);
}

INSTANTIATE_TEST_SUITE_P(gles, TranslateError, testing::ValuesIn(error_cases()),
                         [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Positions land where WebGPU puts them, with EXT_clip_control (upper left,
// zero to one) and without it (GL's own conventions, fixed up by the
// translation); the first instance comes through the uniform.

class ClipSpace : public testing::TestWithParam<bool> {};

// The quad is drawn with one GL instance, and the uniform set to 1 makes instance_index 1, so x =
// c.x - 1 + 1 spans 0 to 1. In the 2 by 2 target only the top-right pixel is covered. Without the
// uniform the quad would land at x from -1 to 0.
TEST_P(ClipSpace, QuadLandsWhereWebGpuPutsIt) {
    const bool clip_control = GetParam();
    ASSERT_EQ(Gles::get().error(), "");
    // Instance 1 covers the top-right quarter of clip space (x and y in
    // 0..1, y up) at depth 0.25.
    const std::vector<std::uint32_t> words = spirv_of(R"(
const CORNERS = array<vec2<f32>, 6>(
  vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 0.0), vec2(1.0, 1.0), vec2(0.0, 1.0));
@vertex fn vs(@builtin(vertex_index) v: u32, @builtin(instance_index) i: u32) -> @builtin(position) vec4<f32> {
  let c = CORNERS[v];
  return vec4<f32>(c.x - 1.0 + f32(i), c.y, 0.25, 1.0);
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4<f32>(1.0, 0.0, 0.0, 1.0); }
)");
    // An empty layout, because neither stage uses a resource.
    const TranslateResult r =
        translate_program({words, "vs"}, StageSource{words, "fs"}, {}, {.glsl_version = 320, .clip_control = clip_control});
    ASSERT_TRUE(r.program) << r.error;
    // The vertex stage reads instance_index, so the translation must name a uniform that carries
    // the first instance.
    ASSERT_TRUE(r.program->base_instance_uniform);
    LinkedProgram program(*r.program);
    ASSERT_NE(program.id, 0u) << program.error;

    // A 2 by 2 RGBA8 colour texture with a 32-bit float depth buffer, so each clip-space quarter
    // is exactly one pixel.
    GLuint color = 0, depth = 0, fbo = 0, vao = 0;
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, color);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 2, 2);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, 2, 2);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));

    // Looked up on every run but only used with clip control, where the test first checks that the
    // extension is present.
    auto clip_control_ext =
        reinterpret_cast<PFNGLCLIPCONTROLEXTPROC>(eglGetProcAddress("glClipControlEXT"));
    if (clip_control) {
        ASSERT_TRUE(Gles::get().has_extension("GL_EXT_clip_control"));
        ASSERT_NE(clip_control_ext, nullptr);
        // Upper-left origin and zero-to-one depth match WebGPU's conventions, so the translated
        // positions need no fix-up.
        clip_control_ext(GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    }
    glViewport(0, 0, 2, 2);
    glClearColor(0, 0, 0, 0);
    // With GL's own depth range, a z of 0.25 would land at 0.625 and fail GL_LESS against 0.5. The
    // quad passes only if the translation remaps z to 0.25.
    glClearDepthf(0.5f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    // Drawn only where the depth lands below the cleared 0.5: 0.25 when
    // both conventions are right.
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glUseProgram(program.id);
    // The uniform is set to 1 while the draw has one instance, so it alone supplies the first
    // instance.
    glUniform1i(glGetUniformLocation(program.id, r.program->base_instance_uniform->c_str()), 1);
    glDrawArraysInstanced(GL_TRIANGLES, 0, 6, 1);

    std::uint8_t pixels[2 * 2 * 4] = {};
    glReadPixels(0, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // Restores GL's default clip control. The context is shared by every test in the process, and
    // later tests would otherwise run with an upper-left origin.
    if (clip_control) clip_control_ext(GL_LOWER_LEFT_EXT, GL_NEGATIVE_ONE_TO_ONE_EXT);
    glDeleteVertexArrays(1, &vao);
    glDeleteFramebuffers(1, &fbo);
    glDeleteRenderbuffers(1, &depth);
    glDeleteTextures(1, &color);

    // Row 0 in memory is the top row in WebGPU's convention, as texture
    // uploads and read-backs see it.
    std::vector<int> red(4);
    // Reads the red byte of each pixel. Pixels 0 and 1 are memory row 0, which is window row 0.
    for (int i = 0; i < 4; ++i) red[i] = pixels[i * 4];
    // Only the second pixel of row 0 may be red. Without clip control this means the translation
    // flipped y so that WebGPU's top row lands in GL's bottom row, which is row 0 in memory.
    EXPECT_EQ(red, (std::vector<int>{0, 255, 0, 0})) << "row 0: " << red[0] << " " << red[1] << ", row 1: " << red[2]
                                                     << " " << red[3];
}

// Names the two cases WithClipControl and WithoutClipControl.
INSTANTIATE_TEST_SUITE_P(gles, ClipSpace, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithClipControl") : std::string("WithoutClipControl");
                         });

}  // namespace
