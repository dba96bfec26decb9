/*
 * Creates the OpenGL ES objects behind binding and pipeline setup: bind group layouts, bind
 * groups, pipeline layouts, shader modules, linked programs and render pipelines. A pipeline
 * layout flattens every group's entries into (group, binding, kind) slots. It numbers uniform and
 * storage buffers one after another across groups and folds all slots into a text key. program_for
 * combines that key with module ids and entry points to reuse a linked program from a weak cache,
 * or translates the stored SPIR-V into GLSL against the layout's slots. create_render_pipeline
 * then records a vertex array object and a raster state that replay applies. A creation that fails
 * returns its object without setting the valid flag.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "gles/gl.hpp"
#include "object_helpers.hpp"

namespace engine_rhi::gles {

namespace {

// Buffer layouts split only on Uniform, so every other buffer type counts as a storage buffer;
// samplers map to Sampler, and any other alternative is treated as a texture.
ResourceKind kind_of(const BindingType& t) {
    if (auto* b = std::get_if<BufferBindingLayout>(&t))
        return b->type == BufferBindingType::Uniform ? ResourceKind::UniformBuffer : ResourceKind::StorageBuffer;
    if (std::holds_alternative<SamplerBindingLayout>(t)) return ResourceKind::Sampler;
    return ResourceKind::Texture;
}

// The GL target a view of this dimension is sampled as.
GLenum sampled_target(const TextureViewImpl& v) {
    // A multisampled texture always maps to the multisample target, whatever the view dimension;
    // otherwise only D2Array views get the array target.
    if (v.texture->desc.sample_count > 1) return GL_TEXTURE_2D_MULTISAMPLE;
    return v.range.dimension == TextureViewDimension::D2Array ? GL_TEXTURE_2D_ARRAY : GL_TEXTURE_2D;
}

}  // namespace

// ---- Bind group layouts and groups ------------------------------------------

std::shared_ptr<BindGroupLayoutImpl> GlDevice::create_bind_group_layout(const std::string& layout_label,
                                                                        std::vector<BindGroupLayoutEntry> entries) {
    // No validation is done here; the entries keep the caller's order, and that position is the
    // entry index that program units and replay use later.
    auto l = std::make_shared<GlBindGroupLayout>();
    l->core = shared_from_this();
    l->label = layout_label;
    l->entries = std::move(entries);
    l->valid = true;
    return l;
}

// GL binds whole texture objects, so each view must cover every mip and layer and map to the
// texture's own target. For example, a one-layer view of a six-layer array texture has layer_count
// 1 against 6 and fails. The first failing resource returns the group with nothing bound.
// Resources without a view, such as buffers and samplers, skip the check.
std::shared_ptr<BindGroupImpl> GlDevice::create_bind_group(const std::string& group_label,
                                                           const std::shared_ptr<BindGroupLayoutImpl>& layout,
                                                           std::vector<BoundResource> resources) {
    auto g = std::make_shared<GlBindGroup>();
    g->core = shared_from_this();
    g->label = group_label;
    g->layout = layout;
    for (const BoundResource& r : resources) {
        if (!r.view) continue;
        const TextureViewImpl& v = *r.view;
        const auto& t = static_cast<const GlTexture&>(*v.texture);
        bool whole = v.range.base_mip == 0 && v.range.mip_count == t.desc.mip_level_count && v.range.base_layer == 0 &&
                     v.range.layer_count == t.desc.size.depth_or_array_layers;
        if (!whole || sampled_target(v) != t.target) {
            fail(*this, "create_bind_group", group_label,
                 "binding {}: view \"{}\" is not its whole texture in the texture's own shape, which OpenGL ES "
                 "cannot sample",
                 r.binding, v.label);
            return g;
        }
    }
    // Replay indexes bound by the layout's entry position (bound[k] against
    // uniform_points[group][k], and bound[texture_entry]), so this order is read as the layout's
    // entry order.
    g->bound = std::move(resources);
    g->valid = true;
    return g;
}

// Binding points are assigned in entry order and keep counting across groups. Example: group 0 has
// [uniform, texture, uniform] and group 1 has [storage, uniform]. This gives uniform_points
// [[0,-1,1],[-1,2]] and storage_points [[-1,-1,-1],[0,-1]]; -1 marks an entry of another kind.
std::shared_ptr<PipelineLayoutImpl> GlDevice::create_pipeline_layout(
    const std::string& layout_label, std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups) {
    auto p = std::make_shared<GlPipelineLayout>();
    p->core = shared_from_this();
    p->label = layout_label;
    std::int32_t uniform = 0, storage = 0;
    for (std::uint32_t g = 0; g < groups.size(); ++g) {
        std::vector<std::int32_t> u, s;
        for (const auto& e : groups[g]->entries) {
            ResourceKind k = kind_of(e.type);
            p->entries.push_back({{g, e.binding}, k});
            u.push_back(k == ResourceKind::UniformBuffer ? uniform++ : -1);
            s.push_back(k == ResourceKind::StorageBuffer ? storage++ : -1);
            // The key records only group, binding and kind for each entry, so two layouts with the
            // same slots share a key and can share cached programs.
            p->key += fmt::format("{}.{}.{};", g, e.binding, static_cast<int>(k));
        }
        p->uniform_points.push_back(std::move(u));
        p->storage_points.push_back(std::move(s));
    }
    // The totals across all groups are checked after the loop; on failure groups is not stored and
    // the layout stays invalid.
    if (uniform > 96 || storage > 32) {
        fail(*this, "create_pipeline_layout", layout_label, "more buffers than OpenGL ES binding points");
        return p;
    }
    p->groups = std::move(groups);
    p->valid = true;
    return p;
}

// ---- Shader modules and programs ---------------------------------------------

std::shared_ptr<ShaderModuleImpl> GlDevice::create_shader_module(const std::string& module_label,
                                                                 std::vector<std::uint32_t> spirv,
                                                                 std::vector<ShaderEntryPoint> entry_points) {
    // Translated at pipeline creation, where the binding map is known.
    auto m = std::make_shared<GlShaderModule>();
    m->core = shared_from_this();
    m->label = module_label;
    m->entry_points = std::move(entry_points);
    m->spirv = std::move(spirv);
    // Taken from a device counter, this id stands in for the SPIR-V in the program cache key, so
    // each module created gets its own key part even when two hold the same code.
    m->id = next_module_id++;
    m->valid = true;
    return m;
}

GlProgram::~GlProgram() {
    if (device) device->release(GlKind::Program, name);
}

// Returns the shader name, or 0 on failure. On failure the info log is written to *log, which must
// then be non-null, and the shader is deleted. max(n, 1) keeps the buffer non-empty when the
// driver reports a zero log length; c_str stops the copy at the first NUL.
GLuint GlDevice::compile(GLenum stage, const std::string& source, std::string* log) {
    GLuint s = gl.CreateShader(stage);
    const char* text = source.c_str();
    gl.ShaderSource(s, 1, &text, nullptr);
    gl.CompileShader(s);
    GLint ok = GL_FALSE;
    gl.GetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        GLint n = 0;
        gl.GetShaderiv(s, GL_INFO_LOG_LENGTH, &n);
        std::string info(static_cast<std::size_t>(std::max(n, 1)), '\0');
        gl.GetShaderInfoLog(s, n, nullptr, info.data());
        *log = info.c_str();
        gl.DeleteShader(s);
        return 0;
    }
    return s;
}

// Looks up the cache first. Entries are weak, so a program lives only while some pipeline holds
// it, and an expired entry falls through to be rebuilt and overwritten. Otherwise it translates
// SPIR-V to GLSL, compiles both stages, links, and maps each sampler unit back to bind group
// entries.
std::shared_ptr<GlProgram> GlDevice::program_for(const RenderPipelineDescriptor& desc, const GlPipelineLayout& layout,
                                                 std::string* error) {
    const auto& vs = static_cast<const GlShaderModule&>(*desc.vertex.module.impl());
    const GlShaderModule* fs =
        desc.fragment ? &static_cast<const GlShaderModule&>(*desc.fragment->module.impl()) : nullptr;
    // Without a fragment stage the key uses id 0 and an empty entry point for it.
    std::string key = fmt::format("{}:{}|{}:{}|{}", vs.id, desc.vertex.entry_point, fs ? fs->id : 0,
                                  fs ? desc.fragment->entry_point : "", layout.key);
    if (auto it = programs.find(key); it != programs.end()) {
        if (auto p = it->second.lock()) return p;
    }
    TranslateOptions options;
    // Example: a 3.1 context gets GLSL 310, and 3.2 or any 4.x context gets 320.
    options.glsl_version = caps.minor >= 2 || caps.major > 3 ? 320 : 310;
    options.clip_control = caps.clip_control;
    std::optional<StageSource> fragment;
    if (fs) fragment = StageSource{fs->spirv, desc.fragment->entry_point};
    TranslateResult t = translate_program({vs.spirv, desc.vertex.entry_point}, fragment, layout.entries, options);
    if (!t.program) {
        *error = t.error;
        return nullptr;
    }
    std::string log;
    GLuint v = compile(GL_VERTEX_SHADER, t.program->vertex_glsl, &log);
    if (!v) {
        *error = "the vertex shader does not compile: " + log;
        return nullptr;
    }
    GLuint f = compile(GL_FRAGMENT_SHADER, t.program->fragment_glsl, &log);
    if (!f) {
        // The vertex shader is deleted here so that a failed fragment compile leaves no shader
        // object behind.
        gl.DeleteShader(v);
        *error = "the fragment shader does not compile: " + log;
        return nullptr;
    }
    auto p = std::make_shared<GlProgram>();
    p->device = this;
    p->name = gl.CreateProgram();
    objects_created++;
    gl.AttachShader(p->name, v);
    gl.AttachShader(p->name, f);
    gl.LinkProgram(p->name);
    // Deleting the shaders right after linking is allowed because GL only flags attached shaders
    // and frees them when the program lets go.
    gl.DeleteShader(v);
    gl.DeleteShader(f);
    GLint ok = GL_FALSE;
    gl.GetProgramiv(p->name, GL_LINK_STATUS, &ok);
    // Returning nullptr drops p, and its destructor hands the program name back to the device.
    if (!ok) {
        GLint n = 0;
        gl.GetProgramiv(p->name, GL_INFO_LOG_LENGTH, &n);
        std::string info(static_cast<std::size_t>(std::max(n, 1)), '\0');
        gl.GetProgramInfoLog(p->name, n, nullptr, info.data());
        *error = std::string("the program does not link: ") + info.c_str();
        return nullptr;
    }
    // Units name their texture and sampler by the group's entry index, which
    // is where the bound group keeps them.
    auto entry_index = [&](const BindingSlot& slot) -> std::uint32_t {
        // Returns the position of the slot's binding in its group layout, or 0 when the binding is
        // not there.
        const auto& entries = layout.groups[slot.group]->entries;
        for (std::uint32_t i = 0; i < entries.size(); ++i)
            if (entries[i].binding == slot.binding) return i;
        return 0;
    };
    // Each unit keeps its texture as (group, entry index) and an optional sampler pair, which
    // prepare uses to pick resources from the bound groups at draw time.
    for (const auto& cs : t.program->bindings.samplers) {
        GlProgram::Unit u;
        u.unit = cs.unit;
        u.texture_group = cs.texture.group;
        u.texture_entry = entry_index(cs.texture);
        if (cs.sampler) u.sampler = std::make_pair(cs.sampler->group, entry_index(*cs.sampler));
        p->units.push_back(u);
    }
    // Looked up only when the translated program declares a base-instance uniform; prepare sets it
    // only when the location is non-negative.
    if (t.program->base_instance_uniform)
        p->base_instance_location = gl.GetUniformLocation(p->name, t.program->base_instance_uniform->c_str());
    label_object(GL_PROGRAM, p->name, desc.label);
    programs[key] = p;
    return p;
}

// ---- Render pipelines -----------------------------------------------------------------

GlPipeline::~GlPipeline() {
    if (vao) gl_core(core).release(GlKind::VertexArray, vao);
}

// The context must be current before any GL call; if that fails the pipeline is returned invalid
// without a program or vertex array.
std::shared_ptr<RenderPipelineImpl> GlDevice::create_render_pipeline(const RenderPipelineDescriptor& desc) {
    auto p = std::make_shared<GlPipeline>();
    p->core = shared_from_this();
    p->label = desc.label;
    const char* call = "create_render_pipeline";
    if (!make_current(call)) return p;
    const auto& layout = static_cast<const GlPipelineLayout&>(*desc.layout.impl());
    std::string error;
    p->program = program_for(desc, layout, &error);
    if (!p->program) {
        fail(*this, call, desc.label, "{}", error);
        check_errors(call);
        return p;
    }

    // The vertex array stores only attribute formats and buffer-slot links; the buffers themselves
    // are attached at draw time through BindVertexBuffer in prepare.
    gl.GenVertexArrays(1, &p->vao);
    objects_created++;
    state.bind_vertex_array(p->vao);
    for (std::uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
        const auto& vb = desc.vertex.buffers[slot];
        // The count of strides sets how many slots prepare walks when it binds vertex buffers.
        p->strides.push_back(static_cast<std::uint32_t>(vb.array_stride));
        for (const auto& a : vb.attributes) {
            GlVertexFormat f = gl_vertex_format(a.format);
            gl.EnableVertexAttribArray(a.shader_location);
            if (f.integer)
                gl.VertexAttribIFormat(a.shader_location, f.size, f.type, static_cast<GLuint>(a.offset));
            else
                gl.VertexAttribFormat(a.shader_location, f.size, f.type, f.normalized ? GL_TRUE : GL_FALSE,
                                      static_cast<GLuint>(a.offset));
            gl.VertexAttribBinding(a.shader_location, slot);
        }
        // Divisor 1 advances the slot once per instance; 0 advances it once per vertex.
        gl.VertexBindingDivisor(slot, vb.step_mode == VertexStepMode::Instance ? 1 : 0);
    }

    p->topology = gl_topology(desc.primitive.topology);
    GlRasterState& r = p->raster;
    r.cull = desc.primitive.cull_mode != CullMode::None;
    r.cull_face = desc.primitive.cull_mode == CullMode::Front ? GL_FRONT : GL_BACK;
    // The upper-left origin keeps the winding as NDC sees it; without clip
    // control the vertex stage flips y, which turns the winding over.
    bool ccw = (desc.primitive.front_face == FrontFace::Ccw) == caps.clip_control;
    // Example: Ccw front face without clip control gives (true == false), which is false, so
    // GL_CW; Cw with clip control gives (false == true), also GL_CW.
    r.front_face = ccw ? GL_CCW : GL_CW;
    r.depth_clamp = desc.primitive.unclipped_depth;
    bool strip = desc.primitive.topology == PrimitiveTopology::LineStrip ||
                 desc.primitive.topology == PrimitiveTopology::TriangleStrip;
    // Restart is enabled only for strip topologies that declare a strip index format; list
    // topologies never get it.
    r.primitive_restart = strip && desc.primitive.strip_index_format.has_value();
    if (desc.depth_stencil) {
        const auto& d = *desc.depth_stencil;
        r.depth_test = true;
        r.depth_func = gl_compare(d.depth_compare);
        r.depth_write = d.depth_write_enabled;
        // Offset is enabled when either bias term is non-zero; the clamp is carried either way.
        r.polygon_offset = d.bias.constant != 0 || d.bias.slope_scale != 0.0f;
        r.offset_factor = d.bias.slope_scale;
        r.offset_units = static_cast<float>(d.bias.constant);
        r.offset_clamp = d.bias.clamp;
    }
    r.alpha_to_coverage = desc.multisample.alpha_to_coverage_enabled;
    r.sample_mask = desc.multisample.mask;
    if (desc.fragment) {
        r.target_count = static_cast<std::uint32_t>(desc.fragment->targets.size());
        for (std::size_t i = 0; i < desc.fragment->targets.size(); ++i) {
            const auto& t = desc.fragment->targets[i];
            GlTargetState& ts = r.targets[i];
            // A hole in the target list gets every channel masked off, so draws never write to
            // that attachment.
            if (!t) {
                ts.mask = {false, false, false, false};
                continue;
            }
            ColorWrites m = t->write_mask;
            ts.mask = {any(m & ColorWrites::Red), any(m & ColorWrites::Green), any(m & ColorWrites::Blue),
                       any(m & ColorWrites::Alpha)};
            if (t->blend) {
                ts.blend = true;
                ts.src_rgb = gl_blend_factor(t->blend->color.src_factor);
                ts.dst_rgb = gl_blend_factor(t->blend->color.dst_factor);
                ts.op_rgb = gl_blend_op(t->blend->color.operation);
                ts.src_alpha = gl_blend_factor(t->blend->alpha.src_factor);
                ts.dst_alpha = gl_blend_factor(t->blend->alpha.dst_factor);
                ts.op_alpha = gl_blend_op(t->blend->alpha.operation);
            }
        }
    }
    // Reports any GL error raised while the vertex array was built before the pipeline is marked
    // valid.
    check_errors(call);
    p->valid = true;
    return p;
}

}  // namespace engine_rhi::gles
