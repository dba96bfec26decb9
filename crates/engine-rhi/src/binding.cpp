/*
 * Implements Device's creation of bind group layouts, bind groups, pipeline layouts, shader
 * modules and render pipelines. Each call first finds the device core and checks the descriptor
 * against the core's limits and capabilities without holding the lock. On the first broken rule it
 * reports through fail() and returns an invalid object carrying the label. Only after all checks
 * pass does it take core.mutex and let the core build the real object. The results feed later
 * calls: layouts are checked by bind groups and pipeline layouts, and shader entry points by
 * pipelines.
 */
#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "engine_rhi/wgsl/compiler.hpp"
#include "object_helpers.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(BindGroupLayout)
QV_OBJECT_BASICS(BindGroup)
QV_OBJECT_BASICS(PipelineLayout)
QV_OBJECT_BASICS(ShaderModule)
QV_OBJECT_BASICS(RenderPipeline)

namespace {

// Compares two binding types field by field for the variant alternative they share; different
// alternatives never match. Once a is known to be a buffer or sampler layout, the equal index
// guarantees that b is too, so the unchecked access on b cannot fail.
bool same_type(const BindingType& a, const BindingType& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<BufferBindingLayout>(&a)) {
        auto* y = std::get_if<BufferBindingLayout>(&b);
        return x->type == y->type && x->has_dynamic_offset == y->has_dynamic_offset &&
               x->min_binding_size == y->min_binding_size;
    }
    if (auto* x = std::get_if<SamplerBindingLayout>(&a)) return x->type == std::get<SamplerBindingLayout>(b).type;
    auto& x = std::get<TextureBindingLayout>(a);
    auto& y = std::get<TextureBindingLayout>(b);
    return x.sample_type == y.sample_type && x.view_dimension == y.view_dimension && x.multisampled == y.multisampled;
}

// Builds the object returned when creation fails. It points at the device core and keeps the
// label, but it is not made through the core's create call.
template <class Impl>
std::shared_ptr<Impl> invalid_object(DeviceCore& core, const std::string& label) {
    auto o = std::make_shared<Impl>();
    o->core = core.shared_from_this();
    o->label = label;
    return o;
}

}  // namespace

// Layouts match when they are the same object, or when their entries are equal position by
// position. Because create_bind_group_layout sorts entries by binding, two layouts that list the
// same entries in different orders also match.
bool detail::same_layout(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b) {
    if (&a == &b) return true;
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto& x = a.entries[i];
        const auto& y = b.entries[i];
        if (x.binding != y.binding || x.visibility != y.visibility || !same_type(x.type, y.type)) return false;
    }
    return true;
}

// ---- Bind group layouts -------------------------------------------------------

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
    // A handle that no longer reaches a device core yields an empty handle with no error report.
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_bind_group_layout";
    // Sorts a copy of the entries by binding so that duplicates sit next to each other and the
    // stored entries are in binding order. For example, bindings {2, 0, 2} sort to {0, 2, 2} and
    // fail at the third entry.
    auto entries = desc.entries;
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
    // An invalid layout still stores the sorted entries.
    auto invalid = [&] {
        auto l = invalid_object<BindGroupLayoutImpl>(core, desc.label);
        l->entries = entries;
        return BindGroupLayout(l);
    };
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (i > 0 && entries[i - 1].binding == e.binding) {
            fail(core, call, desc.label, "binding {} appears twice", e.binding);
            return invalid();
        }
        if (e.binding >= core.limits.max_bindings_per_bind_group) {
            fail(core, call, desc.label, "binding {} exceeds the limit {}", e.binding,
                 core.limits.max_bindings_per_bind_group);
            return invalid();
        }
        if (auto* t = std::get_if<TextureBindingLayout>(&e.type)) {
            // Only 2-D and 2-D array views are accepted here; cube, 1-D and 3-D views are refused
            // even though the enum names them.
            if (t->view_dimension != TextureViewDimension::D2 && t->view_dimension != TextureViewDimension::D2Array) {
                fail(core, call, desc.label, "binding {}: only 2-D and 2-D array textures are supported", e.binding);
                return invalid();
            }
            // A Float sample type means filterable, which a multisampled texture cannot be; other
            // sample types pass this check.
            if (t->multisampled && t->sample_type == TextureSampleType::Float) {
                fail(core, call, desc.label, "binding {}: multisampled textures cannot be filterable", e.binding);
                return invalid();
            }
        }
    }
    std::lock_guard lock(core.mutex);
    auto l = core.create_bind_group_layout(desc.label, std::move(entries));
    // Counted after creation, inside the lock, from the stored sorted entries: the number of
    // buffer entries with dynamic offsets, uniform and storage alike.
    for (const auto& e : l->entries)
        if (auto* b = std::get_if<BufferBindingLayout>(&e.type); b && b->has_dynamic_offset) l->dynamic_count++;
    return BindGroupLayout(l);
}

// ---- Bind groups ----------------------------------------------------------------

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_bind_group";
    auto invalid = [&] { return BindGroup(invalid_object<BindGroupImpl>(core, desc.label)); };
    // An empty layout handle is reported as an error; an invalid layout only yields an invalid
    // group, with no new report.
    if (!desc.layout) {
        fail(core, call, desc.label, "no layout given");
        return invalid();
    }
    if (!desc.layout.impl()->valid) return invalid();
    const auto& layout = desc.layout.impl();
    const auto& entries = layout->entries;
    // Together with the loop below, which refuses unknown and repeated bindings, an equal count
    // guarantees that every layout binding is given exactly once.
    if (desc.entries.size() != entries.size()) {
        fail(core, call, desc.label, "{} entries for a layout of {} bindings", desc.entries.size(), entries.size());
        return invalid();
    }

    // Indexed by the entry's position in the layout rather than in the descriptor, so the bound
    // resources and dynamic offsets end up in binding order whatever order the descriptor uses.
    std::vector<BoundResource> bound(entries.size());
    // Shared references that keep every bound buffer, sampler and view, and finally the layout,
    // alive as long as the bind group.
    std::vector<std::shared_ptr<void>> resources;
    std::vector<BindGroupImpl::Dynamic> dynamics(entries.size());
    std::vector<bool> is_dynamic(entries.size(), false);
    std::set<std::uint32_t> seen;
    const Limits& lim = core.limits;
    for (const auto& e : desc.entries) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& le) { return le.binding == e.binding; });
        if (it == entries.end() || !seen.insert(e.binding).second) {
            fail(core, call, desc.label, "binding {} is not in the layout or given twice", e.binding);
            return invalid();
        }
        std::size_t i = static_cast<std::size_t>(it - entries.begin());
        BoundResource& r = bound[i];
        r.binding = e.binding;
        // Points into the layout's entries; the layout stays alive because it is pushed into the
        // group's resources.
        r.layout = &*it;

        if (auto* bl = std::get_if<BufferBindingLayout>(&it->type)) {
            auto* res = std::get_if<BufferBinding>(&e.resource);
            if (!res || !res->buffer) {
                fail(core, call, desc.label, "binding {} needs a buffer", e.binding);
                return invalid();
            }
            if (!res->buffer.impl()->valid) return invalid();
            BufferImpl& b = *res->buffer.impl();
            bool uniform = bl->type == BufferBindingType::Uniform;
            BufferUsages need = uniform ? BufferUsages::Uniform : BufferUsages::Storage;
            std::uint64_t align = uniform ? lim.min_uniform_buffer_offset_alignment
                                          : lim.min_storage_buffer_offset_alignment;
            std::uint64_t max = uniform ? lim.max_uniform_buffer_binding_size : lim.max_storage_buffer_binding_size;
            // Without an explicit size, the binding runs to the buffer's end. A 1024-byte buffer
            // bound at offset 256 gives 768 bytes. An offset past the end gives 0, which the range
            // check below refuses.
            std::uint64_t size = res->size.value_or(res->offset <= b.size ? b.size - res->offset : 0);
            if (!any(b.usage & need)) {
                fail(core, call, desc.label, "binding {}: buffer \"{}\" lacks the usage {}", e.binding, b.label,
                     uniform ? "Uniform" : "Storage");
                return invalid();
            }
            // The offset is checked against the buffer size before size is compared with b.size −
            // offset, so that subtraction cannot wrap. With the default limits, an offset of 300
            // fails the 256 alignment and a uniform size above 65536 fails the maximum.
            if (res->offset % align != 0 || res->offset > b.size || size > b.size - res->offset || size == 0 ||
                size > max || size < bl->min_binding_size) {
                fail(core, call, desc.label, "binding {}: range {}+{} of buffer \"{}\" ({} bytes) is not allowed",
                     e.binding, res->offset, size, b.label, b.size);
                return invalid();
            }
            r.buffer = &b;
            r.offset = res->offset;
            r.size = size;
            if (bl->has_dynamic_offset) {
                // For dynamic-offset entries, records the buffer's size together with the bound
                // offset and size.
                dynamics[i] = {b.size, res->offset, size};
                is_dynamic[i] = true;
            }
            resources.push_back(res->buffer.impl());
        } else if (auto* sl = std::get_if<SamplerBindingLayout>(&it->type)) {
            auto* res = std::get_if<Sampler>(&e.resource);
            if (!res || !*res) {
                fail(core, call, desc.label, "binding {} needs a sampler", e.binding);
                return invalid();
            }
            if (!res->impl()->valid) return invalid();
            SamplerImpl& s = *res->impl();
            // A Comparison entry needs a comparison sampler, and a NonFiltering entry needs one
            // that neither compares nor filters. Any other entry accepts every non-comparison
            // sampler, filtering or not.
            bool ok = sl->type == SamplerBindingType::Comparison ? s.comparison
                      : sl->type == SamplerBindingType::NonFiltering ? (!s.comparison && !s.filtering)
                                                                      : !s.comparison;
            if (!ok) {
                fail(core, call, desc.label, "binding {}: sampler \"{}\" does not fit the layout", e.binding, s.label);
                return invalid();
            }
            r.sampler = &s;
            resources.push_back(res->impl());
        } else {
            const auto& tl = std::get<TextureBindingLayout>(it->type);
            auto* res = std::get_if<TextureView>(&e.resource);
            if (!res || !*res) {
                fail(core, call, desc.label, "binding {} needs a texture view", e.binding);
                return invalid();
            }
            if (!res->impl()->valid) return invalid();
            TextureViewImpl& v = *res->impl();
            // The usage is read from the texture the view was created from.
            const TextureImpl& t = *v.texture;
            if (!any(t.desc.usage & TextureUsages::TextureBinding)) {
                fail(core, call, desc.label, "binding {}: texture \"{}\" lacks the usage TextureBinding", e.binding,
                     t.label);
                return invalid();
            }
            // The sample type must suit the view's format: depth views take Depth or
            // UnfilterableFloat, colour views take Float or UnfilterableFloat. The view dimension
            // must also equal the layout's, and whether the texture is multisampled must match the
            // layout's flag.
            bool depth = is_depth(v.range.format);
            bool sample_ok = depth ? (tl.sample_type == TextureSampleType::Depth ||
                                      tl.sample_type == TextureSampleType::UnfilterableFloat)
                                   : (tl.sample_type == TextureSampleType::Float ||
                                      tl.sample_type == TextureSampleType::UnfilterableFloat);
            if (!sample_ok || v.range.dimension != tl.view_dimension || (t.desc.sample_count > 1) != tl.multisampled) {
                fail(core, call, desc.label, "binding {}: view \"{}\" ({}) does not fit the layout", e.binding, v.label,
                     to_string(v.range.format));
                return invalid();
            }
            r.view = &v;
            resources.push_back(res->impl());
        }
    }
    std::lock_guard lock(core.mutex);
    auto g = core.create_bind_group(desc.label, layout, std::move(bound));
    // Only dynamic-offset entries are appended, in binding order. For example, dynamic bindings 3
    // and 1 give dynamics for binding 1, then binding 3.
    for (std::size_t i = 0; i < dynamics.size(); ++i)
        if (is_dynamic[i]) g->dynamics.push_back(dynamics[i]);
    // The layout goes last, after all the bound resources.
    resources.push_back(layout);
    g->resources = std::move(resources);
    return BindGroup(g);
}

// ---- Pipeline layouts -------------------------------------------------------------

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_pipeline_layout";
    auto invalid = [&] { return PipelineLayout(invalid_object<PipelineLayoutImpl>(core, desc.label)); };
    if (desc.bind_group_layouts.size() > core.limits.max_bind_groups) {
        fail(core, call, desc.label, "{} bind groups exceed the limit {}", desc.bind_group_layouts.size(),
             core.limits.max_bind_groups);
        return invalid();
    }
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    std::uint32_t dynamic_uniform = 0;
    // An empty layout handle is an error; an invalid layout returns an invalid pipeline layout
    // with no new report.
    for (const auto& l : desc.bind_group_layouts) {
        if (!l) {
            fail(core, call, desc.label, "a bind group layout is missing");
            return invalid();
        }
        if (!l.impl()->valid) return invalid();
        // Only dynamic uniform buffers are summed, across all groups. Three layouts with three
        // each give 9, which is over the default limit of 8.
        for (const auto& e : l.impl()->entries)
            if (auto* b = std::get_if<BufferBindingLayout>(&e.type);
                b && b->has_dynamic_offset && b->type == BufferBindingType::Uniform)
                dynamic_uniform++;
        groups.push_back(l.impl());
    }
    if (dynamic_uniform > core.limits.max_dynamic_uniform_buffers_per_pipeline_layout) {
        fail(core, call, desc.label, "{} dynamic uniform buffers exceed the limit", dynamic_uniform);
        return invalid();
    }
    std::lock_guard lock(core.mutex);
    return PipelineLayout(core.create_pipeline_layout(desc.label, std::move(groups)));
}

// ---- Shader modules -----------------------------------------------------------------

std::vector<ShaderEntryPoint> ShaderModule::entry_points() const {
    // Returns a copy, which is empty for an empty handle or an invalid module.
    return impl_ && impl_->valid ? impl_->entry_points : std::vector<ShaderEntryPoint>{};
}

namespace {
// The entry points declared by a SPIR-V module (OpEntryPoint).
std::vector<ShaderEntryPoint> spirv_entry_points(const std::vector<std::uint32_t>& words) {
    // Walks the instructions after the five-word SPIR-V header. The first word of each instruction
    // holds its word count in the high 16 bits and its opcode in the low 16. An entry point has
    // its execution model in the second word and its name from the fourth word on.
    std::vector<ShaderEntryPoint> out;
    std::size_t i = 5;
    while (i < words.size()) {
        std::uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
        // Stops at a zero count, which would never advance, or at an instruction that runs past
        // the end; entries found up to there are kept.
        if (count == 0 || i + count > words.size()) break;
        if (op == 15 && count >= 4) {
            std::uint32_t model = words[i + 1];
            std::string name;
            // The name is packed four bytes per word, low byte first, and ends at the first zero
            // byte or at the end of the instruction.
            for (std::size_t w = i + 3; w < i + count; ++w) {
                bool done = false;
                for (int b = 0; b < 4; ++b) {
                    char c = static_cast<char>((words[w] >> (8 * b)) & 0xFF);
                    if (c == 0) {
                        done = true;
                        break;
                    }
                    name.push_back(c);
                }
                if (done) break;
            }
            // Execution models other than the three mapped here yield ShaderStages::None, which no
            // pipeline stage check accepts.
            ShaderStages stage = model == 0 ? ShaderStages::Vertex
                                 : model == 4 ? ShaderStages::Fragment
                                 : model == 5 ? ShaderStages::Compute
                                              : ShaderStages::None;
            out.push_back({name, stage});
        }
        i += count;
    }
    return out;
}
}  // namespace

ShaderModule Device::create_shader_module(const ShaderModuleDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_shader_module";
    auto invalid = [&] { return ShaderModule(invalid_object<ShaderModuleImpl>(core, desc.label)); };
    std::vector<std::uint32_t> words;
    std::vector<ShaderEntryPoint> entry_points;
    // A non-empty spirv vector takes precedence over code. Only the header length and the first
    // word are checked; the words are otherwise stored as given.
    if (!desc.spirv.empty()) {
        words = desc.spirv;
        if (words.size() < 5 || words[0] != 0x07230203) {
            fail(core, call, desc.label, "not a SPIR-V module");
            return invalid();
        }
        entry_points = spirv_entry_points(words);
    } else {
        auto result = wgsl::compile_to_spirv(desc.code);
        if (!result.module) {
            // Joins the diagnostics one per line; a failure without diagnostics gets a fixed
            // message, so the report is never empty.
            std::string text;
            for (const auto& d : result.errors) {
                if (!text.empty()) text += "\n";
                text += d.to_string();
            }
            if (text.empty()) text = "the WGSL compiler produced no module";
            fail(core, call, desc.label, "{}", text);
            return invalid();
        }
        words = std::move(result.module->words);
        // Maps the WGSL compiler's Vertex stage to Vertex and every other stage to Fragment.
        for (const auto& e : result.module->entry_points) {
            entry_points.push_back(
                {e.name, e.stage == wgsl::Stage::Vertex ? ShaderStages::Vertex : ShaderStages::Fragment});
        }
    }
    std::lock_guard lock(core.mutex);
    return ShaderModule(core.create_shader_module(desc.label, std::move(words), std::move(entry_points)));
}

// ---- Render pipelines -----------------------------------------------------------------

namespace {

// Both the name and the stage must match; a same-named entry point of another stage does not
// count.
bool has_entry(const ShaderModuleImpl& m, const std::string& name, ShaderStages stage) {
    return std::any_of(m.entry_points.begin(), m.entry_points.end(),
                       [&](const ShaderEntryPoint& e) { return e.name == name && e.stage == stage; });
}

// Checks a pipeline descriptor and derives what passes and draws check it
// against; false (reported) when it breaks a rule.
bool check_pipeline(DeviceCore& core, const RenderPipelineDescriptor& desc, RenderPipelineImpl& p) {
    const char* call = "create_render_pipeline";
    const Limits& lim = core.limits;
    if (!desc.layout) {
        fail(core, call, desc.label, "no pipeline layout given");
        return false;
    }
    if (!desc.layout.impl()->valid) {
        fail(core, call, desc.label, "pipeline layout \"{}\" is invalid", desc.layout.label());
        return false;
    }
    // The module handle must be present and valid, and must declare the entry name for exactly
    // this stage.
    auto check_stage = [&](const ShaderModule& m, const std::string& entry, ShaderStages stage, const char* what) {
        if (!m) {
            fail(core, call, desc.label, "no {} shader module given", what);
            return false;
        }
        if (!m.impl()->valid) {
            fail(core, call, desc.label, "shader module \"{}\" is invalid", m.label());
            return false;
        }
        if (!has_entry(*m.impl(), entry, stage)) {
            fail(core, call, desc.label, "shader module \"{}\" has no {} entry point \"{}\"", m.label(), what, entry);
            return false;
        }
        return true;
    };
    if (!check_stage(desc.vertex.module, desc.vertex.entry_point, ShaderStages::Vertex, "vertex")) return false;
    // A pipeline without a fragment stage checks only the vertex stage.
    if (desc.fragment &&
        !check_stage(desc.fragment->module, desc.fragment->entry_point, ShaderStages::Fragment, "fragment"))
        return false;

    // Vertex input.
    if (desc.vertex.buffers.size() > lim.max_vertex_buffers) {
        fail(core, call, desc.label, "{} vertex buffers exceed the limit {}", desc.vertex.buffers.size(),
             lim.max_vertex_buffers);
        return false;
    }
    // Shared by all buffers, so a location used in two buffers is refused.
    std::set<std::uint32_t> locations;
    for (std::uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
        const auto& vb = desc.vertex.buffers[slot];
        RenderPipelineImpl::VertexBufferInfo info;
        info.stride = vb.array_stride;
        info.step = vb.step_mode;
        // For example, with the default maximum of 2048, a stride of 12 passes, while 10 and 4096
        // both fail.
        if (vb.array_stride > lim.max_vertex_buffer_array_stride || vb.array_stride % 4 != 0) {
            fail(core, call, desc.label, "vertex buffer {}: stride {} is not a multiple of 4 up to {}", slot,
                 vb.array_stride, lim.max_vertex_buffer_array_stride);
            return false;
        }
        for (const auto& a : vb.attributes) {
            std::uint64_t end = a.offset + vertex_format_size(a.format);
            // A stride of 0 skips the fit check; otherwise offset plus format size must not exceed
            // the stride. A 12-byte format at offset 8 needs a stride of at least 20.
            if ((vb.array_stride != 0 && end > vb.array_stride) || a.offset % 4 != 0 ||
                a.shader_location >= lim.max_vertex_attributes || !locations.insert(a.shader_location).second) {
                fail(core, call, desc.label, "vertex buffer {}: attribute at location {} (offset {}) is not allowed",
                     slot, a.shader_location, a.offset);
                return false;
            }
            // Records the furthest byte any attribute of this buffer reads.
            info.last_stride = std::max(info.last_stride, end);
        }
        // A layout without attributes keeps its slot but is marked unused.
        info.used = !vb.attributes.empty();
        p.vertex_buffers.push_back(info);
    }

    // Colour targets.
    if (desc.fragment) {
        if (desc.fragment->targets.size() > lim.max_color_attachments) {
            fail(core, call, desc.label, "{} colour targets exceed the limit", desc.fragment->targets.size());
            return false;
        }
        const ColorTargetState* first = nullptr;
        for (const auto& t : desc.fragment->targets) {
            // An empty slot still takes a position, so indexes into color_formats match attachment
            // indexes.
            if (!t) {
                p.color_formats.push_back(TextureFormat::Undefined);
                continue;
            }
            if (t->format == TextureFormat::Undefined || is_depth(t->format)) {
                fail(core, call, desc.label, "colour target format {} is not a colour format", to_string(t->format));
                return false;
            }
            if (!first) first = &*t;
            // Without independent blending, every present target must equal the first present one
            // in blend and write mask. Under std::optional comparison, "no blending" matches only
            // "no blending".
            if (!core.independent_blend() && (t->blend != first->blend || t->write_mask != first->write_mask)) {
                fail(core, call, desc.label, "the device cannot blend targets differently");
                return false;
            }
            p.color_formats.push_back(t->format);
        }
    }
    if (desc.depth_stencil && !is_depth(desc.depth_stencil->format)) {
        fail(core, call, desc.label, "depth format {} is not a depth format", to_string(desc.depth_stencil->format));
        return false;
    }
    if (desc.multisample.count != 1 && desc.multisample.count != 4) {
        fail(core, call, desc.label, "sample count {} is neither 1 nor 4", desc.multisample.count);
        return false;
    }
    if (desc.primitive.unclipped_depth && !core.depth_clamp()) {
        fail(core, call, desc.label, "unclipped depth is not supported by the device");
        return false;
    }
    // Derived state is written only after every check has passed.
    p.layout = desc.layout.impl();
    p.depth_format = desc.depth_stencil ? desc.depth_stencil->format : TextureFormat::Undefined;
    p.writes_depth = desc.depth_stencil && desc.depth_stencil->depth_write_enabled;
    p.sample_count = desc.multisample.count;
    return true;
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    // A scratch object that receives the derived state while the checks run outside the lock.
    RenderPipelineImpl checked;
    if (!check_pipeline(core, desc, checked))
        return RenderPipeline(invalid_object<RenderPipelineImpl>(core, desc.label));
    std::lock_guard lock(core.mutex);
    // The core builds the pipeline from the descriptor. The checked state is then copied in field
    // by field, still under the lock.
    auto p = core.create_render_pipeline(desc);
    p->layout = std::move(checked.layout);
    p->color_formats = std::move(checked.color_formats);
    p->depth_format = checked.depth_format;
    p->writes_depth = checked.writes_depth;
    p->sample_count = checked.sample_count;
    p->vertex_buffers = std::move(checked.vertex_buffers);
    return RenderPipeline(p);
}

}  // namespace engine_rhi
