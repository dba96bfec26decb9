#include <algorithm>
#include <cstring>
#include <set>

#include <spdlog/spdlog.h>

#include "engine_rhi/wgsl/compiler.hpp"
#include "impl.hpp"
#include "object_helpers.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(BindGroupLayout)
QV_OBJECT_BASICS(BindGroup)
QV_OBJECT_BASICS(PipelineLayout)
QV_OBJECT_BASICS(ShaderModule)
QV_OBJECT_BASICS(RenderPipeline)

namespace {

VkShaderStageFlags to_vk(ShaderStages s) {
    VkShaderStageFlags f = 0;
    if (any(s & ShaderStages::Vertex)) f |= VK_SHADER_STAGE_VERTEX_BIT;
    if (any(s & ShaderStages::Fragment)) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (any(s & ShaderStages::Compute)) f |= VK_SHADER_STAGE_COMPUTE_BIT;
    return f;
}

VkDescriptorType descriptor_type(const BindingType& t) {
    if (auto* b = std::get_if<BufferBindingLayout>(&t)) {
        if (b->type == BufferBindingType::Uniform)
            return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (std::holds_alternative<SamplerBindingLayout>(t)) return VK_DESCRIPTOR_TYPE_SAMPLER;
    return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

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

}  // namespace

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

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
    if (layout) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

BindGroupLayout Device::create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto l = std::make_shared<BindGroupLayoutImpl>();
    l->core = core.shared_from_this();
    l->label = desc.label;
    const char* call = "create_bind_group_layout";
    l->entries = desc.entries;
    std::sort(l->entries.begin(), l->entries.end(),
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (std::size_t i = 0; i < l->entries.size(); ++i) {
        const auto& e = l->entries[i];
        if (i > 0 && l->entries[i - 1].binding == e.binding) {
            fail(core, call, desc.label, "binding {} appears twice", e.binding);
            return BindGroupLayout(l);
        }
        if (e.binding >= core.limits.max_bindings_per_bind_group) {
            fail(core, call, desc.label, "binding {} exceeds the limit {}", e.binding,
                 core.limits.max_bindings_per_bind_group);
            return BindGroupLayout(l);
        }
        if (auto* t = std::get_if<TextureBindingLayout>(&e.type)) {
            if (t->view_dimension != TextureViewDimension::D2 && t->view_dimension != TextureViewDimension::D2Array) {
                fail(core, call, desc.label, "binding {}: only 2-D and 2-D array textures are supported", e.binding);
                return BindGroupLayout(l);
            }
            if (t->multisampled && t->sample_type == TextureSampleType::Float) {
                fail(core, call, desc.label, "binding {}: multisampled textures cannot be filterable", e.binding);
                return BindGroupLayout(l);
            }
        }
        if (auto* b = std::get_if<BufferBindingLayout>(&e.type); b && b->has_dynamic_offset) l->dynamic_count++;
        VkDescriptorSetLayoutBinding vb{};
        vb.binding = e.binding;
        vb.descriptorType = descriptor_type(e.type);
        vb.descriptorCount = 1;
        vb.stageFlags = to_vk(e.visibility);
        bindings.push_back(vb);
    }
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = static_cast<std::uint32_t>(bindings.size());
    ci.pBindings = bindings.data();
    if (!core.check(vkCreateDescriptorSetLayout(core.device, &ci, nullptr, &l->layout), call, desc.label))
        return BindGroupLayout(l);
    core.set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, l->layout, desc.label);
    l->valid = true;
    return BindGroupLayout(l);
}

// ---- Bind groups ----------------------------------------------------------------

BindGroupImpl::~BindGroupImpl() {
    if (!set) return;
    std::lock_guard lock(core->mutex);
    vkFreeDescriptorSets(core->device, pool, 1, &set);
}

BindGroup Device::create_bind_group(const BindGroupDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto g = std::make_shared<BindGroupImpl>();
    g->core = core.shared_from_this();
    g->label = desc.label;
    const char* call = "create_bind_group";
    if (!desc.layout) {
        fail(core, call, desc.label, "no layout given");
        return BindGroup(g);
    }
    if (!desc.layout.impl()->valid) return BindGroup(g);
    g->layout = desc.layout.impl();
    const auto& entries = g->layout->entries;
    if (desc.entries.size() != entries.size()) {
        fail(core, call, desc.label, "{} entries for a layout of {} bindings", desc.entries.size(), entries.size());
        return BindGroup(g);
    }

    std::vector<VkWriteDescriptorSet> writes(entries.size());
    std::vector<VkDescriptorBufferInfo> buffers(entries.size());
    std::vector<VkDescriptorImageInfo> images(entries.size());
    std::set<std::uint32_t> seen;
    const Limits& lim = core.limits;
    for (const auto& e : desc.entries) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& le) { return le.binding == e.binding; });
        if (it == entries.end() || !seen.insert(e.binding).second) {
            fail(core, call, desc.label, "binding {} is not in the layout or given twice", e.binding);
            return BindGroup(g);
        }
        std::size_t i = static_cast<std::size_t>(it - entries.begin());
        VkWriteDescriptorSet& w = writes[i];
        w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = e.binding;
        w.descriptorCount = 1;
        w.descriptorType = descriptor_type(it->type);

        if (auto* bl = std::get_if<BufferBindingLayout>(&it->type)) {
            auto* res = std::get_if<BufferBinding>(&e.resource);
            if (!res || !res->buffer) {
                fail(core, call, desc.label, "binding {} needs a buffer", e.binding);
                return BindGroup(g);
            }
            if (!res->buffer.impl()->valid) return BindGroup(g);
            const BufferImpl& b = *res->buffer.impl();
            bool uniform = bl->type == BufferBindingType::Uniform;
            BufferUsages need = uniform ? BufferUsages::Uniform : BufferUsages::Storage;
            std::uint64_t align = uniform ? lim.min_uniform_buffer_offset_alignment
                                          : lim.min_storage_buffer_offset_alignment;
            std::uint64_t max = uniform ? lim.max_uniform_buffer_binding_size : lim.max_storage_buffer_binding_size;
            std::uint64_t size = res->size.value_or(res->offset <= b.size ? b.size - res->offset : 0);
            if (!any(b.usage & need)) {
                fail(core, call, desc.label, "binding {}: buffer \"{}\" lacks the usage {}", e.binding, b.label,
                     uniform ? "Uniform" : "Storage");
                return BindGroup(g);
            }
            if (res->offset % align != 0 || res->offset > b.size || size > b.size - res->offset || size == 0 ||
                size > max || size < bl->min_binding_size) {
                fail(core, call, desc.label, "binding {}: range {}+{} of buffer \"{}\" ({} bytes) is not allowed",
                     e.binding, res->offset, size, b.label, b.size);
                return BindGroup(g);
            }
            buffers[i] = {b.buffer, res->offset, size};
            w.pBufferInfo = &buffers[i];
            if (bl->has_dynamic_offset) g->dynamics.push_back({b.size, res->offset, size});
            g->resources.push_back(res->buffer.impl());
        } else if (auto* sl = std::get_if<SamplerBindingLayout>(&it->type)) {
            auto* res = std::get_if<Sampler>(&e.resource);
            if (!res || !*res) {
                fail(core, call, desc.label, "binding {} needs a sampler", e.binding);
                return BindGroup(g);
            }
            if (!res->impl()->valid) return BindGroup(g);
            const SamplerImpl& s = *res->impl();
            bool ok = sl->type == SamplerBindingType::Comparison ? s.comparison
                      : sl->type == SamplerBindingType::NonFiltering ? (!s.comparison && !s.filtering)
                                                                      : !s.comparison;
            if (!ok) {
                fail(core, call, desc.label, "binding {}: sampler \"{}\" does not fit the layout", e.binding, s.label);
                return BindGroup(g);
            }
            images[i].sampler = s.sampler;
            w.pImageInfo = &images[i];
            g->resources.push_back(res->impl());
        } else {
            const auto& tl = std::get<TextureBindingLayout>(it->type);
            auto* res = std::get_if<TextureView>(&e.resource);
            if (!res || !*res) {
                fail(core, call, desc.label, "binding {} needs a texture view", e.binding);
                return BindGroup(g);
            }
            if (!res->impl()->valid) return BindGroup(g);
            const TextureViewImpl& v = *res->impl();
            const TextureImpl& t = *v.texture;
            if (!any(t.desc.usage & TextureUsages::TextureBinding)) {
                fail(core, call, desc.label, "binding {}: texture \"{}\" lacks the usage TextureBinding", e.binding,
                     t.label);
                return BindGroup(g);
            }
            bool depth = is_depth(v.format);
            bool sample_ok = depth ? (tl.sample_type == TextureSampleType::Depth ||
                                      tl.sample_type == TextureSampleType::UnfilterableFloat)
                                   : (tl.sample_type == TextureSampleType::Float ||
                                      tl.sample_type == TextureSampleType::UnfilterableFloat);
            if (!sample_ok || v.dimension != tl.view_dimension || (t.desc.sample_count > 1) != tl.multisampled) {
                fail(core, call, desc.label, "binding {}: view \"{}\" ({}) does not fit the layout", e.binding, v.label,
                     to_string(v.format));
                return BindGroup(g);
            }
            images[i].imageView = v.view;
            images[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            w.pImageInfo = &images[i];
            g->resources.push_back(res->impl());
        }
    }
    g->set = core.allocate_set(g->layout->layout, g->pool);
    if (!g->set) return BindGroup(g);
    for (auto& w : writes) w.dstSet = g->set;
    vkUpdateDescriptorSets(core.device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    core.set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, g->set, desc.label);
    g->resources.push_back(g->layout);
    g->valid = true;
    return BindGroup(g);
}

// ---- Pipeline layouts -------------------------------------------------------------

PipelineLayoutImpl::~PipelineLayoutImpl() {
    if (layout) vkDestroyPipelineLayout(core->device, layout, nullptr);
}

PipelineLayout Device::create_pipeline_layout(const PipelineLayoutDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto p = std::make_shared<PipelineLayoutImpl>();
    p->core = core.shared_from_this();
    p->label = desc.label;
    const char* call = "create_pipeline_layout";
    if (desc.bind_group_layouts.size() > core.limits.max_bind_groups) {
        fail(core, call, desc.label, "{} bind groups exceed the limit {}", desc.bind_group_layouts.size(),
             core.limits.max_bind_groups);
        return PipelineLayout(p);
    }
    std::vector<VkDescriptorSetLayout> sets;
    std::uint32_t dynamic_uniform = 0;
    for (const auto& l : desc.bind_group_layouts) {
        if (!l) {
            fail(core, call, desc.label, "a bind group layout is missing");
            return PipelineLayout(p);
        }
        if (!l.impl()->valid) return PipelineLayout(p);
        for (const auto& e : l.impl()->entries)
            if (auto* b = std::get_if<BufferBindingLayout>(&e.type);
                b && b->has_dynamic_offset && b->type == BufferBindingType::Uniform)
                dynamic_uniform++;
        sets.push_back(l.impl()->layout);
        p->groups.push_back(l.impl());
    }
    if (dynamic_uniform > core.limits.max_dynamic_uniform_buffers_per_pipeline_layout) {
        fail(core, call, desc.label, "{} dynamic uniform buffers exceed the limit", dynamic_uniform);
        return PipelineLayout(p);
    }
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = static_cast<std::uint32_t>(sets.size());
    ci.pSetLayouts = sets.data();
    if (!core.check(vkCreatePipelineLayout(core.device, &ci, nullptr, &p->layout), call, desc.label))
        return PipelineLayout(p);
    core.set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, p->layout, desc.label);
    p->valid = true;
    return PipelineLayout(p);
}

// ---- Shader modules -----------------------------------------------------------------

ShaderModuleImpl::~ShaderModuleImpl() {
    if (module) vkDestroyShaderModule(core->device, module, nullptr);
}

std::vector<ShaderEntryPoint> ShaderModule::entry_points() const {
    return impl_ && impl_->valid ? impl_->entry_points : std::vector<ShaderEntryPoint>{};
}

namespace {
// The entry points declared by a SPIR-V module (OpEntryPoint).
std::vector<ShaderEntryPoint> spirv_entry_points(const std::vector<std::uint32_t>& words) {
    std::vector<ShaderEntryPoint> out;
    std::size_t i = 5;
    while (i < words.size()) {
        std::uint32_t count = words[i] >> 16, op = words[i] & 0xFFFF;
        if (count == 0 || i + count > words.size()) break;
        if (op == 15 && count >= 4) {
            std::uint32_t model = words[i + 1];
            std::string name;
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
    auto m = std::make_shared<ShaderModuleImpl>();
    m->core = core.shared_from_this();
    m->label = desc.label;
    const char* call = "create_shader_module";
    std::vector<std::uint32_t> words;
    if (!desc.spirv.empty()) {
        words = desc.spirv;
        if (words.size() < 5 || words[0] != 0x07230203) {
            fail(core, call, desc.label, "not a SPIR-V module");
            return ShaderModule(m);
        }
        m->entry_points = spirv_entry_points(words);
    } else {
        auto result = wgsl::compile_to_spirv(desc.code);
        if (!result.module) {
            std::string text;
            for (const auto& d : result.errors) {
                if (!text.empty()) text += "\n";
                text += d.to_string();
            }
            if (text.empty()) text = "the WGSL compiler produced no module";
            fail(core, call, desc.label, "{}", text);
            return ShaderModule(m);
        }
        words = std::move(result.module->words);
        for (const auto& e : result.module->entry_points) {
            m->entry_points.push_back(
                {e.name, e.stage == wgsl::Stage::Vertex ? ShaderStages::Vertex : ShaderStages::Fragment});
        }
    }
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    if (!core.check(vkCreateShaderModule(core.device, &ci, nullptr, &m->module), call, desc.label))
        return ShaderModule(m);
    core.set_name(VK_OBJECT_TYPE_SHADER_MODULE, m->module, desc.label);
    m->valid = true;
    return ShaderModule(m);
}

// ---- Render pipelines -----------------------------------------------------------------

RenderPipelineImpl::~RenderPipelineImpl() {
    if (pipeline) vkDestroyPipeline(core->device, pipeline, nullptr);
}

namespace {

VkBlendFactor to_vk(BlendFactor f) {
    switch (f) {
        case BlendFactor::Zero: return VK_BLEND_FACTOR_ZERO;
        case BlendFactor::One: return VK_BLEND_FACTOR_ONE;
        case BlendFactor::Src: return VK_BLEND_FACTOR_SRC_COLOR;
        case BlendFactor::OneMinusSrc: return VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
        case BlendFactor::SrcAlpha: return VK_BLEND_FACTOR_SRC_ALPHA;
        case BlendFactor::OneMinusSrcAlpha: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        case BlendFactor::Dst: return VK_BLEND_FACTOR_DST_COLOR;
        case BlendFactor::OneMinusDst: return VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
        case BlendFactor::DstAlpha: return VK_BLEND_FACTOR_DST_ALPHA;
        case BlendFactor::OneMinusDstAlpha: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
        case BlendFactor::SrcAlphaSaturated: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
        case BlendFactor::Constant: return VK_BLEND_FACTOR_CONSTANT_COLOR;
        case BlendFactor::OneMinusConstant: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    }
    return VK_BLEND_FACTOR_ONE;
}

VkBlendOp to_vk(BlendOperation o) {
    switch (o) {
        case BlendOperation::Add: return VK_BLEND_OP_ADD;
        case BlendOperation::Subtract: return VK_BLEND_OP_SUBTRACT;
        case BlendOperation::ReverseSubtract: return VK_BLEND_OP_REVERSE_SUBTRACT;
        case BlendOperation::Min: return VK_BLEND_OP_MIN;
        case BlendOperation::Max: return VK_BLEND_OP_MAX;
    }
    return VK_BLEND_OP_ADD;
}

VkStencilOp to_vk(StencilOperation o) {
    switch (o) {
        case StencilOperation::Keep: return VK_STENCIL_OP_KEEP;
        case StencilOperation::Zero: return VK_STENCIL_OP_ZERO;
        case StencilOperation::Replace: return VK_STENCIL_OP_REPLACE;
        case StencilOperation::Invert: return VK_STENCIL_OP_INVERT;
        case StencilOperation::IncrementClamp: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
        case StencilOperation::DecrementClamp: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
        case StencilOperation::IncrementWrap: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
        case StencilOperation::DecrementWrap: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    }
    return VK_STENCIL_OP_KEEP;
}

VkStencilOpState to_vk(const StencilFaceState& s, const StencilState& st) {
    VkStencilOpState o{};
    o.failOp = to_vk(s.fail_op);
    o.passOp = to_vk(s.pass_op);
    o.depthFailOp = to_vk(s.depth_fail_op);
    o.compareOp = detail::to_vk(s.compare);
    o.compareMask = st.read_mask;
    o.writeMask = st.write_mask;
    return o;
}

VkPrimitiveTopology to_vk(PrimitiveTopology t) {
    switch (t) {
        case PrimitiveTopology::PointList: return VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
        case PrimitiveTopology::LineList: return VK_PRIMITIVE_TOPOLOGY_LINE_LIST;
        case PrimitiveTopology::LineStrip: return VK_PRIMITIVE_TOPOLOGY_LINE_STRIP;
        case PrimitiveTopology::TriangleList: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        case PrimitiveTopology::TriangleStrip: return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    }
    return VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

bool has_entry(const ShaderModuleImpl& m, const std::string& name, ShaderStages stage) {
    return std::any_of(m.entry_points.begin(), m.entry_points.end(),
                       [&](const ShaderEntryPoint& e) { return e.name == name && e.stage == stage; });
}

}  // namespace

RenderPipeline Device::create_render_pipeline(const RenderPipelineDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto p = std::make_shared<RenderPipelineImpl>();
    p->core = core.shared_from_this();
    p->label = desc.label;
    const char* call = "create_render_pipeline";
    const Limits& lim = core.limits;

    if (!desc.layout) {
        fail(core, call, desc.label, "no pipeline layout given");
        return RenderPipeline(p);
    }
    if (!desc.layout.impl()->valid) {
        fail(core, call, desc.label, "pipeline layout \"{}\" is invalid", desc.layout.label());
        return RenderPipeline(p);
    }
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
    if (!check_stage(desc.vertex.module, desc.vertex.entry_point, ShaderStages::Vertex, "vertex"))
        return RenderPipeline(p);
    if (desc.fragment &&
        !check_stage(desc.fragment->module, desc.fragment->entry_point, ShaderStages::Fragment, "fragment"))
        return RenderPipeline(p);

    // Vertex input.
    if (desc.vertex.buffers.size() > lim.max_vertex_buffers) {
        fail(core, call, desc.label, "{} vertex buffers exceed the limit {}", desc.vertex.buffers.size(),
             lim.max_vertex_buffers);
        return RenderPipeline(p);
    }
    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::set<std::uint32_t> locations;
    for (std::uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
        const auto& vb = desc.vertex.buffers[slot];
        RenderPipelineImpl::VertexBufferInfo info;
        info.stride = vb.array_stride;
        info.step = vb.step_mode;
        if (vb.array_stride > lim.max_vertex_buffer_array_stride || vb.array_stride % 4 != 0) {
            fail(core, call, desc.label, "vertex buffer {}: stride {} is not a multiple of 4 up to {}", slot,
                 vb.array_stride, lim.max_vertex_buffer_array_stride);
            return RenderPipeline(p);
        }
        for (const auto& a : vb.attributes) {
            std::uint64_t end = a.offset + vertex_format_size(a.format);
            if ((vb.array_stride != 0 && end > vb.array_stride) || a.offset % 4 != 0 ||
                a.shader_location >= lim.max_vertex_attributes || !locations.insert(a.shader_location).second) {
                fail(core, call, desc.label, "vertex buffer {}: attribute at location {} (offset {}) is not allowed",
                     slot, a.shader_location, a.offset);
                return RenderPipeline(p);
            }
            info.last_stride = std::max(info.last_stride, end);
            attributes.push_back({a.shader_location, slot, to_vk(a.format), static_cast<std::uint32_t>(a.offset)});
        }
        info.used = !vb.attributes.empty();
        if (info.used) {
            bindings.push_back({slot, static_cast<std::uint32_t>(vb.array_stride),
                                vb.step_mode == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                         : VK_VERTEX_INPUT_RATE_VERTEX});
        }
        p->vertex_buffers.push_back(info);
    }

    // Colour targets.
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> color_formats;
    if (desc.fragment) {
        if (desc.fragment->targets.size() > lim.max_color_attachments) {
            fail(core, call, desc.label, "{} colour targets exceed the limit", desc.fragment->targets.size());
            return RenderPipeline(p);
        }
        for (const auto& t : desc.fragment->targets) {
            VkPipelineColorBlendAttachmentState s{};
            if (!t) {
                color_formats.push_back(VK_FORMAT_UNDEFINED);
                p->color_formats.push_back(TextureFormat::Undefined);
                blends.push_back(s);
                continue;
            }
            if (t->format == TextureFormat::Undefined || is_depth(t->format)) {
                fail(core, call, desc.label, "colour target format {} is not a colour format", to_string(t->format));
                return RenderPipeline(p);
            }
            s.colorWriteMask = static_cast<VkColorComponentFlags>(t->write_mask & ColorWrites::All);
            if (t->blend) {
                s.blendEnable = VK_TRUE;
                s.srcColorBlendFactor = to_vk(t->blend->color.src_factor);
                s.dstColorBlendFactor = to_vk(t->blend->color.dst_factor);
                s.colorBlendOp = to_vk(t->blend->color.operation);
                s.srcAlphaBlendFactor = to_vk(t->blend->alpha.src_factor);
                s.dstAlphaBlendFactor = to_vk(t->blend->alpha.dst_factor);
                s.alphaBlendOp = to_vk(t->blend->alpha.operation);
            }
            blends.push_back(s);
            color_formats.push_back(detail::to_vk(t->format));
            p->color_formats.push_back(t->format);
        }
        if (!core.adapter->vk_features.independentBlend) {
            for (const auto& b : blends) {
                if (std::memcmp(&b, &blends[0], sizeof b) != 0) {
                    fail(core, call, desc.label, "the device cannot blend targets differently");
                    return RenderPipeline(p);
                }
            }
        }
    }
    if (desc.depth_stencil && !is_depth(desc.depth_stencil->format)) {
        fail(core, call, desc.label, "depth format {} is not a depth format", to_string(desc.depth_stencil->format));
        return RenderPipeline(p);
    }
    if (desc.multisample.count != 1 && desc.multisample.count != 4) {
        fail(core, call, desc.label, "sample count {} is neither 1 nor 4", desc.multisample.count);
        return RenderPipeline(p);
    }
    if (desc.primitive.unclipped_depth && !core.adapter->vk_features.depthClamp) {
        fail(core, call, desc.label, "unclipped depth is not supported by the device");
        return RenderPipeline(p);
    }

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = desc.vertex.module.impl()->module;
    stages[0].pName = desc.vertex.entry_point.c_str();
    std::uint32_t stage_count = 1;
    if (desc.fragment) {
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = desc.fragment->module.impl()->module;
        stages[1].pName = desc.fragment->entry_point.c_str();
        stage_count = 2;
    }

    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vi.vertexBindingDescriptionCount = static_cast<std::uint32_t>(bindings.size());
    vi.pVertexBindingDescriptions = bindings.data();
    vi.vertexAttributeDescriptionCount = static_cast<std::uint32_t>(attributes.size());
    vi.pVertexAttributeDescriptions = attributes.data();

    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = to_vk(desc.primitive.topology);
    bool strip = desc.primitive.topology == PrimitiveTopology::LineStrip ||
                 desc.primitive.topology == PrimitiveTopology::TriangleStrip;
    ia.primitiveRestartEnable = strip && desc.primitive.strip_index_format ? VK_TRUE : VK_FALSE;

    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = 1;
    vp.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.depthClampEnable = desc.primitive.unclipped_depth ? VK_TRUE : VK_FALSE;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = desc.primitive.cull_mode == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                  : desc.primitive.cull_mode == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                               : VK_CULL_MODE_NONE;
    // The viewport is flipped (NDC y up), which keeps the winding as seen in NDC.
    rs.frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                               : VK_FRONT_FACE_CLOCKWISE;
    rs.lineWidth = 1.0f;
    if (desc.depth_stencil) {
        const auto& b = desc.depth_stencil->bias;
        rs.depthBiasEnable = (b.constant != 0 || b.slope_scale != 0.0f) ? VK_TRUE : VK_FALSE;
        rs.depthBiasConstantFactor = static_cast<float>(b.constant);
        rs.depthBiasSlopeFactor = b.slope_scale;
        rs.depthBiasClamp = core.adapter->vk_features.depthBiasClamp ? b.clamp : 0.0f;
    }

    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = desc.multisample.count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    VkSampleMask mask = desc.multisample.mask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = desc.multisample.alpha_to_coverage_enabled ? VK_TRUE : VK_FALSE;

    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    if (desc.depth_stencil) {
        const auto& d = *desc.depth_stencil;
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = d.depth_write_enabled ? VK_TRUE : VK_FALSE;
        ds.depthCompareOp = detail::to_vk(d.depth_compare);
        ds.front = to_vk(d.stencil.front, d.stencil);
        ds.back = to_vk(d.stencil.back, d.stencil);
        ds.stencilTestEnable = VK_FALSE;  // no format with stencil is offered
        ds.minDepthBounds = 0.0f;
        ds.maxDepthBounds = 1.0f;
    }

    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = static_cast<std::uint32_t>(blends.size());
    cb.pAttachments = blends.data();

    VkDynamicState dyn_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = static_cast<std::uint32_t>(std::size(dyn_states));
    dyn.pDynamicStates = dyn_states;

    VkPipelineRenderingCreateInfoKHR ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO_KHR};
    ri.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    ri.pColorAttachmentFormats = color_formats.data();
    ri.depthAttachmentFormat = desc.depth_stencil ? detail::to_vk(desc.depth_stencil->format) : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &ri;
    ci.stageCount = stage_count;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pDepthStencilState = desc.depth_stencil ? &ds : nullptr;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &dyn;
    ci.layout = desc.layout.impl()->layout;
    if (!core.check(vkCreateGraphicsPipelines(core.device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline), call,
                    desc.label))
        return RenderPipeline(p);
    core.set_name(VK_OBJECT_TYPE_PIPELINE, p->pipeline, desc.label);
    p->layout = desc.layout.impl();
    p->depth_format = desc.depth_stencil ? desc.depth_stencil->format : TextureFormat::Undefined;
    p->writes_depth = desc.depth_stencil && desc.depth_stencil->depth_write_enabled;
    p->sample_count = desc.multisample.count;
    p->valid = true;
    return RenderPipeline(p);
}

}  // namespace engine_rhi
