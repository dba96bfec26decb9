#include <algorithm>

#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

VulkanBuffer& vk_buffer(BufferImpl& b) { return static_cast<VulkanBuffer&>(b); }
VulkanTexture& vk_texture(TextureImpl& t) { return static_cast<VulkanTexture&>(t); }

VkBufferImageCopy region_of(const TextureImpl& t, const TexelCopy& c) {
    std::uint64_t texel = texel_size(t.desc.format);
    VkBufferImageCopy region{};
    region.bufferOffset = c.buffer_offset;
    region.bufferRowLength = static_cast<std::uint32_t>(c.bytes_per_row / texel);
    region.bufferImageHeight = static_cast<std::uint32_t>(c.rows_per_image);
    region.imageSubresource = {aspect_of(t.desc.format), c.mip_level, c.origin.z, c.size.depth_or_array_layers};
    region.imageOffset = {static_cast<std::int32_t>(c.origin.x), static_cast<std::int32_t>(c.origin.y), 0};
    region.imageExtent = {c.size.width, c.size.height, 1};
    return region;
}

}  // namespace

void CommandContext::finish() {
    // Make the GPU's writes visible to the host for buffers mapped later.
    VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                         0, nullptr);
    vkEndCommandBuffer(cb);
}

void CommandContext::copy_buffer_to_buffer(BufferImpl& s, std::uint64_t source_offset, BufferImpl& d,
                                           std::uint64_t destination_offset, std::uint64_t size) {
    full_barrier(cb);
    VkBufferCopy region{source_offset, destination_offset, size};
    vkCmdCopyBuffer(cb, vk_buffer(s).buffer, vk_buffer(d).buffer, 1, &region);
}

void CommandContext::copy_buffer_to_texture(BufferImpl& source, TextureImpl& destination, const TexelCopy& copy) {
    full_barrier(cb);
    VkBufferImageCopy region = region_of(destination, copy);
    vkCmdCopyBufferToImage(cb, vk_buffer(source).buffer, vk_texture(destination).image, VK_IMAGE_LAYOUT_GENERAL, 1,
                           &region);
}

void CommandContext::copy_texture_to_buffer(TextureImpl& source, BufferImpl& destination, const TexelCopy& copy) {
    full_barrier(cb);
    VkBufferImageCopy region = region_of(source, copy);
    vkCmdCopyImageToBuffer(cb, vk_texture(source).image, VK_IMAGE_LAYOUT_GENERAL, vk_buffer(destination).buffer, 1,
                           &region);
}

void CommandContext::resolve_query_set(QuerySetImpl& set, std::uint32_t first, std::uint32_t count,
                                       BufferImpl& destination, std::uint64_t offset) {
    VkBuffer d = vk_buffer(destination).buffer;
    VkQueryPool pool = static_cast<VulkanQuerySet&>(set).pool;
    full_barrier(cb);
    // Only queries written earlier in this command buffer are copied; the
    // others read 0. A query keeps its last value in the pool until a pass
    // writes it again, so copying it would report an old measurement as new.
    // The copied ones are certain to become available: waiting for them is safe.
    vkCmdFillBuffer(cb, d, offset, std::uint64_t(count) * 8, 0);
    full_barrier(cb);
    for (std::uint32_t i = first; i < first + count;) {
        if (!written(&set, i)) {
            ++i;
            continue;
        }
        std::uint32_t end = i;
        while (end < first + count && written(&set, end)) ++end;
        vkCmdCopyQueryPoolResults(cb, pool, i, end - i, d, offset + (i - first) * 8ull, 8,
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
        i = end;
    }
}

void CommandContext::begin_pass(const PassBegin& pass) {
    std::vector<VkRenderingAttachmentInfo> colors;
    for (const auto& c : pass.colors) {
        VkRenderingAttachmentInfo ai{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (c) {
            ai.imageView = static_cast<VulkanView*>(c->view)->view;
            ai.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            ai.loadOp = c->load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
            ai.storeOp = c->store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
            ai.clearValue.color.float32[0] = static_cast<float>(c->clear_value.r);
            ai.clearValue.color.float32[1] = static_cast<float>(c->clear_value.g);
            ai.clearValue.color.float32[2] = static_cast<float>(c->clear_value.b);
            ai.clearValue.color.float32[3] = static_cast<float>(c->clear_value.a);
            if (c->resolve_target) {
                ai.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
                ai.resolveImageView = static_cast<VulkanView*>(c->resolve_target)->view;
                ai.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
            }
        }
        colors.push_back(ai);
    }
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    if (pass.depth) {
        const PassDepth& d = *pass.depth;
        depth.imageView = static_cast<VulkanView*>(d.view)->view;
        depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        depth.loadOp = d.load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        depth.storeOp = d.store_op == StoreOp::Store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth.clearValue.depthStencil = {d.clear_value, 0};
    }

    full_barrier(cb);
    pass_timestamps = pass.timestamps;
    pass_end_timestamp = pass.timestamp_end;
    if (pass.timestamps) {
        VkQueryPool pool = static_cast<VulkanQuerySet*>(pass.timestamps)->pool;
        if (auto i = pass.timestamp_begin) {
            vkCmdResetQueryPool(cb, pool, *i, 1);
            vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, *i);
        }
        // Reset outside the rendering scope; the write follows its end.
        if (auto i = pass.timestamp_end) vkCmdResetQueryPool(cb, pool, *i, 1);
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {pass.width, pass.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = static_cast<std::uint32_t>(colors.size());
    ri.pColorAttachments = colors.data();
    ri.pDepthAttachment = pass.depth ? &depth : nullptr;
    core->begin_rendering(cb, &ri);
    // NDC y up: a viewport of negative height puts y = +1 at the top row.
    VkViewport vp{0.0f, static_cast<float>(pass.height), static_cast<float>(pass.width),
                  -static_cast<float>(pass.height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{0, 0}, {pass.width, pass.height}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    float zero[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, zero);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
}

void CommandContext::end_pass() {
    core->end_rendering(cb);
    if (pass_timestamps && pass_end_timestamp)
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, static_cast<VulkanQuerySet*>(pass_timestamps)->pool,
                            *pass_end_timestamp);
    pass_timestamps = nullptr;
    pass_end_timestamp.reset();
}

void CommandContext::set_pipeline(RenderPipelineImpl& pipeline) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, static_cast<VulkanPipeline&>(pipeline).pipeline);
}

void CommandContext::bind_group(std::uint32_t index, BindGroupImpl& group, std::span<const std::uint32_t> offsets,
                                const PipelineLayoutImpl& layout) {
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, static_cast<const VulkanPipelineLayout&>(layout).layout,
                            index, 1, &static_cast<VulkanBindGroup&>(group).set,
                            static_cast<std::uint32_t>(offsets.size()), offsets.data());
}

void CommandContext::set_vertex_buffer(std::uint32_t slot, BufferImpl& buffer, std::uint64_t offset, std::uint64_t) {
    VkDeviceSize o = offset;
    vkCmdBindVertexBuffers(cb, slot, 1, &vk_buffer(buffer).buffer, &o);
}

void CommandContext::set_index_buffer(BufferImpl& buffer, IndexFormat format, std::uint64_t offset, std::uint64_t) {
    vkCmdBindIndexBuffer(cb, vk_buffer(buffer).buffer, offset,
                         format == IndexFormat::Uint32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
}

void CommandContext::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    VkViewport vp{x, y + height, width, -height, min_depth, max_depth};
    vkCmdSetViewport(cb, 0, 1, &vp);
}

void CommandContext::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    VkRect2D r{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}};
    vkCmdSetScissor(cb, 0, 1, &r);
}

void CommandContext::set_blend_constant(const Color& c) {
    float v[4] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
    vkCmdSetBlendConstants(cb, v);
}

void CommandContext::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                          std::uint32_t first_instance) {
    vkCmdDraw(cb, vertex_count, instance_count, first_vertex, first_instance);
}

void CommandContext::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                                  std::int32_t base_vertex, std::uint32_t first_instance) {
    vkCmdDrawIndexed(cb, index_count, instance_count, first_index, base_vertex, first_instance);
}

}  // namespace engine_rhi::vk
