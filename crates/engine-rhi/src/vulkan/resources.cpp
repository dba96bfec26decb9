/*
 * Creates and initialises a VulkanDevice's buffers, textures, texture views, samplers and query
 * sets, and provides the host-side write paths for buffers and textures. Each create call returns
 * an object even on failure and sets valid only once every step has succeeded; errors are reported
 * through check, report or fail. Initialisation and upload commands are recorded into the command
 * buffer of pending_context(), whose refs list holds a shared reference to each object they touch.
 * A resource's pending_write_epoch, compared with the device's pending_epoch, decides whether a
 * full_barrier is needed before another write in the same epoch. Memory comes from the
 * MemoryAllocator, with buffers in linear blocks and textures in non-linear ones.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

namespace {

// Maps usage flags one to one, with two additions: transfer-destination is always set, and
// MapWrite also turns on transfer-source. Example: Uniform|MapWrite gives
// TRANSFER_DST|TRANSFER_SRC|UNIFORM_BUFFER.
VkBufferUsageFlags to_vk(BufferUsages u) {
    VkBufferUsageFlags f = VK_BUFFER_USAGE_TRANSFER_DST_BIT;  // zero-fill and uploads
    if (any(u & BufferUsages::CopySrc) || any(u & BufferUsages::MapWrite)) f |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    if (any(u & BufferUsages::Index)) f |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
    if (any(u & BufferUsages::Vertex)) f |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    if (any(u & BufferUsages::Uniform)) f |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
    if (any(u & BufferUsages::Storage)) f |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    if (any(u & BufferUsages::Indirect)) f |= VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;
    return f;
}

// Flushes host writes to non-coherent memory from a.offset + offset to the end of the memory
// object. The start is rounded down to a multiple of nonCoherentAtomSize, as Vulkan requires; with
// a.offset 4096, offset 100 and an atom of 64, the range starts at 4160. Coherent or unbound
// allocations need nothing.
void flush_host(VulkanDevice& core, const Allocation& a, VkDeviceSize offset) {
    if (a.coherent || !a.memory) return;
    // Clamped to 1 so a zero limit does not divide by zero.
    VkDeviceSize atom = std::max<VkDeviceSize>(core.vk_adapter().vk_limits.nonCoherentAtomSize, 1);
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    r.memory = a.memory;
    r.offset = (a.offset + offset) / atom * atom;
    r.size = VK_WHOLE_SIZE;
    vkFlushMappedMemoryRanges(core.device, 1, &r);
}

}  // namespace

// ---- Buffers ----------------------------------------------------------------

VulkanBuffer::~VulkanBuffer() {
    // Buffers whose creation failed have no handle and no memory to release.
    if (!buffer) return;
    auto& core = vk_core(this->core);
    // The allocator is shared device state, so freeing happens under the device mutex; the buffer
    // is destroyed before its memory is released.
    std::lock_guard lock(core.mutex);
    vkDestroyBuffer(core.device, buffer, nullptr);
    core.allocator.free(alloc);
}

// Copies size bytes into staging memory obtained from stage (alignment 16) and records a copy into
// dst in the pending command buffer. If staging fails, nothing is recorded.
void VulkanDevice::upload_buffer(BufferImpl& dst_, std::uint64_t offset, const std::byte* data, std::uint64_t size) {
    auto& dst = static_cast<VulkanBuffer&>(dst_);
    VkBuffer src;
    VkDeviceSize src_offset;
    std::byte* ptr;
    if (!stage(size, 16, src, src_offset, ptr)) return;
    std::memcpy(ptr, data, size);
    CommandContext& ctx = pending_context();
    // A second write to the same buffer within one epoch must wait for the first, so a full
    // barrier is recorded before the copy.
    if (dst.pending_write_epoch == pending_epoch) full_barrier(ctx.cb);
    dst.pending_write_epoch = pending_epoch;
    VkBufferCopy region{src_offset, offset, size};
    vkCmdCopyBuffer(ctx.cb, src, dst.buffer, 1, &region);
    // Skips adding a reference when the last one already points at this buffer, so repeated
    // uploads to one buffer do not grow refs.
    if (ctx.refs.empty() || ctx.refs.back().get() != &dst_) ctx.refs.push_back(dst.shared_from_this());
}

// Memory choice: MapRead requires host-visible memory and prefers cached, while MapWrite requires
// host-visible and prefers coherent. MapRead wins if both are set, and every other buffer only
// prefers device-local memory. valid is set only after memory is bound.
std::shared_ptr<BufferImpl> VulkanDevice::create_buffer(const BufferDescriptor& desc, const char* call,
                                                        bool zero_fill) {
    auto b = std::make_shared<VulkanBuffer>();
    b->core = shared_from_this();
    b->label = desc.label;
    b->size = desc.size;
    b->usage = desc.usage;
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan has no empty buffers; the object still reports its own size.
    ci.size = std::max<std::uint64_t>(desc.size, 4);
    ci.usage = to_vk(desc.usage);
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // On creation failure check reports the error, and the buffer is returned with a null handle.
    if (!check(vkCreateBuffer(device, &ci, nullptr, &b->buffer), call, desc.label)) return b;
    set_name(VK_OBJECT_TYPE_BUFFER, b->buffer, desc.label);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(device, b->buffer, &req);
    VkMemoryPropertyFlags required = 0, preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (any(desc.usage & BufferUsages::MapRead)) {
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    } else if (any(desc.usage & BufferUsages::MapWrite)) {
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    // true places buffers in linear blocks, apart from textures.
    auto a = allocator.allocate(req, required, preferred, true);
    if (!a) {
        // The VkBuffer is destroyed right away so no handle remains without memory; the destructor
        // then skips the object.
        report(ErrorType::OutOfMemory, fmt::format("{} \"{}\": out of device memory", call, desc.label));
        vkDestroyBuffer(device, b->buffer, nullptr);
        b->buffer = VK_NULL_HANDLE;
        return b;
    }
    b->alloc = *a;
    vkBindBufferMemory(device, b->buffer, a->memory, a->offset);
    // Host-visible means the allocation was actually mapped; a host-visible type whose mapping
    // failed is treated as device-only.
    b->host_visible = a->mapped != nullptr;
    b->valid = true;
    if (b->host_visible) {
        // Not yet used by the GPU: write the memory directly.
        std::memset(b->alloc.mapped, 0, std::max<std::uint64_t>(desc.size, 4));
        flush_host(*this, b->alloc, 0);
    } else if (zero_fill) {
        CommandContext& ctx = pending_context();
        vkCmdFillBuffer(ctx.cb, b->buffer, 0, VK_WHOLE_SIZE, 0);
        // Marked as written this epoch, so a following upload gets a barrier after the fill.
        b->pending_write_epoch = pending_epoch;
        ctx.refs.push_back(b);
    }
    return b;
}

// Writes the initial contents of a freshly created buffer: a direct copy into mapped memory when
// host-visible, otherwise a staged GPU upload starting at offset 0.
void VulkanDevice::fill_new_buffer(BufferImpl& buffer, std::span<const std::byte> contents) {
    auto& b = static_cast<VulkanBuffer&>(buffer);
    if (b.host_visible) {
        std::memcpy(b.alloc.mapped, contents.data(), contents.size());
        flush_host(*this, b.alloc, 0);
    } else {
        upload_buffer(b, 0, contents.data(), contents.size());
    }
}

// Always goes through staging and the pending command buffer, even for host-visible buffers.
void VulkanDevice::write_buffer(BufferImpl& buffer, std::uint64_t offset, std::span<const std::byte> data) {
    upload_buffer(buffer, offset, data.data(), data.size());
}

// Null for buffers without a mapping, such as device-only ones.
std::byte* VulkanDevice::mapped_memory(BufferImpl& buffer) {
    auto& b = static_cast<VulkanBuffer&>(buffer);
    return b.host_visible ? b.alloc.mapped : nullptr;
}

// For non-coherent memory the whole memory object is invalidated so host reads see what the device
// wrote.
void VulkanDevice::on_mapped(BufferImpl& buffer) {
    auto& b = static_cast<VulkanBuffer&>(buffer);
    if (!b.alloc.coherent && b.alloc.memory) {
        VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
        range.memory = b.alloc.memory;
        range.offset = 0;
        range.size = VK_WHOLE_SIZE;
        vkInvalidateMappedMemoryRanges(device, 1, &range);
    }
}

// Flushes from offset to the end of the memory object; a zero-size unmap does nothing.
void VulkanDevice::on_unmap(BufferImpl& buffer, std::uint64_t offset, std::uint64_t size) {
    if (size > 0) flush_host(*this, static_cast<VulkanBuffer&>(buffer).alloc, offset);
}

// ---- Textures -----------------------------------------------------------------

VulkanTexture::~VulkanTexture() {
    // Skips textures whose creation failed and images this object does not own.
    if (!image || !owns_image) return;
    auto& core = vk_core(this->core);
    std::lock_guard lock(core.mutex);
    vkDestroyImage(core.device, image, nullptr);
    core.allocator.free(alloc);
}

// Builds a 2D image, optionally with mutable format, and binds device memory from non-linear
// blocks. It then records a transition to GENERAL and a zero clear. An invalid object is returned
// when the format cannot serve the usages, creation fails or memory runs out.
std::shared_ptr<TextureImpl> VulkanDevice::create_texture(const TextureDescriptor& desc, bool format_pairs) {
    auto t = std::make_shared<VulkanTexture>();
    t->core = shared_from_this();
    t->label = desc.label;
    t->desc = desc;
    const char* call = "create_texture";
    const Extent3d& s = desc.size;

    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // zero-clear at creation
    if (any(desc.usage & TextureUsages::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (any(desc.usage & TextureUsages::TextureBinding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (any(desc.usage & TextureUsages::StorageBinding)) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    // Depth formats get a depth-stencil attachment, all others a color attachment.
    if (any(desc.usage & TextureUsages::RenderAttachment))
        usage |= is_depth(desc.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                       : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

    VkFormat vkf = to_vk(desc.format);
    VkImageFormatProperties ifp;
    VkImageCreateFlags flags = format_pairs ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    // Asks the device up front whether this format, tiling, usage and flags combination is
    // supported, so an unsupported request is reported by format name instead of failing inside
    // vkCreateImage.
    if (vkGetPhysicalDeviceImageFormatProperties(vk_adapter().physical, vkf, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, flags, &ifp) != VK_SUCCESS) {
        fail(*this, call, desc.label, "format {} does not support the requested usages", to_string(desc.format));
        return t;
    }

    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.flags = flags;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = vkf;
    ci.extent = {s.width, s.height, 1};
    ci.mipLevels = desc.mip_level_count;
    // Images are always 2D, so depth_or_array_layers becomes the layer count.
    ci.arrayLayers = s.depth_or_array_layers;
    // Only 1 and 4 samples are distinguished; any other count gives a single-sample image.
    ci.samples = desc.sample_count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // Declared outside the if so fl.pViewFormats still points at live data when vkCreateImage
    // reads it.
    std::vector<VkFormat> list;
    VkImageFormatListCreateInfo fl{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    if (format_pairs) {
        // The image's own format comes first, then each different view format; base format A with
        // view formats [A, B] yields [A, B].
        list.push_back(vkf);
        for (auto vf : desc.view_formats)
            if (vf != desc.format) list.push_back(to_vk(vf));
        fl.viewFormatCount = static_cast<std::uint32_t>(list.size());
        fl.pViewFormats = list.data();
        // VkImageFormatListCreateInfo is core only from 1.2, so older devices get the mutable flag
        // without the list.
        if (vk_adapter().api_version >= VK_API_VERSION_1_2) ci.pNext = &fl;
    }

    if (!check(vkCreateImage(device, &ci, nullptr, &t->image), call, desc.label)) return t;
    set_name(VK_OBJECT_TYPE_IMAGE, t->image, desc.label);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(device, t->image, &req);
    // No required flags and a preference for device-local memory; false keeps images out of the
    // linear blocks used by buffers.
    auto a = allocator.allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false);
    if (!a) {
        report(ErrorType::OutOfMemory, fmt::format("{} \"{}\": out of device memory", call, desc.label));
        vkDestroyImage(device, t->image, nullptr);
        t->image = VK_NULL_HANDLE;
        return t;
    }
    t->alloc = *a;
    vkBindImageMemory(device, t->image, a->memory, a->offset);

    // Every texture lives in the GENERAL layout; it starts zeroed.
    CommandContext& ctx = pending_context();
    VkImageSubresourceRange range{aspect_of(desc.format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = t->image;
    ib.subresourceRange = range;
    // Moves every mip and layer from UNDEFINED to GENERAL before the clear writes them; the
    // transfer stage waits on no earlier work.
    vkCmdPipelineBarrier(ctx.cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);
    if (is_depth(desc.format)) {
        // Depth is cleared to 0.0 and stencil to 0.
        VkClearDepthStencilValue v{0.0f, 0};
        vkCmdClearDepthStencilImage(ctx.cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        VkClearColorValue v{};
        vkCmdClearColorImage(ctx.cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    // Recorded as written this epoch, so a write_texture in the same epoch first gets a full
    // barrier after the clear.
    t->pending_write_epoch = pending_epoch;
    ctx.refs.push_back(t);
    t->valid = true;
    return t;
}

// Can run more than once, because after the first call view is null and the destroy step is
// skipped. A view whose texture pointer is empty is only marked invalid.
void VulkanView::release() {
    if (view && texture) {
        auto& core = vk_core(texture->core);
        std::lock_guard lock(core.mutex);
        vkDestroyImageView(core.device, view, nullptr);
    }
    view = VK_NULL_HANDLE;
    valid = false;
}

VulkanView::~VulkanView() { release(); }

std::shared_ptr<TextureViewImpl> VulkanDevice::create_view(const std::shared_ptr<TextureImpl>& texture,
                                                           const ViewRange& range, const std::string& label_) {
    auto v = std::make_shared<VulkanView>();
    v->texture = texture;
    v->label = label_;
    v->range = range;
    auto& t = static_cast<VulkanTexture&>(*texture);
    VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    ci.image = t.image;
    // Only D2 gives a plain 2D view; every other dimension becomes a 2D array view.
    ci.viewType = range.dimension == TextureViewDimension::D2 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    ci.format = to_vk(range.format);
    ci.subresourceRange = {aspect_of(range.format), range.base_mip, range.mip_count, range.base_layer,
                           range.layer_count};
    // On failure the view is returned with valid false.
    if (!check(vkCreateImageView(device, &ci, nullptr, &v->view), "create_view", label_)) return v;
    set_name(VK_OBJECT_TYPE_IMAGE_VIEW, v->view, label_);
    v->valid = true;
    return v;
}

// Packs the source rows into staging memory and records one buffer-to-image copy in GENERAL
// layout. Source rows are bytes_per_row apart and layers are bytes_per_row × rows_per_image apart.
// Staging rows are exactly texel size × width.
void VulkanDevice::write_texture(TextureImpl& texture, std::span<const std::byte> data, const TexelCopy& copy) {
    auto& t = static_cast<VulkanTexture&>(texture);
    const Extent3d& size = copy.size;
    // For example, a 4-byte format with width 100, height 50 and 2 layers gives a row of 400 and a
    // total of 40000 bytes.
    std::uint64_t row = std::uint64_t(texel_size(t.desc.format)) * size.width;
    std::uint64_t total = row * size.height * size.depth_or_array_layers;
    VkBuffer src;
    VkDeviceSize src_offset;
    std::byte* ptr;
    if (!stage(total, 16, src, src_offset, ptr)) return;
    // Rows are packed tightly in the staging memory.
    for (std::uint32_t z = 0; z < size.depth_or_array_layers; ++z) {
        for (std::uint32_t y = 0; y < size.height; ++y) {
            std::memcpy(ptr + (std::uint64_t(z) * size.height + y) * row,
                        data.data() + copy.buffer_offset + z * copy.bytes_per_row * copy.rows_per_image +
                            y * copy.bytes_per_row,
                        row);
        }
    }
    CommandContext& ctx = pending_context();
    // Same rule as for buffers: a second write this epoch, including the creation clear, waits on
    // a full barrier.
    if (t.pending_write_epoch == pending_epoch) full_barrier(ctx.cb);
    t.pending_write_epoch = pending_epoch;
    // bufferRowLength and bufferImageHeight stay 0, which tells Vulkan the staging data is tightly
    // packed, matching the loop above.
    VkBufferImageCopy region{};
    region.bufferOffset = src_offset;
    // origin.z selects the first array layer, and the copy covers size.depth_or_array_layers
    // layers.
    region.imageSubresource = {aspect_of(t.desc.format), copy.mip_level, copy.origin.z, size.depth_or_array_layers};
    region.imageOffset = {static_cast<std::int32_t>(copy.origin.x), static_cast<std::int32_t>(copy.origin.y), 0};
    region.imageExtent = {size.width, size.height, 1};
    vkCmdCopyBufferToImage(ctx.cb, src, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    ctx.refs.push_back(t.shared_from_this());
}

// ---- Samplers -----------------------------------------------------------------

VulkanSampler::~VulkanSampler() {
    if (sampler) vkDestroySampler(vk_core(core).device, sampler, nullptr);
}

namespace {
VkSamplerAddressMode to_vk(AddressMode m) {
    switch (m) {
        case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        // ClampToEdge, and any value not listed, falls through to clamp-to-edge.
        case AddressMode::ClampToEdge: break;
    }
    return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}
// Anything other than Linear gives nearest filtering.
VkFilter to_vk(FilterMode m) { return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }
}  // namespace

std::shared_ptr<SamplerImpl> VulkanDevice::create_sampler(const SamplerDescriptor& desc) {
    auto s = std::make_shared<VulkanSampler>();
    s->core = shared_from_this();
    s->label = desc.label;
    VkSamplerCreateInfo ci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    ci.magFilter = to_vk(desc.mag_filter);
    ci.minFilter = to_vk(desc.min_filter);
    ci.mipmapMode =
        desc.mipmap_filter == FilterMode::Linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = to_vk(desc.address_mode_u);
    ci.addressModeV = to_vk(desc.address_mode_v);
    ci.addressModeW = to_vk(desc.address_mode_w);
    ci.minLod = desc.lod_min_clamp;
    ci.maxLod = desc.lod_max_clamp;
    const auto& a = vk_adapter();
    // Anisotropy is enabled only above 1 and when the adapter reports samplerAnisotropy. It is
    // capped by the device limit, so a clamp of 16 on a device allowing 8 gives 8.
    if (desc.anisotropy_clamp > 1 && a.vk_features.samplerAnisotropy) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = std::min<float>(desc.anisotropy_clamp, a.vk_limits.maxSamplerAnisotropy);
    }
    if (desc.compare) {
        ci.compareEnable = VK_TRUE;
        ci.compareOp = vk::to_vk(*desc.compare);
    }
    // Fixed border color for every sampler.
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (!check(vkCreateSampler(device, &ci, nullptr, &s->sampler), "create_sampler", desc.label)) return s;
    set_name(VK_OBJECT_TYPE_SAMPLER, s->sampler, desc.label);
    s->valid = true;
    return s;
}

// ---- Query sets -----------------------------------------------------------------

VulkanQuerySet::~VulkanQuerySet() {
    if (pool) vkDestroyQueryPool(vk_core(core).device, pool, nullptr);
}

// Creates a timestamp pool for Timestamp sets and an occlusion pool for any other type, then
// records a reset of every query.
std::shared_ptr<QuerySetImpl> VulkanDevice::create_query_set(const QuerySetDescriptor& desc) {
    auto q = std::make_shared<VulkanQuerySet>();
    q->core = shared_from_this();
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = desc.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = desc.count;
    if (!check(vkCreateQueryPool(device, &ci, nullptr, &q->pool), "create_query_set", desc.label)) return q;
    set_name(VK_OBJECT_TYPE_QUERY_POOL, q->pool, desc.label);
    // Unwritten queries stay unavailable and resolve to 0.
    CommandContext& ctx = pending_context();
    // Queries must be reset before first use; the reset is recorded in the pending command buffer.
    vkCmdResetQueryPool(ctx.cb, q->pool, 0, desc.count);
    ctx.refs.push_back(q);
    q->valid = true;
    return q;
}

}  // namespace engine_rhi::vk
