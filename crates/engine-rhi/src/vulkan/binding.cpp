/*
 * Translates the backend-neutral descriptions of bind group layouts, bind groups, pipeline
 * layouts, shader modules and render pipelines into Vulkan objects. Each create_* method on
 * VulkanDevice makes a shared wrapper, points it back at the device through core, and calls the
 * matching vkCreate* (or allocate_set for a group). It then names the handle with set_name and
 * only after that marks the wrapper valid. When that call fails, the wrapper is returned with
 * valid still false. Each wrapper's destructor releases its handle only if one was made.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

// Builds the Vulkan stage mask bit by bit, so a visibility of Vertex | Fragment yields both bits
// and an empty visibility yields 0.
VkShaderStageFlags to_vk(ShaderStages s) {
    VkShaderStageFlags f = 0;
    if (any(s & ShaderStages::Vertex)) f |= VK_SHADER_STAGE_VERTEX_BIT;
    if (any(s & ShaderStages::Fragment)) f |= VK_SHADER_STAGE_FRAGMENT_BIT;
    if (any(s & ShaderStages::Compute)) f |= VK_SHADER_STAGE_COMPUTE_BIT;
    return f;
}

// Buffers split four ways on uniform versus storage and on has_dynamic_offset. Samplers map to
// SAMPLER. Every other binding alternative falls through to SAMPLED_IMAGE.
VkDescriptorType descriptor_type(const BindingType& t) {
    if (auto* b = std::get_if<BufferBindingLayout>(&t)) {
        if (b->type == BufferBindingType::Uniform)
            return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return b->has_dynamic_offset ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC : VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    }
    if (std::holds_alternative<SamplerBindingLayout>(t)) return VK_DESCRIPTOR_TYPE_SAMPLER;
    return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
}

// One-to-one blend factor mapping; a value outside the switch yields ONE.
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
    // Reached only for values that are not a listed enumerator.
    return VK_BLEND_FACTOR_ONE;
}

// One-to-one blend operation mapping; unlisted values yield ADD.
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

// One-to-one stencil operation mapping; unlisted values yield KEEP.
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

// Combines one face's operations with the masks from the shared stencil state, so front and back
// always receive the same compare and write masks.
VkStencilOpState to_vk(const StencilFaceState& s, const StencilState& st) {
    VkStencilOpState o{};
    o.failOp = to_vk(s.fail_op);
    o.passOp = to_vk(s.pass_op);
    o.depthFailOp = to_vk(s.depth_fail_op);
    o.compareOp = vk::to_vk(s.compare);
    o.compareMask = st.read_mask;
    o.writeMask = st.write_mask;
    return o;
}

// Maps the topology one to one, with TRIANGLE_LIST for unlisted values.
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

}  // namespace

// ---- Bind group layouts -------------------------------------------------------

VulkanBindGroupLayout::~VulkanBindGroupLayout() {
    // A failed create leaves valid false, and the layout is destroyed here only when the handle is
    // non-null.
    if (layout) vkDestroyDescriptorSetLayout(vk_core(core).device, layout, nullptr);
}

// Makes one Vulkan binding per entry, each with exactly one descriptor, and keeps the entries on
// the layout for later use.
std::shared_ptr<BindGroupLayoutImpl> VulkanDevice::create_bind_group_layout(const std::string& label_,
                                                                            std::vector<BindGroupLayoutEntry> entries) {
    auto l = std::make_shared<VulkanBindGroupLayout>();
    l->core = shared_from_this();
    l->label = label_;
    // The entries are moved into the wrapper first, and the loop then reads them from there rather
    // than from the moved-from parameter.
    l->entries = std::move(entries);
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    for (const auto& e : l->entries) {
        VkDescriptorSetLayoutBinding vb{};
        vb.binding = e.binding;
        vb.descriptorType = descriptor_type(e.type);
        // Every binding holds a single descriptor; arrays of resources are not expressed here.
        vb.descriptorCount = 1;
        vb.stageFlags = to_vk(e.visibility);
        bindings.push_back(vb);
    }
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = static_cast<std::uint32_t>(bindings.size());
    ci.pBindings = bindings.data();
    // On failure the wrapper is returned unnamed and with valid false.
    if (!check(vkCreateDescriptorSetLayout(device, &ci, nullptr, &l->layout), "create_bind_group_layout", label_))
        return l;
    set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, l->layout, label_);
    l->valid = true;
    return l;
}

// ---- Bind groups ----------------------------------------------------------------

VulkanBindGroup::~VulkanBindGroup() {
    // A group whose set was never allocated has nothing to free.
    if (!set) return;
    auto& c = vk_core(core);
    // The set goes back to the device's pool under the device mutex, presumably because frees and
    // allocations on that pool can run from several threads.
    std::lock_guard lock(c.mutex);
    vkFreeDescriptorSets(c.device, pool, 1, &set);
}

// Fills one descriptor write per resource, allocates a set for the layout, points the writes at it
// and updates it in one call.
std::shared_ptr<BindGroupImpl> VulkanDevice::create_bind_group(const std::string& label_,
                                                               const std::shared_ptr<BindGroupLayoutImpl>& layout,
                                                               std::vector<BoundResource> resources) {
    auto g = std::make_shared<VulkanBindGroup>();
    g->core = shared_from_this();
    g->label = label_;
    g->layout = layout;
    // All three arrays are sized up front and never grow, so the pointers stored in pBufferInfo
    // and pImageInfo stay valid until vkUpdateDescriptorSets.
    std::vector<VkWriteDescriptorSet> writes(resources.size());
    std::vector<VkDescriptorBufferInfo> buffers(resources.size());
    std::vector<VkDescriptorImageInfo> images(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const BoundResource& r = resources[i];
        VkWriteDescriptorSet& w = writes[i];
        w = VkWriteDescriptorSet{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w.dstBinding = r.binding;
        w.descriptorCount = 1;
        // The descriptor type comes from the resource's own layout entry, so a uniform buffer with
        // a dynamic offset is written as UNIFORM_BUFFER_DYNAMIC.
        w.descriptorType = descriptor_type(r.layout->type);
        // Exactly one of buffer, sampler or view is used, in that priority; a resource with none
        // of the first two is treated as a texture view.
        if (r.buffer) {
            // Offset and size come from the resource as given, so the descriptor covers only that
            // range of the buffer.
            buffers[i] = {static_cast<VulkanBuffer*>(r.buffer)->buffer, r.offset, r.size};
            w.pBufferInfo = &buffers[i];
        } else if (r.sampler) {
            // A sampler write fills only the sampler field and leaves the image view and layout
            // zeroed.
            images[i].sampler = static_cast<VulkanSampler*>(r.sampler)->sampler;
            w.pImageInfo = &images[i];
        } else {
            images[i].imageView = static_cast<VulkanView*>(r.view)->view;
            // Images are always described in GENERAL layout, which matches the layout that copies
            // and pass attachments use elsewhere.
            images[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            w.pImageInfo = &images[i];
        }
    }
    // The bound resources are kept so that draws can later list what this group reads.
    g->bound = std::move(resources);
    g->set = allocate_set(static_cast<VulkanBindGroupLayout&>(*layout).layout, g->pool);
    // If allocation fails, the set is null, the writes are dropped and the group stays invalid.
    if (!g->set) return g;
    // dstSet can be filled only now, because the set did not exist while the writes were built.
    for (auto& w : writes) w.dstSet = g->set;
    vkUpdateDescriptorSets(device, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    set_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, g->set, label_);
    g->valid = true;
    return g;
}

// ---- Pipeline layouts -------------------------------------------------------------

VulkanPipelineLayout::~VulkanPipelineLayout() {
    if (layout) vkDestroyPipelineLayout(vk_core(core).device, layout, nullptr);
}

// Builds the Vulkan layout from the groups' descriptor set layouts in the order given, so group i
// becomes set number i.
std::shared_ptr<PipelineLayoutImpl> VulkanDevice::create_pipeline_layout(
    const std::string& label_, std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups) {
    auto p = std::make_shared<VulkanPipelineLayout>();
    p->core = shared_from_this();
    p->label = label_;
    std::vector<VkDescriptorSetLayout> sets;
    for (const auto& g : groups) sets.push_back(static_cast<VulkanBindGroupLayout&>(*g).layout);
    // Holding the group layouts keeps their wrappers, and so their Vulkan handles, alive as long
    // as this layout.
    p->groups = std::move(groups);
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = static_cast<std::uint32_t>(sets.size());
    ci.pSetLayouts = sets.data();
    if (!check(vkCreatePipelineLayout(device, &ci, nullptr, &p->layout), "create_pipeline_layout", label_)) return p;
    set_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, p->layout, label_);
    p->valid = true;
    return p;
}

// ---- Shader modules -----------------------------------------------------------------

VulkanShaderModule::~VulkanShaderModule() {
    // A shader module is destroyed only if creation produced a handle.
    if (module) vkDestroyShaderModule(vk_core(core).device, module, nullptr);
}

std::shared_ptr<ShaderModuleImpl> VulkanDevice::create_shader_module(const std::string& label_,
                                                                     std::vector<std::uint32_t> words,
                                                                     std::vector<ShaderEntryPoint> entry_points) {
    auto m = std::make_shared<VulkanShaderModule>();
    m->core = shared_from_this();
    m->label = label_;
    // Entry points are stored as given; Vulkan receives only the code.
    m->entry_points = std::move(entry_points);
    VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    // codeSize is in bytes and each SPIR-V word is 4 bytes, so 100 words give 400.
    ci.codeSize = words.size() * 4;
    ci.pCode = words.data();
    if (!check(vkCreateShaderModule(device, &ci, nullptr, &m->module), "create_shader_module", label_)) return m;
    set_name(VK_OBJECT_TYPE_SHADER_MODULE, m->module, label_);
    m->valid = true;
    return m;
}

// ---- Render pipelines -----------------------------------------------------------------

VulkanPipeline::~VulkanPipeline() {
    if (pipeline) vkDestroyPipeline(vk_core(core).device, pipeline, nullptr);
}

// Fills every fixed-function state struct from the descriptor on the stack and creates one
// graphics pipeline for dynamic rendering, with no render pass object.
std::shared_ptr<RenderPipelineImpl> VulkanDevice::create_render_pipeline(const RenderPipelineDescriptor& desc) {
    auto p = std::make_shared<VulkanPipeline>();
    p->core = shared_from_this();
    p->label = desc.label;
    const char* call = "create_render_pipeline";

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    // The slot index becomes the Vulkan binding number. A buffer without attributes adds no
    // binding but still uses up its slot, so slots 0 and 2 stay 0 and 2 when slot 1 is empty.
    for (std::uint32_t slot = 0; slot < desc.vertex.buffers.size(); ++slot) {
        const auto& vb = desc.vertex.buffers[slot];
        for (const auto& a : vb.attributes)
            attributes.push_back({a.shader_location, slot, vk::to_vk(a.format), static_cast<std::uint32_t>(a.offset)});
        if (!vb.attributes.empty()) {
            bindings.push_back({slot, static_cast<std::uint32_t>(vb.array_stride),
                                vb.step_mode == VertexStepMode::Instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                         : VK_VERTEX_INPUT_RATE_VERTEX});
        }
    }

    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> color_formats;
    // Without a fragment stage, no color attachments or blend states are declared.
    if (desc.fragment) {
        for (const auto& t : desc.fragment->targets) {
            VkPipelineColorBlendAttachmentState s{};
            // An empty target still takes its attachment index, with UNDEFINED format and a zeroed
            // blend state whose write mask is 0.
            if (!t) {
                color_formats.push_back(VK_FORMAT_UNDEFINED);
                blends.push_back(s);
                continue;
            }
            // Masking with All drops any bits outside the four color channels before the cast.
            s.colorWriteMask = static_cast<VkColorComponentFlags>(t->write_mask & ColorWrites::All);
            // Blending is turned on only when the target has a blend description; otherwise only
            // the write mask is set.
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
            // blends and color_formats get one entry per target on every path, so the attachment
            // counts below always match.
            color_formats.push_back(vk::to_vk(t->format));
        }
    }

    // The vertex stage always fills slot 0; the fragment stage is optional and fills slot 1.
    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = static_cast<VulkanShaderModule&>(*desc.vertex.module.impl()).module;
    // The entry point string belongs to desc, which must outlive the create call.
    stages[0].pName = desc.vertex.entry_point.c_str();
    std::uint32_t stage_count = 1;
    if (desc.fragment) {
        stages[1] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = static_cast<VulkanShaderModule&>(*desc.fragment->module.impl()).module;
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
    // Primitive restart is on only for strip topologies that name a strip index format; a list
    // topology ignores the format.
    ia.primitiveRestartEnable = strip && desc.primitive.strip_index_format ? VK_TRUE : VK_FALSE;

    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // One viewport and one scissor are declared without values, because both are dynamic state
    // that begin_pass sets.
    vp.viewportCount = 1;
    vp.scissorCount = 1;

    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    // unclipped_depth is expressed through depth clamping.
    rs.depthClampEnable = desc.primitive.unclipped_depth ? VK_TRUE : VK_FALSE;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    // Anything other than Front or Back culls nothing.
    rs.cullMode = desc.primitive.cull_mode == CullMode::Front  ? VK_CULL_MODE_FRONT_BIT
                  : desc.primitive.cull_mode == CullMode::Back ? VK_CULL_MODE_BACK_BIT
                                                               : VK_CULL_MODE_NONE;
    // The viewport is flipped (NDC y up), which keeps the winding as seen in NDC.
    rs.frontFace = desc.primitive.front_face == FrontFace::Ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE
                                                               : VK_FRONT_FACE_CLOCKWISE;
    // Fixed at 1.0, because line width is not dynamic here.
    rs.lineWidth = 1.0f;
    if (desc.depth_stencil) {
        const auto& b = desc.depth_stencil->bias;
        // Bias is enabled only if either factor is nonzero, so a constant 2 with slope 0 enables
        // it.
        rs.depthBiasEnable = (b.constant != 0 || b.slope_scale != 0.0f) ? VK_TRUE : VK_FALSE;
        rs.depthBiasConstantFactor = static_cast<float>(b.constant);
        rs.depthBiasSlopeFactor = b.slope_scale;
        // The clamp is applied only when the adapter reports the depthBiasClamp feature; otherwise
        // it is 0, meaning no clamp.
        rs.depthBiasClamp = vk_adapter().vk_features.depthBiasClamp ? b.clamp : 0.0f;
    }

    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    // Only a count of 4 gives multisampling; every other count, 2 included, rasterizes with one
    // sample.
    ms.rasterizationSamples = desc.multisample.count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    // The mask is copied to a local whose address stays valid through the create call below.
    VkSampleMask mask = desc.multisample.mask;
    ms.pSampleMask = &mask;
    ms.alphaToCoverageEnable = desc.multisample.alpha_to_coverage_enabled ? VK_TRUE : VK_FALSE;

    VkPipelineDepthStencilStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // With no depth_stencil, ds stays zeroed and is not passed to Vulkan at all.
    if (desc.depth_stencil) {
        const auto& d = *desc.depth_stencil;
        // Whenever a depth-stencil state is given, the depth test is always on, and depth_compare
        // decides the outcome.
        ds.depthTestEnable = VK_TRUE;
        ds.depthWriteEnable = d.depth_write_enabled ? VK_TRUE : VK_FALSE;
        ds.depthCompareOp = vk::to_vk(d.depth_compare);
        ds.front = to_vk(d.stencil.front, d.stencil);
        ds.back = to_vk(d.stencil.back, d.stencil);
        ds.stencilTestEnable = VK_FALSE;  // no format with stencil is offered
        // The depth bounds values are set while the bounds test itself stays disabled in the
        // zeroed struct.
        ds.minDepthBounds = 0.0f;
        ds.maxDepthBounds = 1.0f;
    }

    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = static_cast<std::uint32_t>(blends.size());
    cb.pAttachments = blends.data();

    // These four states are left out of the pipeline and must be recorded before drawing;
    // begin_pass sets all four to defaults.
    VkDynamicState dyn_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                   VK_DYNAMIC_STATE_BLEND_CONSTANTS, VK_DYNAMIC_STATE_STENCIL_REFERENCE};
    VkPipelineDynamicStateCreateInfo dyn{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dyn.dynamicStateCount = static_cast<std::uint32_t>(std::size(dyn_states));
    dyn.pDynamicStates = dyn_states;

    // Chained through pNext, this supplies the attachment formats that a render pass would
    // otherwise carry; the color count equals the number of fragment targets.
    VkPipelineRenderingCreateInfoKHR ri{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO_KHR};
    ri.colorAttachmentCount = static_cast<std::uint32_t>(color_formats.size());
    ri.pColorAttachmentFormats = color_formats.data();
    ri.depthAttachmentFormat = desc.depth_stencil ? vk::to_vk(desc.depth_stencil->format) : VK_FORMAT_UNDEFINED;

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
    // The layout's Vulkan handle comes from the descriptor's pipeline layout wrapper.
    ci.layout = static_cast<VulkanPipelineLayout&>(*desc.layout.impl()).layout;
    // No pipeline cache is used, and on failure the pipeline stays invalid and unnamed.
    if (!check(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &ci, nullptr, &p->pipeline), call, desc.label))
        return p;
    set_name(VK_OBJECT_TYPE_PIPELINE, p->pipeline, desc.label);
    p->valid = true;
    return p;
}

}  // namespace engine_rhi::vk
