/*
 * Records Vulkan commands for a CommandContext and decides where barriers go. Every copy, pass and
 * draw describes what it touches as Access ranges: a resource, a mip range and a layer range.
 * order() asks the HazardTracker whether these conflict with reads or writes noted since the last
 * barrier. If they do, it records a full barrier, which clears the noted sets. Passes use dynamic
 * rendering that begins lazily at the first draw or at end_pass, so a barrier needed before a draw
 * can split the pass.
 */
#include <algorithm>

#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

// Downcasts assume every buffer and texture given to this context is a Vulkan object.
VulkanBuffer& vk_buffer(BufferImpl& b) { return static_cast<VulkanBuffer&>(b); }
VulkanTexture& vk_texture(TextureImpl& t) { return static_cast<VulkanTexture&>(t); }

// Describes one buffer-image copy from a TexelCopy, treating origin.z and depth_or_array_layers as
// array layers, with depth always 1.
VkBufferImageCopy region_of(const TextureImpl& t, const TexelCopy& c) {
    std::uint64_t texel = texel_size(t.desc.format);
    VkBufferImageCopy region{};
    region.bufferOffset = c.buffer_offset;
    // Vulkan wants row length in texels, not bytes: 1024 bytes per row at 4 bytes per texel gives
    // 256.
    region.bufferRowLength = static_cast<std::uint32_t>(c.bytes_per_row / texel);
    region.bufferImageHeight = static_cast<std::uint32_t>(c.rows_per_image);
    region.imageSubresource = {aspect_of(t.desc.format), c.mip_level, c.origin.z, c.size.depth_or_array_layers};
    region.imageOffset = {static_cast<std::int32_t>(c.origin.x), static_cast<std::int32_t>(c.origin.y), 0};
    region.imageExtent = {c.size.width, c.size.height, 1};
    return region;
}

// A buffer is tracked as a whole, as one mip and one layer, so any two accesses to the same buffer
// overlap whatever their offsets.
Access buffer_access(const BufferImpl& b) { return {&b, 0, 1, 0, 1}; }

// A view covers exactly its mip and layer range of the underlying texture.
Access view_access(const TextureViewImpl& v) {
    const ViewRange& r = v.range;
    return {v.texture.get(), r.base_mip, r.mip_count, r.base_layer, r.layer_count};
}

// A copy touches one mip level and the copied layers.
Access texture_access(const TextureImpl& t, const TexelCopy& c) {
    return {&t, c.mip_level, 1, c.origin.z, c.size.depth_or_array_layers};
}

// Checks every pair of entries, so the cost grows with the product of the two lengths.
bool any_overlap(std::span<const Access> a, std::span<const Access> b) {
    for (const Access& x : a)
        for (const Access& y : b)
            if (x.overlaps(y)) return true;
    return false;
}

// Exact equality of all five fields, used to drop duplicate entries in AccessSet.
bool same_access(const Access& a, const Access& b) {
    return a.resource == b.resource && a.first_mip == b.first_mip && a.mips == b.mips &&
           a.first_layer == b.first_layer && a.layers == b.layers;
}

// Mixes each range field into the resource address by xor and multiply, then folds the high bits
// down, so that nearby addresses and small ranges spread over the slots.
std::size_t hash_of(const Access& a) {
    std::uint64_t h = reinterpret_cast<std::uintptr_t>(a.resource);
    for (std::uint32_t v : {a.first_mip, a.mips, a.first_layer, a.layers}) h = (h ^ v) * 0x100000001b3ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 33));
}

}  // namespace

// ---- Hazards ----------------------------------------------------------------

bool Access::overlaps(const Access& o) const {
    // Ranges are half-open, so mips [2,4) and [3,5) meet while [2,3) and [3,4) do not; both mips
    // and layers must meet.
    if (resource != o.resource) return false;
    bool mips_meet = first_mip < o.first_mip + o.mips && o.first_mip < first_mip + mips;
    bool layers_meet = first_layer < o.first_layer + o.layers && o.first_layer < first_layer + layers;
    return mips_meet && layers_meet;
}

// Rebuilds the slot table from list_. The slot count must be a power of two for the mask to work.
// Each slot holds an index plus one, so 0 marks an empty slot.
void AccessSet::rehash(std::size_t slot_count) {
    slots_.assign(slot_count, 0);
    const std::size_t mask = slot_count - 1;
    for (std::size_t i = 0; i < list_.size(); ++i) {
        std::size_t s = hash_of(list_[i]) & mask;
        while (slots_[s]) s = (s + 1) & mask;
        slots_[s] = static_cast<std::uint32_t>(i + 1);
        // Recording each entry's slot lets clear() zero only the used slots.
        slot_of_[i] = static_cast<std::uint32_t>(s);
    }
}

// Inserts an access unless an identical one is already present, using linear probing.
void AccessSet::add(const Access& a) {
    // At most half full, so that a probe ends soon.
    if ((list_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(64, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t s = hash_of(a) & mask;
    for (; slots_[s]; s = (s + 1) & mask)
        if (same_access(list_[slots_[s] - 1], a)) return;
    list_.push_back(a);
    slot_of_.push_back(static_cast<std::uint32_t>(s));
    // Stored as the new size, which is the new entry's index plus one.
    slots_[s] = static_cast<std::uint32_t>(list_.size());
}

// Leaves slots_ at its current size, so the next adds skip rehashing.
void AccessSet::clear() {
    for (std::uint32_t s : slot_of_) slots_[s] = 0;
    list_.clear();
    slot_of_.clear();
}

// After reset, and before any barrier, the earlier state is unknown, so a barrier is always
// requested. Otherwise it checks read-after-write, write-after-write and write-after-read.
bool HazardTracker::needs_barrier(std::span<const Access> reads, std::span<const Access> writes) const {
    if (unknown_) return true;
    return any_overlap(reads, writes_.list()) || any_overlap(writes, writes_.list()) ||
           any_overlap(writes, reads_.list());
}

void HazardTracker::barrier_recorded() {
    // Bumping the version tells before_draw that reads it noted earlier were dropped.
    ++version_;
    unknown_ = false;
    reads_.clear();
    writes_.clear();
}

// A version bump on writes makes before_draw recheck its reads against the new writes.
void HazardTracker::note(std::span<const Access> reads, std::span<const Access> writes) {
    for (const Access& a : reads) reads_.add(a);
    for (const Access& a : writes) writes_.add(a);
    if (!writes.empty()) ++version_;
}

// Used when recording restarts: whatever ran before is unknown, so the first ordered command gets
// a barrier.
void HazardTracker::reset() {
    ++version_;
    unknown_ = true;
    reads_.clear();
    writes_.clear();
}

void CommandContext::full_barrier_now() {
    full_barrier(cb);
    hazards.barrier_recorded();
}

// The barrier goes in before the command, and the command's own accesses are then noted for the
// commands that follow.
void CommandContext::order(std::span<const Access> reads, std::span<const Access> writes) {
    if (hazards.needs_barrier(reads, writes)) full_barrier_now();
    hazards.note(reads, writes);
}

// Clears all recorded binding and pass state so that the next commands start as if nothing were
// bound.
void CommandContext::reset_recording() {
    reset_common();
    hazards.reset();
    in_pass = rendering = pass_began = false;
    pass_timestamps = nullptr;
    groups.fill(nullptr);
    vertex.fill(nullptr);
    index = nullptr;
    // Dirty with all changed bits clear makes the first draw collect every binding's reads.
    draw_reads_dirty = true;
    changed_bindings = 0;
    forget_bindings();
}

// Forgets only what Vulkan has bound, so the next bind calls are recorded again; the resource
// pointers used for hazards stay in place.
void CommandContext::forget_bindings() {
    bound_pipeline = VK_NULL_HANDLE;
    bound_sets_layout = VK_NULL_HANDLE;
    for (BoundSet& b : bound_sets) b.set = VK_NULL_HANDLE;
    bound_vertex.fill({VK_NULL_HANDLE, 0});
    bound_index = VK_NULL_HANDLE;
}

void CommandContext::finish() {
    // Make the GPU's writes visible to the host for buffers mapped later.
    if (!mappable_buffers.empty()) {
        VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
        mb.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
        mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                             0, nullptr);
    }
    vkEndCommandBuffer(cb);
}

// The whole source buffer counts as read and the whole destination buffer as written, whatever the
// offsets.
void CommandContext::copy_buffer_to_buffer(BufferImpl& s, std::uint64_t source_offset, BufferImpl& d,
                                           std::uint64_t destination_offset, std::uint64_t size) {
    const Access reads[] = {buffer_access(s)}, writes[] = {buffer_access(d)};
    order(reads, writes);
    VkBufferCopy region{source_offset, destination_offset, size};
    vkCmdCopyBuffer(cb, vk_buffer(s).buffer, vk_buffer(d).buffer, 1, &region);
}

void CommandContext::copy_buffer_to_texture(BufferImpl& source, TextureImpl& destination, const TexelCopy& copy) {
    const Access reads[] = {buffer_access(source)}, writes[] = {texture_access(destination, copy)};
    order(reads, writes);
    VkBufferImageCopy region = region_of(destination, copy);
    vkCmdCopyBufferToImage(cb, vk_buffer(source).buffer, vk_texture(destination).image, VK_IMAGE_LAYOUT_GENERAL, 1,
                           &region);
}

void CommandContext::copy_texture_to_buffer(TextureImpl& source, BufferImpl& destination, const TexelCopy& copy) {
    const Access reads[] = {texture_access(source, copy)}, writes[] = {buffer_access(destination)};
    order(reads, writes);
    VkBufferImageCopy region = region_of(source, copy);
    vkCmdCopyImageToBuffer(cb, vk_texture(source).image, VK_IMAGE_LAYOUT_GENERAL, vk_buffer(destination).buffer, 1,
                           &region);
}

// Copies timestamp results as 64-bit values into the destination, 8 bytes per query, starting at
// offset for query first.
void CommandContext::resolve_query_set(QuerySetImpl& set, std::uint32_t first, std::uint32_t count,
                                       BufferImpl& destination, std::uint64_t offset) {
    VkBuffer d = vk_buffer(destination).buffer;
    VkQueryPool pool = static_cast<VulkanQuerySet&>(set).pool;
    // Query writes are not tracked: the copy waits for all earlier work.
    full_barrier_now();
    // Only queries written earlier in this command buffer are copied; the
    // others read 0. A query keeps its last value in the pool until a pass
    // writes it again, so copying it would report an old measurement as new.
    // The copied ones are certain to become available: waiting for them is safe.
    vkCmdFillBuffer(cb, d, offset, std::uint64_t(count) * 8, 0);
    // This orders the zero fill before the copies that overwrite parts of it.
    full_barrier_now();
    // Copies each run of written queries in one call. With first 0, count 4 and queries 0, 1 and 3
    // written, it copies [0,2) at offset and [3,4) at offset + 24, and query 2 stays 0.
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
    const Access writes[] = {buffer_access(destination)};
    // The copy is noted as a write so later reads of the destination are ordered after it.
    hazards.note({}, writes);
}

// Stores the pass's attachments and timestamps without beginning rendering; begin_rendering does
// that at the first draw or at end_pass.
void CommandContext::begin_pass(const PassBegin& pass) {
    pass_colors.clear();
    pass_writes.clear();
    pass_reads.clear();
    for (const auto& c : pass.colors) {
        VkRenderingAttachmentInfo ai{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
        if (c) {
            ai.imageView = static_cast<VulkanView*>(c->view)->view;
            ai.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            ai.loadOp = c->load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
            // Stored even when the pass discards it: a part of a pass split
            // around a barrier must keep its pixels for the next part.
            ai.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            ai.clearValue.color.float32[0] = static_cast<float>(c->clear_value.r);
            ai.clearValue.color.float32[1] = static_cast<float>(c->clear_value.g);
            ai.clearValue.color.float32[2] = static_cast<float>(c->clear_value.b);
            ai.clearValue.color.float32[3] = static_cast<float>(c->clear_value.a);
            // Color targets count as written by the pass.
            pass_writes.push_back(view_access(*c->view));
            if (c->resolve_target) {
                // Multisampled color is averaged into the resolve target, which also counts as
                // written.
                ai.resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
                ai.resolveImageView = static_cast<VulkanView*>(c->resolve_target)->view;
                ai.resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
                pass_writes.push_back(view_access(*c->resolve_target));
            }
        }
        // Empty color slots still add an attachment with a null view, keeping attachment indices
        // aligned with the pipeline's targets.
        pass_colors.push_back(ai);
    }
    pass_depth = VkRenderingAttachmentInfo{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    pass_has_depth = pass.depth.has_value();
    if (pass.depth) {
        const PassDepth& d = *pass.depth;
        pass_depth.imageView = static_cast<VulkanView*>(d.view)->view;
        pass_depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        pass_depth.loadOp = d.load_op == LoadOp::Clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
        pass_depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Only depth is cleared; the stencil clear value is always 0.
        pass_depth.clearValue.depthStencil = {d.clear_value, 0};
        (d.read_only ? pass_reads : pass_writes).push_back(view_access(*d.view));
    }
    pass_timestamps = pass.timestamps;
    pass_begin_timestamp = pass.timestamp_begin;
    pass_end_timestamp = pass.timestamp_end;
    pass_width = pass.width;
    pass_height = pass.height;
    in_pass = true;
    rendering = pass_began = false;
    // Bound state from before the pass is dropped, so the pipeline and sets are bound again inside
    // it.
    forget_bindings();
    // Work between passes (copies, an earlier pass's attachments) may write
    // what the groups still bound read.
    draw_reads_dirty = true;
    // Dynamic state set outside the rendering holds inside it.
    // NDC y up: a viewport of negative height puts y = +1 at the top row.
    VkViewport vp{0.0f, static_cast<float>(pass.height), static_cast<float>(pass.width),
                  -static_cast<float>(pass.height), 0.0f, 1.0f};
    vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{0, 0}, {pass.width, pass.height}};
    vkCmdSetScissor(cb, 0, 1, &sc);
    float zero[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, zero);
    // These defaults cover the four states the pipelines leave dynamic.
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
}

// Starts dynamic rendering for the stored pass. The first start orders the pass against earlier
// work and resets its timestamps; a resume only switches the attachments to load.
void CommandContext::begin_rendering(bool resume) {
    if (resume) {
        // The second part of a pass keeps what the first one drew.
        for (auto& c : pass_colors)
            if (c.imageView) c.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        // The depth load op is switched on resume even when the pass has no depth attachment,
        // where it has no effect.
        pass_depth.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    } else {
        // Orders the attachments against earlier work and notes the pass's writes before rendering
        // begins, so no barrier is needed inside it.
        order(pass_reads, pass_writes);
        if (pass_timestamps) {
            VkQueryPool pool = static_cast<VulkanQuerySet*>(pass_timestamps)->pool;
            // The begin timestamp is written at top of pipe right after its reset, before
            // rendering starts.
            if (auto i = pass_begin_timestamp) {
                vkCmdResetQueryPool(cb, pool, *i, 1);
                vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, pool, *i);
            }
            // Reset outside the rendering scope; the write follows its end.
            if (auto i = pass_end_timestamp) vkCmdResetQueryPool(cb, pool, *i, 1);
        }
    }
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {pass_width, pass_height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = static_cast<std::uint32_t>(pass_colors.size());
    ri.pColorAttachments = pass_colors.data();
    ri.pDepthAttachment = pass_has_depth ? &pass_depth : nullptr;
    // Goes through core, which supplies the begin-rendering entry point to use.
    core->begin_rendering(cb, &ri);
    rendering = pass_began = true;
}

// Lists the reads of the group slots, vertex slots and index buffer whose bits are set in
// bindings. Passing ~0u lists every bound one.
void CommandContext::collect_draw_reads(std::uint32_t bindings) {
    draw_reads.clear();
    for (std::uint32_t i = 0; i < kMaxBindGroups; ++i) {
        // Slot i of the group array maps to bit i; unbound slots are skipped.
        if (!(bindings & (1u << i)) || !groups[i]) continue;
        for (const BoundResource& r : groups[i]->bound) {
            if (r.buffer) draw_reads.push_back(buffer_access(*r.buffer));
            // Samplers add nothing: only buffers and views are tracked.
            if (r.view) draw_reads.push_back(view_access(*r.view));
        }
    }
    for (std::uint32_t i = 0; i < kMaxVertexBuffers; ++i)
        if ((bindings & (kVertexBit << i)) && vertex[i]) draw_reads.push_back(buffer_access(*vertex[i]));
    if ((bindings & kIndexBit) && index) draw_reads.push_back(buffer_access(*index));
}

// Runs before every draw. It checks the bound resources' reads against earlier writes, splits the
// pass around a barrier if needed, and starts or resumes rendering.
void CommandContext::before_draw() {
    // Any barrier or new write since the last check invalidates the reads noted then, so every
    // binding is rechecked.
    if (reads_checked_at != hazards.version()) draw_reads_dirty = true;
    if (draw_reads_dirty || changed_bindings) {
        // Collects everything when dirty, otherwise only the bindings changed since the last draw.
        collect_draw_reads(draw_reads_dirty ? ~0u : changed_bindings);
        // Only earlier work matters here: the pass's own attachments are
        // noted as written when it ends.
        if (hazards.needs_barrier(draw_reads, {})) {
            if (rendering) {
                // A barrier cannot go inside the rendering: split the pass around it.
                core->end_rendering(cb);
                rendering = false;
            }
            full_barrier_now();
            // The barrier forgot the reads of the bindings kept as well.
            if (!draw_reads_dirty) collect_draw_reads(~0u);
        }
        hazards.note(draw_reads, {});
        draw_reads_dirty = false;
        changed_bindings = 0;
    }
    // Starts the pass on the first draw, or resumes it after a split; pass_began chooses between
    // the two.
    if (!rendering) {
        const std::uint64_t before = hazards.version();
        begin_rendering(pass_began);
        // Its order against the attachments noted their writes, and a barrier
        // there would forget the reads just noted.
        if (hazards.version() != before) {
            collect_draw_reads(~0u);
            hazards.note(draw_reads, {});
        }
    }
    // Remembering the version lets the next draw skip the check when nothing was written or
    // barriered since.
    reads_checked_at = hazards.version();
}

// A pass with no draws still begins rendering here, so clears and resolves take place.
void CommandContext::end_pass() {
    if (!rendering) begin_rendering(pass_began);
    core->end_rendering(cb);
    rendering = false;
    in_pass = false;
    forget_bindings();
    // The attachments are noted only at the end, so draws in the pass do not conflict with its own
    // attachments.
    hazards.note(pass_reads, pass_writes);
    if (pass_timestamps && pass_end_timestamp)
        vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, static_cast<VulkanQuerySet*>(pass_timestamps)->pool,
                            *pass_end_timestamp);
    pass_timestamps = nullptr;
    pass_begin_timestamp.reset();
    pass_end_timestamp.reset();
}

// Skips the bind when this pipeline is already bound, which forget_bindings undoes.
void CommandContext::set_pipeline(RenderPipelineImpl& pipeline) {
    VkPipeline p = static_cast<VulkanPipeline&>(pipeline).pipeline;
    if (bound_pipeline == p) return;
    bound_pipeline = p;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
}

void CommandContext::bind_group(std::uint32_t slot, BindGroupImpl& group, std::span<const std::uint32_t> offsets,
                                const PipelineLayoutImpl& layout) {
    // Marks the slot for a hazard recheck only when a different group object is bound there.
    if (groups[slot] != &group) changed_bindings |= 1u << slot;
    groups[slot] = &group;
    VkPipelineLayout vk_layout = static_cast<const VulkanPipelineLayout&>(layout).layout;
    VkDescriptorSet set = static_cast<VulkanBindGroup&>(group).set;
    // A set bound under another layout may be disturbed by binding under
    // this one: past a change of layout, nothing counts as bound.
    if (bound_sets_layout != vk_layout) {
        for (BoundSet& b : bound_sets) b.set = VK_NULL_HANDLE;
        bound_sets_layout = vk_layout;
    }
    BoundSet& bound = bound_sets[slot];
    // Identical set and offsets mean the Vulkan bind can be skipped; differing dynamic offsets
    // still rebind.
    const bool same =
        bound.set == set && std::equal(offsets.begin(), offsets.end(), bound.offsets.begin(), bound.offsets.end());
    if (same) return;
    bound.set = set;
    bound.offsets.assign(offsets.begin(), offsets.end());
    // Dynamic offsets are passed in the order given and must match the group's dynamic bindings.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, vk_layout, slot, 1, &set,
                            static_cast<std::uint32_t>(offsets.size()), offsets.data());
}

// Tracks the buffer for hazard checks and binds it only when the buffer or offset differ from what
// is bound.
void CommandContext::set_vertex_buffer(std::uint32_t slot, BufferImpl& buffer, std::uint64_t offset, std::uint64_t) {
    if (vertex[slot] != &buffer) changed_bindings |= kVertexBit << slot;
    vertex[slot] = &buffer;
    const std::pair<VkBuffer, VkDeviceSize> binding{vk_buffer(buffer).buffer, offset};
    if (bound_vertex[slot] == binding) return;
    bound_vertex[slot] = binding;
    // Binds one buffer at this slot, at the given offset.
    vkCmdBindVertexBuffers(cb, slot, 1, &binding.first, &binding.second);
}

// Tracks the buffer for hazard checks and rebinds only when the buffer, offset or index type
// differs.
void CommandContext::set_index_buffer(BufferImpl& buffer, IndexFormat format, std::uint64_t offset, std::uint64_t) {
    if (index != &buffer) changed_bindings |= kIndexBit;
    index = &buffer;
    VkBuffer b = vk_buffer(buffer).buffer;
    // Any format other than Uint32 binds 16-bit indices.
    VkIndexType type = format == IndexFormat::Uint32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16;
    const bool same = bound_index == b && bound_index_offset == offset && bound_index_type == type;
    if (same) return;
    bound_index = b;
    bound_index_offset = offset;
    bound_index_type = type;
    vkCmdBindIndexBuffer(cb, b, offset, type);
}

void CommandContext::set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) {
    // Flips y as in begin_pass: x 0, y 0, width 100 and height 50 become a Vulkan y of 50 with
    // height -50.
    VkViewport vp{x, y + height, width, -height, min_depth, max_depth};
    vkCmdSetViewport(cb, 0, 1, &vp);
}

void CommandContext::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    // Coordinates are passed through unflipped, with the row origin at the top.
    VkRect2D r{{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)}, {width, height}};
    vkCmdSetScissor(cb, 0, 1, &r);
}

void CommandContext::set_blend_constant(const Color& c) {
    // The color is narrowed to four floats for Vulkan.
    float v[4] = {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
    vkCmdSetBlendConstants(cb, v);
}

void CommandContext::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                          std::uint32_t first_instance) {
    // Must come first: it may record a barrier and restart rendering, which cannot happen once the
    // draw is recorded.
    before_draw();
    vkCmdDraw(cb, vertex_count, instance_count, first_vertex, first_instance);
}

void CommandContext::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                                  std::int32_t base_vertex, std::uint32_t first_instance) {
    // Same barrier and rendering check as draw, applied before the indexed draw.
    before_draw();
    vkCmdDrawIndexed(cb, index_count, instance_count, first_index, base_vertex, first_instance);
}

}  // namespace engine_rhi::vk
