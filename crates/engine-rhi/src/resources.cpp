/*
 * Creates the Vulkan objects behind buffers, textures, texture views, samplers and query sets, and
 * records queue writes into them. Each create call builds its impl object first and fills in the
 * label and descriptor fields, then validates; any failure is reported through fail() or report()
 * and the handle is still returned with valid left false. GPU-side setup (zero fills, image
 * clears, query resets, staged uploads) is recorded into the device's pending command context, and
 * the impl is pushed onto ctx.refs so a shared reference stays with those commands.
 * pending_write_epoch marks a resource already written in the current pending batch, so a second
 * write to it first records a full barrier. Buffer mapping moves through Unmapped, Pending and
 * Mapped under core.mutex: map_async queues a PendingMap, and mapped ranges point either into the
 * allocation's host mapping or into a CPU shadow copy that unmap uploads.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "impl.hpp"
#include "object_helpers.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(Buffer)
QV_OBJECT_BASICS(Texture)
QV_OBJECT_BASICS(TextureView)
QV_OBJECT_BASICS(Sampler)
QV_OBJECT_BASICS(QuerySet)

namespace {

// Every buffer gets TRANSFER_DST because creation zero-fills it with vkCmdFillBuffer and queue
// writes copy into it; CopyDst therefore adds nothing. MapWrite also adds TRANSFER_SRC so a
// staging-style buffer can be copied from. Example: Uniform | CopyDst gives TRANSFER_DST |
// UNIFORM_BUFFER.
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

// Does nothing for coherent memory or an allocation with no memory object. The start is rounded
// down to nonCoherentAtomSize, as Vulkan requires, and the size is VK_WHOLE_SIZE, which reaches to
// the end of the memory object and so needs no rounding. The size argument is therefore not used.
// Example: atom 64, allocation offset 1000, offset 0 gives a flush from 960.
void flush_host(DeviceCore& core, const Allocation& a, VkDeviceSize offset, VkDeviceSize size) {
    if (a.coherent || !a.memory) return;
    // Clamped to 1 so the division below can never divide by zero.
    VkDeviceSize atom = std::max<VkDeviceSize>(core.adapter->vk_limits.nonCoherentAtomSize, 1);
    VkMappedMemoryRange r{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    r.memory = a.memory;
    r.offset = (a.offset + offset) / atom * atom;
    r.size = VK_WHOLE_SIZE;
    (void)size;
    vkFlushMappedMemoryRanges(core.device, 1, &r);
}

// Records a copy of `size` bytes from host memory into `dst` at `offset`
// through the staging ring, ahead of the next submission.
void upload_buffer(DeviceCore& core, BufferImpl& dst, std::uint64_t offset, const std::byte* data,
                   std::uint64_t size) {
    VkBuffer src;
    VkDeviceSize src_offset;
    std::byte* ptr;
    // Staging space is 16-byte aligned; if stage() fails the upload is dropped without recording
    // anything.
    if (!core.stage(size, 16, src, src_offset, ptr)) return;
    std::memcpy(ptr, data, size);
    CommandContext& ctx = core.pending_context();
    // A second write to the same resource in the same pending batch must be ordered after the
    // first (the creation fill or an earlier copy), so a full barrier is recorded first.
    if (dst.pending_write_epoch == core.pending_epoch) full_barrier(ctx.cb);
    dst.pending_write_epoch = core.pending_epoch;
    VkBufferCopy region{src_offset, offset, size};
    vkCmdCopyBuffer(ctx.cb, src, dst.buffer, 1, &region);
}

// Shared by create_buffer and create_buffer_init. Fields are set before validation so even a
// failed buffer reports its size and usage. Returns with valid false after any check fails, after
// vkCreateBuffer fails, or when memory runs out; callers must test valid before touching buffer or
// alloc. The lock taken below is released on return, so callers lock core.mutex again for their
// own setup.
std::shared_ptr<BufferImpl> new_buffer(DeviceCore& core, const BufferDescriptor& desc, const char* call) {
    auto b = std::make_shared<BufferImpl>();
    b->core = core.shared_from_this();
    b->label = desc.label;
    b->size = desc.size;
    b->usage = desc.usage;
    const Limits& lim = core.limits;
    if (desc.usage == BufferUsages::None) {
        fail(core, call, desc.label, "usage is empty");
        return b;
    }
    if (desc.size > lim.max_buffer_size) {
        fail(core, call, desc.label, "size {} exceeds the limit {}", desc.size, lim.max_buffer_size);
        return b;
    }
    // A readback buffer may only be a copy target. Example: MapRead | Uniform fails, MapRead |
    // CopyDst passes.
    if (any(desc.usage & BufferUsages::MapRead) && any(desc.usage & ~(BufferUsages::MapRead | BufferUsages::CopyDst))) {
        fail(core, call, desc.label, "MapRead may only be combined with CopyDst");
        return b;
    }
    if (any(desc.usage & BufferUsages::MapWrite) && any(desc.usage & ~(BufferUsages::MapWrite | BufferUsages::CopySrc))) {
        fail(core, call, desc.label, "MapWrite may only be combined with CopySrc");
        return b;
    }
    // The check applies only to mapped_at_creation; an unmapped buffer may have any size within
    // the limit.
    if (desc.mapped_at_creation && desc.size % 4 != 0) {
        fail(core, call, desc.label, "a buffer mapped at creation needs a size that is a multiple of 4, not {}",
             desc.size);
        return b;
    }
    VkBufferCreateInfo ci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Vulkan has no empty buffers; the object still reports its own size.
    ci.size = std::max<std::uint64_t>(desc.size, 4);
    ci.usage = to_vk(desc.usage);
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Held from here to the end of the function, covering the Vulkan create, the allocation and
    // the bind.
    std::lock_guard lock(core.mutex);
    if (!core.check(vkCreateBuffer(core.device, &ci, nullptr, &b->buffer), call, desc.label)) return b;
    core.set_name(VK_OBJECT_TYPE_BUFFER, b->buffer, desc.label);
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(core.device, b->buffer, &req);
    // Plain buffers prefer device-local memory with no requirement. MapRead requires host-visible
    // memory and prefers cached memory; MapWrite requires host-visible memory and prefers coherent
    // memory, which lets flush_host skip the flush.
    VkMemoryPropertyFlags required = 0, preferred = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (any(desc.usage & BufferUsages::MapRead)) {
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    } else if (any(desc.usage & BufferUsages::MapWrite)) {
        required = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
        preferred = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    }
    auto a = core.allocator.allocate(req, required, preferred, true);
    if (!a) {
        // Out-of-memory goes through report with its own error type, not through fail. The buffer
        // is destroyed and its handle nulled so the destructor skips both the destroy and the
        // free.
        core.report(ErrorType::OutOfMemory, fmt::format("{} \"{}\": out of device memory", call, desc.label));
        vkDestroyBuffer(core.device, b->buffer, nullptr);
        b->buffer = VK_NULL_HANDLE;
        return b;
    }
    b->alloc = *a;
    vkBindBufferMemory(core.device, b->buffer, a->memory, a->offset);
    // Follows whether the allocation came back with a host pointer, not the usage flags. It later
    // selects between writing through memset or memcpy and recording a GPU fill or upload.
    b->host_visible = a->mapped != nullptr;
    b->valid = true;
    return b;
}

}  // namespace

// ---- Buffers ----------------------------------------------------------------

BufferImpl::~BufferImpl() {
    // Buffers that failed validation or allocation have no handle, so nothing is destroyed or
    // freed for them.
    if (!buffer) return;
    std::lock_guard lock(core->mutex);
    vkDestroyBuffer(core->device, buffer, nullptr);
    core->allocator.free(alloc);
}

// Returns an invalid buffer without further work when new_buffer failed. Otherwise the contents
// are zeroed and, when requested, the buffer starts in the Mapped state for writing.
Buffer Device::create_buffer(const BufferDescriptor& desc) const {
    auto* core = core_of(owner_);
    if (!core) return {};
    auto b = new_buffer(*core, desc, "create_buffer");
    if (!b->valid) return Buffer(b);
    std::lock_guard lock(core->mutex);
    if (b->host_visible) {
        // Clears at least 4 bytes because the Vulkan buffer was created with at least 4. Example:
        // size 0 clears 4 bytes.
        std::memset(b->alloc.mapped, 0, std::max<std::uint64_t>(desc.size, 4));
        flush_host(*core, b->alloc, 0, desc.size);
    } else {
        CommandContext& ctx = core->pending_context();
        // VK_WHOLE_SIZE also covers the padding up to the 4-byte minimum. Setting the epoch makes
        // a later upload in the same batch place a barrier after this fill.
        vkCmdFillBuffer(ctx.cb, b->buffer, 0, VK_WHOLE_SIZE, 0);
        b->pending_write_epoch = core->pending_epoch;
        ctx.refs.push_back(b);
    }
    if (desc.mapped_at_creation) {
        b->mapped_at_creation = true;
        b->map_state = MapState::Mapped;
        b->map_mode = MapMode::Write;
        b->map_offset = 0;
        b->map_size = desc.size;
        // Device-local memory cannot be written by the CPU, so writes go into a zeroed shadow
        // vector covering the whole buffer, and unmap uploads it.
        if (!b->host_visible) b->shadow.assign(desc.size, std::byte{0});
    }
    return Buffer(b);
}

// Same as create_buffer, but the size comes from the contents and the buffer is never mapped at
// creation.
Buffer Device::create_buffer_init(const BufferInitDescriptor& desc) const {
    auto* core = core_of(owner_);
    if (!core) return {};
    BufferDescriptor bd{desc.label, desc.contents.size(), desc.usage, false};
    auto b = new_buffer(*core, bd, "create_buffer_init");
    if (!b->valid) return Buffer(b);
    std::lock_guard lock(core->mutex);
    if (b->host_visible) {
        // Not yet used by the GPU: write the memory directly.
        std::memset(b->alloc.mapped, 0, std::max<std::uint64_t>(bd.size, 4));
        // The contents cover all of bd.size, so the earlier memset only matters for the bytes past
        // the reported size.
        if (!desc.contents.empty()) std::memcpy(b->alloc.mapped, desc.contents.data(), desc.contents.size());
        flush_host(*core, b->alloc, 0, bd.size);
    } else if (!desc.contents.empty()) {
        upload_buffer(*core, *b, 0, desc.contents.data(), desc.contents.size());
        core->pending_context().refs.push_back(b);
    }
    return Buffer(b);
}

std::uint64_t Buffer::size() const { return impl_ ? impl_->size : 0; }
BufferUsages Buffer::usage() const { return impl_ ? impl_->usage : BufferUsages::None; }
// Locks because map_async and unmap change map_state under core.mutex.
MapState Buffer::map_state() const {
    if (!impl_) return MapState::Unmapped;
    std::lock_guard lock(impl_->core->mutex);
    return impl_->map_state;
}

// A size of nullopt binds from offset 0 to the end of the buffer.
BufferBinding Buffer::as_entire_binding() const { return BufferBinding{*this, 0, std::nullopt}; }

// Every outcome, rejection included, appends a PendingMap, so the callback is always delivered
// through pending_maps and never run inline. A rejected entry carries its failing status and
// serial 0. The checks run in a fixed order: teardown, invalid buffer, map state, usage, range,
// then device loss.
void Buffer::map_async(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size,
                       MapCallback callback) const {
    if (!impl_) return;
    BufferImpl& b = *impl_;
    DeviceCore& core = *b.core;
    std::lock_guard lock(core.mutex);
    PendingMap m;
    m.buffer = impl_;
    m.callback = std::move(callback);
    auto reject = [&](MapAsyncStatus status) {
        m.status = status;
        m.serial = 0;
        core.pending_maps.push_back(std::move(m));
    };
    if (core.torn_down) return reject(MapAsyncStatus::Aborted);
    if (!b.valid) return reject(MapAsyncStatus::ValidationError);
    // Without an explicit size the map runs to the end of the buffer. An offset past the end gives
    // 0, and the range check below then rejects it.
    std::uint64_t sz = size.value_or(offset <= b.size ? b.size - offset : 0);
    if (b.map_state != MapState::Unmapped) {
        fail(core, "map_async", b.label, "the buffer is already mapped or being mapped");
        return reject(MapAsyncStatus::ValidationError);
    }
    BufferUsages need = mode == MapMode::Read ? BufferUsages::MapRead : BufferUsages::MapWrite;
    if (!any(b.usage & need)) {
        fail(core, "map_async", b.label, "the buffer lacks the usage {}", mode == MapMode::Read ? "MapRead" : "MapWrite");
        return reject(MapAsyncStatus::ValidationError);
    }
    // The offset must be 8-aligned and the size 4-aligned. offset > b.size is tested before b.size
    // - offset is computed, so the subtraction cannot wrap. Example: offset 8, size 12 on a
    // 16-byte buffer fails because 12 > 8.
    if (offset % 8 != 0 || sz % 4 != 0 || offset > b.size || sz > b.size - offset) {
        fail(core, "map_async", b.label, "range {}+{} is misaligned or outside the buffer of {} bytes", offset, sz,
             b.size);
        return reject(MapAsyncStatus::ValidationError);
    }
    if (core.lost) return reject(MapAsyncStatus::DeviceLost);
    // Uploads still waiting for a submission must land before the mapping.
    if (b.pending_write_epoch == core.pending_epoch && core.pending) core.flush_pending();
    b.map_state = MapState::Pending;
    b.map_mode = mode;
    b.map_offset = offset;
    b.map_size = sz;
    // The serial is read after the possible flush_pending, so the recorded submission includes the
    // uploads that were just flushed.
    m.serial = core.last_submitted();
    core.pending_maps.push_back(std::move(m));
}

namespace {
// Shared by both mapped-range getters, which call it with core.mutex held. The offset is an
// absolute buffer offset that must lie inside the mapped window. Without a size, the range runs to
// the end of the window. Example: map 256+512, offset 512 gives 256 bytes.
std::byte* mapped_ptr(const BufferImpl& b, std::uint64_t offset, std::optional<std::uint64_t> size,
                      std::uint64_t& out_size) {
    DeviceCore& core = *b.core;
    out_size = 0;
    if (!b.valid) return nullptr;
    if (b.map_state != MapState::Mapped) {
        fail(core, "get_mapped_range", b.label, "the buffer is not mapped");
        return nullptr;
    }
    std::uint64_t end_of_map = b.map_offset + b.map_size;
    std::uint64_t sz = size.value_or(offset <= end_of_map ? end_of_map - offset : 0);
    if (offset < b.map_offset || offset > end_of_map || sz > end_of_map - offset) {
        fail(core, "get_mapped_range", b.label, "range {}+{} is outside the mapped range {}+{}", offset, sz,
             b.map_offset, b.map_size);
        return nullptr;
    }
    out_size = sz;
    // A buffer mapped at creation without host-visible memory is served from the shadow copy. It
    // starts at buffer offset 0 because that map covers the whole buffer, so the same offset
    // indexes it.
    if (!b.shadow.empty() || (b.mapped_at_creation && !b.host_visible)) {
        // const_cast is needed because b arrives as const while the mutable getter hands out
        // writable bytes.
        return const_cast<std::byte*>(b.shadow.data()) + offset;
    }
    return b.alloc.mapped + offset;
}
}  // namespace

// Gives an empty span when the handle is null or mapped_ptr rejects the range.
std::span<const std::byte> Buffer::get_mapped_range(std::uint64_t offset, std::optional<std::uint64_t> size) const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->core->mutex);
    std::uint64_t n;
    std::byte* p = mapped_ptr(*impl_, offset, size, n);
    return p ? std::span<const std::byte>(p, n) : std::span<const std::byte>();
}

// Same checks as get_mapped_range; the span is writable, even for a buffer mapped for reading.
std::span<std::byte> Buffer::get_mapped_range_mut(std::uint64_t offset, std::optional<std::uint64_t> size) const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->core->mutex);
    std::uint64_t n;
    std::byte* p = mapped_ptr(*impl_, offset, size, n);
    return p ? std::span<std::byte>(p, n) : std::span<std::byte>();
}

// Pending maps are cancelled, and Mapped buffers have their writes pushed to the GPU. The state
// always ends up Unmapped, even when the buffer was already unmapped.
void Buffer::unmap() const {
    if (!impl_) return;
    BufferImpl& b = *impl_;
    DeviceCore& core = *b.core;
    MapCallback aborted;
    {
        std::lock_guard lock(core.mutex);
        if (b.map_state == MapState::Pending) {
            // Only the queued entry with Success status is the live request; rejected entries for
            // the same buffer keep their own status and are left alone.
            auto it = std::find_if(core.pending_maps.begin(), core.pending_maps.end(), [&](const PendingMap& m) {
                return m.buffer.get() == &b && m.status == MapAsyncStatus::Success;
            });
            if (it != core.pending_maps.end()) {
                // The callback is moved out and called after the lock is released, since
                // std::mutex is not recursive and the callback may call back into the device.
                aborted = std::move(it->callback);
                core.pending_maps.erase(it);
            }
        } else if (b.map_state == MapState::Mapped) {
            if (b.mapped_at_creation && !b.host_visible) {
                if (!b.shadow.empty() && !core.torn_down) {
                    // Skipped after teardown and for a zero-size buffer. The whole shadow is
                    // uploaded even when only part of it was written.
                    upload_buffer(core, b, 0, b.shadow.data(), b.shadow.size());
                    core.pending_context().refs.push_back(impl_);
                }
                b.shadow.clear();
                // Releases the shadow's memory as well as its contents, since it is not used
                // again.
                b.shadow.shrink_to_fit();
            } else if (b.map_mode == MapMode::Write || b.mapped_at_creation) {
                // Read maps need no flush. Write maps and mappings made at creation flush the
                // mapped window.
                flush_host(core, b.alloc, b.map_offset, b.map_size);
            }
        }
        b.mapped_at_creation = false;
        b.map_state = MapState::Unmapped;
    }
    if (aborted) aborted(MapAsyncStatus::Aborted);
}

// ---- Textures -----------------------------------------------------------------

TextureImpl::~TextureImpl() {
    // Images this object does not own (owns_image false) are neither destroyed nor freed here.
    if (!image || !owns_image) return;
    std::lock_guard lock(core->mutex);
    vkDestroyImage(core->device, image, nullptr);
    core->allocator.free(alloc);
}

// Validation runs before any Vulkan call, and the first failure returns an invalid texture. A
// valid texture is bound to device-local memory, moved to the GENERAL layout and cleared in the
// pending batch.
Texture Device::create_texture(const TextureDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto t = std::make_shared<TextureImpl>();
    t->core = core.shared_from_this();
    t->label = desc.label;
    t->desc = desc;
    const char* call = "create_texture";
    const Limits& lim = core.limits;
    const Extent3d& s = desc.size;
    if (desc.dimension != TextureDimension::D2) {
        fail(core, call, desc.label, "only two-dimensional textures are supported");
        return Texture(t);
    }
    if (desc.format == TextureFormat::Undefined) {
        fail(core, call, desc.label, "the format is undefined");
        return Texture(t);
    }
    if (s.width == 0 || s.height == 0 || s.width > lim.max_texture_dimension_2d ||
        s.height > lim.max_texture_dimension_2d) {
        fail(core, call, desc.label, "size {}x{} is outside 1..{} per side", s.width, s.height,
             lim.max_texture_dimension_2d);
        return Texture(t);
    }
    if (s.depth_or_array_layers == 0 || s.depth_or_array_layers > lim.max_texture_array_layers) {
        fail(core, call, desc.label, "{} array layers is outside 1..{}", s.depth_or_array_layers,
             lim.max_texture_array_layers);
        return Texture(t);
    }
    std::uint32_t max_mips = 1;
    // Counts one level per halving of the longer side. Example: 1000x600 halves through 500, 250,
    // 125, 62, 31, 15, 7, 3, 1, giving 10 levels.
    for (std::uint32_t side = std::max(s.width, s.height); side > 1; side /= 2) ++max_mips;
    if (desc.mip_level_count == 0 || desc.mip_level_count > max_mips) {
        fail(core, call, desc.label, "{} mip levels is outside 1..{}", desc.mip_level_count, max_mips);
        return Texture(t);
    }
    if (desc.sample_count != 1 && desc.sample_count != 4) {
        fail(core, call, desc.label, "sample count {} is neither 1 nor 4", desc.sample_count);
        return Texture(t);
    }
    // A 4-sample texture must have exactly one mip, one layer and the RenderAttachment usage.
    if (desc.sample_count == 4 && (desc.mip_level_count != 1 || s.depth_or_array_layers != 1 ||
                                   !any(desc.usage & TextureUsages::RenderAttachment))) {
        fail(core, call, desc.label, "a multisampled texture needs one mip, one layer and RenderAttachment");
        return Texture(t);
    }
    if (desc.usage == TextureUsages::None) {
        fail(core, call, desc.label, "usage is empty");
        return Texture(t);
    }
    // Entries equal to the texture's own format are ignored. Any other entry must be the sRGB or
    // linear partner of an Rgba8 or Bgra8 format, and its presence makes the image mutable-format.
    bool mutable_format = false;
    for (auto vf : desc.view_formats) {
        if (vf == desc.format) continue;
        bool pair = (vf == TextureFormat::Rgba8Unorm && desc.format == TextureFormat::Rgba8UnormSrgb) ||
                    (vf == TextureFormat::Rgba8UnormSrgb && desc.format == TextureFormat::Rgba8Unorm) ||
                    (vf == TextureFormat::Bgra8Unorm && desc.format == TextureFormat::Bgra8UnormSrgb) ||
                    (vf == TextureFormat::Bgra8UnormSrgb && desc.format == TextureFormat::Bgra8Unorm);
        if (!pair) {
            fail(core, call, desc.label, "view format {} is not the sRGB pair of {}", to_string(vf),
                 to_string(desc.format));
            return Texture(t);
        }
        mutable_format = true;
    }

    // Always added because every texture is cleared with a transfer command at creation.
    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;  // zero-clear at creation
    if (any(desc.usage & TextureUsages::CopySrc)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    if (any(desc.usage & TextureUsages::TextureBinding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    if (any(desc.usage & TextureUsages::StorageBinding)) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
    if (any(desc.usage & TextureUsages::RenderAttachment))
        usage |= is_depth(desc.format) ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT
                                       : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;

    VkFormat vkf = to_vk(desc.format);
    VkImageFormatProperties ifp;
    VkImageCreateFlags flags = mutable_format ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
    // Asks the device whether this format, tiling, usage and flag combination can be created at
    // all; a failure becomes a validation error, not an out-of-memory error.
    if (vkGetPhysicalDeviceImageFormatProperties(core.adapter->physical, vkf, VK_IMAGE_TYPE_2D,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, flags, &ifp) != VK_SUCCESS) {
        fail(core, call, desc.label, "format {} does not support the requested usages", to_string(desc.format));
        return Texture(t);
    }

    VkImageCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.flags = flags;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = vkf;
    ci.extent = {s.width, s.height, 1};
    ci.mipLevels = desc.mip_level_count;
    ci.arrayLayers = s.depth_or_array_layers;
    ci.samples = desc.sample_count == 4 ? VK_SAMPLE_COUNT_4_BIT : VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The format list names the texture's own format first, then every extra view format. It is
    // chained only on API 1.2 or newer; older versions create the mutable image without it.
    std::vector<VkFormat> list;
    VkImageFormatListCreateInfo fl{VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO};
    if (mutable_format) {
        list.push_back(vkf);
        for (auto vf : desc.view_formats)
            if (vf != desc.format) list.push_back(to_vk(vf));
        fl.viewFormatCount = static_cast<std::uint32_t>(list.size());
        fl.pViewFormats = list.data();
        if (core.adapter->api_version >= VK_API_VERSION_1_2) ci.pNext = &fl;
    }

    std::lock_guard lock(core.mutex);
    if (!core.check(vkCreateImage(core.device, &ci, nullptr, &t->image), call, desc.label)) return Texture(t);
    core.set_name(VK_OBJECT_TYPE_IMAGE, t->image, desc.label);
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(core.device, t->image, &req);
    // No memory property is required; device-local memory is preferred.
    auto a = core.allocator.allocate(req, 0, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, false);
    if (!a) {
        core.report(ErrorType::OutOfMemory, fmt::format("{} \"{}\": out of device memory", call, desc.label));
        vkDestroyImage(core.device, t->image, nullptr);
        t->image = VK_NULL_HANDLE;
        return Texture(t);
    }
    t->alloc = *a;
    vkBindImageMemory(core.device, t->image, a->memory, a->offset);

    // Every texture lives in the GENERAL layout; it starts zeroed.
    CommandContext& ctx = core.pending_context();
    // Covers every mip and layer, so the transition and the clear touch the whole image.
    VkImageSubresourceRange range{aspect_of(desc.format), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.srcAccessMask = 0;
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = t->image;
    ib.subresourceRange = range;
    // The transition from UNDEFINED to GENERAL must come before the clear, which requires the
    // image to be in that layout.
    vkCmdPipelineBarrier(ctx.cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &ib);
    if (is_depth(desc.format)) {
        VkClearDepthStencilValue v{0.0f, 0};
        // Depth is cleared to 0.0 with stencil 0.
        vkCmdClearDepthStencilImage(ctx.cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    } else {
        VkClearColorValue v{};
        vkCmdClearColorImage(ctx.cb, t->image, VK_IMAGE_LAYOUT_GENERAL, &v, 1, &range);
    }
    // Marks the clear as this batch's write, so a write_texture in the same batch first records a
    // barrier.
    t->pending_write_epoch = core.pending_epoch;
    ctx.refs.push_back(t);
    t->valid = true;
    return Texture(t);
}

// Each accessor on a null handle returns a zero or empty value instead of failing.
Extent3d Texture::size() const { return impl_ ? impl_->desc.size : Extent3d{0, 0, 0}; }
std::uint32_t Texture::mip_level_count() const { return impl_ ? impl_->desc.mip_level_count : 0; }
std::uint32_t Texture::sample_count() const { return impl_ ? impl_->desc.sample_count : 0; }
TextureFormat Texture::format() const { return impl_ ? impl_->desc.format : TextureFormat::Undefined; }
TextureUsages Texture::usage() const { return impl_ ? impl_->desc.usage : TextureUsages::None; }

// Destroys the view under the device lock, then nulls the handle and clears valid, so a second
// call, such as from the destructor, does nothing.
void TextureViewImpl::release() {
    if (view && texture) {
        std::lock_guard lock(texture->core->mutex);
        vkDestroyImageView(texture->core->device, view, nullptr);
    }
    view = VK_NULL_HANDLE;
    valid = false;
}

TextureViewImpl::~TextureViewImpl() { release(); }

// A view of an invalid texture is returned invalid without a new error, since the texture already
// reported its own. Defaults: the texture's format, D2Array when it has more than one layer, all
// remaining mips, and one layer for D2 or all remaining layers otherwise. Example: a 6-layer
// texture with base layer 2 and no count gives a D2Array view of 4 layers.
TextureView Texture::create_view(const TextureViewDescriptor& desc) const {
    if (!impl_) return {};
    TextureImpl& t = *impl_;
    auto v = std::make_shared<TextureViewImpl>();
    v->texture = impl_;
    v->label = desc.label.empty() ? t.label : desc.label;
    if (!t.valid) return TextureView(v);
    DeviceCore& core = *t.core;
    const char* call = "create_view";

    TextureFormat format = desc.format.value_or(t.desc.format);
    std::uint32_t layers = t.desc.size.depth_or_array_layers;
    TextureViewDimension dim =
        desc.dimension.value_or(layers > 1 ? TextureViewDimension::D2Array : TextureViewDimension::D2);
    std::uint32_t mips = t.desc.mip_level_count;
    if (desc.base_mip_level >= mips) {
        fail(core, call, v->label, "base mip level {} is not below {}", desc.base_mip_level, mips);
        return TextureView(v);
    }
    std::uint32_t mip_count = desc.mip_level_count.value_or(mips - desc.base_mip_level);
    if (desc.base_array_layer >= layers) {
        fail(core, call, v->label, "base array layer {} is not below {}", desc.base_array_layer, layers);
        return TextureView(v);
    }
    std::uint32_t layer_count = desc.array_layer_count.value_or(
        dim == TextureViewDimension::D2 ? 1 : layers - desc.base_array_layer);
    // Both counts are compared against what remains above the base, and the bases were checked to
    // be below their totals, so the subtractions cannot wrap.
    if (mip_count == 0 || mip_count > mips - desc.base_mip_level || layer_count == 0 ||
        layer_count > layers - desc.base_array_layer) {
        fail(core, call, v->label, "mips {}+{} or layers {}+{} are outside the texture", desc.base_mip_level,
             mip_count, desc.base_array_layer, layer_count);
        return TextureView(v);
    }
    if (dim != TextureViewDimension::D2 && dim != TextureViewDimension::D2Array) {
        fail(core, call, v->label, "only 2-D and 2-D array views are supported");
        return TextureView(v);
    }
    if (dim == TextureViewDimension::D2 && layer_count != 1) {
        fail(core, call, v->label, "a 2-D view covers one layer, not {}", layer_count);
        return TextureView(v);
    }
    if (format != t.desc.format &&
        std::find(t.desc.view_formats.begin(), t.desc.view_formats.end(), format) == t.desc.view_formats.end()) {
        fail(core, call, v->label, "format {} is not among the texture's view formats", to_string(format));
        return TextureView(v);
    }
    // Stencil-only views are always rejected; a depth-only view needs a depth format.
    if (desc.aspect == TextureAspect::StencilOnly || (desc.aspect == TextureAspect::DepthOnly && !is_depth(format))) {
        fail(core, call, v->label, "aspect does not exist in format {}", to_string(format));
        return TextureView(v);
    }

    // Only a descriptor with every field left at its default counts, the label included, so a
    // cached view never carries a caller's label or subrange.
    bool is_default = !desc.format && !desc.dimension && desc.aspect == TextureAspect::All &&
                      desc.base_mip_level == 0 && !desc.mip_level_count && desc.base_array_layer == 0 &&
                      !desc.array_layer_count && desc.label.empty();
    if (t.swapchain && is_default) {
        // The frame's view of a surface image is made once per image.
        if (auto cached = t.default_view.lock()) return TextureView(cached);
    }

    VkImageViewCreateInfo ci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    ci.image = t.image;
    ci.viewType = dim == TextureViewDimension::D2 ? VK_IMAGE_VIEW_TYPE_2D : VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    ci.format = to_vk(format);
    // Uses the aspect of the view format, not desc.aspect, which is stored only on the view
    // object.
    ci.subresourceRange = {aspect_of(format), desc.base_mip_level, mip_count, desc.base_array_layer, layer_count};
    std::lock_guard lock(core.mutex);
    if (!core.check(vkCreateImageView(core.device, &ci, nullptr, &v->view), call, v->label)) return TextureView(v);
    core.set_name(VK_OBJECT_TYPE_IMAGE_VIEW, v->view, v->label);
    v->format = format;
    v->dimension = dim;
    v->aspect = desc.aspect;
    v->base_mip = desc.base_mip_level;
    v->mip_count = mip_count;
    v->base_layer = desc.base_array_layer;
    v->layer_count = layer_count;
    v->valid = true;
    return TextureView(v);
}

// Returns a handle that shares the view's texture, or an empty handle.
Texture TextureView::texture() const { return impl_ ? Texture(impl_->texture) : Texture(); }

// ---- Samplers -----------------------------------------------------------------

SamplerImpl::~SamplerImpl() {
    // Destroyed without taking core.mutex, unlike buffers, textures and views.
    if (sampler) vkDestroySampler(core->device, sampler, nullptr);
}

bool Sampler::is_comparison() const { return impl_ && impl_->comparison; }
bool Sampler::is_filtering() const { return impl_ && impl_->filtering; }

namespace {
// ClampToEdge and any value not listed both fall through to clamp-to-edge.
VkSamplerAddressMode to_vk(AddressMode m) {
    switch (m) {
        case AddressMode::Repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
        case AddressMode::MirrorRepeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
        case AddressMode::ClampToEdge: break;
    }
    return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}
VkFilter to_vk(FilterMode m) { return m == FilterMode::Linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }
}  // namespace

// No memory or command recording is involved; the sampler is valid once vkCreateSampler succeeds.
Sampler Device::create_sampler(const SamplerDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto s = std::make_shared<SamplerImpl>();
    s->core = core.shared_from_this();
    s->label = desc.label;
    const char* call = "create_sampler";
    // Written with negations so that NaN bounds also fail. Example: min 0 with max NaN is
    // rejected.
    if (!(desc.lod_min_clamp >= 0.0f) || !(desc.lod_max_clamp >= desc.lod_min_clamp)) {
        fail(core, call, desc.label, "LOD clamp {}..{} is not a range from 0 up", desc.lod_min_clamp,
             desc.lod_max_clamp);
        return Sampler(s);
    }
    if (desc.anisotropy_clamp < 1) {
        fail(core, call, desc.label, "anisotropy clamp 0 is below 1");
        return Sampler(s);
    }
    // Anisotropy above 1 requires the mag, min and mipmap filters all to be Linear.
    if (desc.anisotropy_clamp > 1 && (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
                                      desc.mipmap_filter != FilterMode::Linear)) {
        fail(core, call, desc.label, "anisotropic filtering needs linear filters");
        return Sampler(s);
    }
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
    const auto& a = *core.adapter;
    // When the device lacks samplerAnisotropy, the clamp is ignored without an error. Otherwise it
    // is capped at the device maximum: a clamp of 16 on a device limit of 8 gives 8.
    if (desc.anisotropy_clamp > 1 && a.vk_features.samplerAnisotropy) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = std::min<float>(desc.anisotropy_clamp, a.vk_limits.maxSamplerAnisotropy);
    }
    if (desc.compare) {
        ci.compareEnable = VK_TRUE;
        ci.compareOp = to_vk(*desc.compare);
    }
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (!core.check(vkCreateSampler(core.device, &ci, nullptr, &s->sampler), call, desc.label)) return Sampler(s);
    core.set_name(VK_OBJECT_TYPE_SAMPLER, s->sampler, desc.label);
    // These flags are set only on success; a failed sampler reports neither comparison nor
    // filtering.
    s->comparison = desc.compare.has_value();
    // True when any one of the three filters is Linear.
    s->filtering = desc.mag_filter == FilterMode::Linear || desc.min_filter == FilterMode::Linear ||
                   desc.mipmap_filter == FilterMode::Linear;
    s->valid = true;
    return Sampler(s);
}

// ---- Query sets -----------------------------------------------------------------

QuerySetImpl::~QuerySetImpl() {
    if (pool) vkDestroyQueryPool(core->device, pool, nullptr);
}

// A null handle reports Timestamp and a count of 0.
QueryType QuerySet::type() const { return impl_ ? impl_->type : QueryType::Timestamp; }
std::uint32_t QuerySet::count() const { return impl_ ? impl_->count : 0; }

// The count is limited to 1..4096, and timestamp sets need the TimestampQuery feature on the
// device. The pool is reset in the pending batch, because Vulkan queries must be reset before
// first use.
QuerySet Device::create_query_set(const QuerySetDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    auto q = std::make_shared<QuerySetImpl>();
    q->core = core.shared_from_this();
    q->label = desc.label;
    q->type = desc.type;
    q->count = desc.count;
    const char* call = "create_query_set";
    if (desc.count == 0 || desc.count > 4096) {
        fail(core, call, desc.label, "count {} is outside 1..4096", desc.count);
        return QuerySet(q);
    }
    if (desc.type == QueryType::Timestamp && !any(core.features & Features::TimestampQuery)) {
        fail(core, call, desc.label, "the device was created without TimestampQuery");
        return QuerySet(q);
    }
    VkQueryPoolCreateInfo ci{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
    ci.queryType = desc.type == QueryType::Timestamp ? VK_QUERY_TYPE_TIMESTAMP : VK_QUERY_TYPE_OCCLUSION;
    ci.queryCount = desc.count;
    std::lock_guard lock(core.mutex);
    if (!core.check(vkCreateQueryPool(core.device, &ci, nullptr, &q->pool), call, desc.label)) return QuerySet(q);
    core.set_name(VK_OBJECT_TYPE_QUERY_POOL, q->pool, desc.label);
    // Unwritten queries stay unavailable and resolve to 0.
    CommandContext& ctx = core.pending_context();
    vkCmdResetQueryPool(ctx.cb, q->pool, 0, desc.count);
    ctx.refs.push_back(q);
    q->valid = true;
    return QuerySet(q);
}

// ---- Queue writes -----------------------------------------------------------------

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    auto* core_p = core_of(owner_);
    if (!core_p || !buffer || !buffer.impl()->valid) return;
    DeviceCore& core = *core_p;
    BufferImpl& b = *buffer.impl();
    std::lock_guard lock(core.mutex);
    const char* call = "write_buffer";
    if (!any(b.usage & BufferUsages::CopyDst)) {
        fail(core, call, b.label, "the buffer lacks the usage CopyDst");
        return;
    }
    if (offset % 4 != 0 || data.size() % 4 != 0) {
        fail(core, call, b.label, "offset {} and size {} must be multiples of 4", offset, data.size());
        return;
    }
    // offset > b.size is tested first, so b.size - offset cannot wrap.
    if (offset > b.size || data.size() > b.size - offset) {
        fail(core, call, b.label, "{} bytes at offset {} do not fit in {} bytes", data.size(), offset, b.size);
        return;
    }
    if (b.map_state != MapState::Unmapped) {
        fail(core, call, b.label, "the buffer is mapped");
        return;
    }
    // Empty data still goes through validation, so bad arguments are reported even though nothing
    // is recorded.
    if (data.empty() || core.torn_down) return;
    upload_buffer(core, b, offset, data.data(), data.size());
    CommandContext& ctx = core.pending_context();
    // Consecutive writes to the same buffer add only one reference.
    if (ctx.refs.empty() || ctx.refs.back().get() != &b) ctx.refs.push_back(buffer.impl());
}

// Packs the caller's rows tightly into staging memory and records one buffer-to-image copy into
// the GENERAL layout. Depth formats are refused. A null or invalid texture returns without any
// error.
void Queue::write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                          const TextureDataLayout& layout, Extent3d size) const {
    auto* core_p = core_of(owner_);
    if (!core_p || !dst.texture || !dst.texture.impl()->valid) return;
    DeviceCore& core = *core_p;
    TextureImpl& t = *dst.texture.impl();
    std::lock_guard lock(core.mutex);
    const char* call = "write_texture";
    if (!any(t.desc.usage & TextureUsages::CopyDst)) {
        fail(core, call, t.label, "the texture lacks the usage CopyDst");
        return;
    }
    if (is_depth(t.desc.format)) {
        fail(core, call, t.label, "depth textures cannot be written from the queue");
        return;
    }
    if (dst.mip_level >= t.desc.mip_level_count) {
        fail(core, call, t.label, "mip level {} does not exist", dst.mip_level);
        return;
    }
    // Mip sizes are halved per level with a floor of 1. Example: width 100 at mip 3 gives 12;
    // width 1 at mip 2 gives 1.
    std::uint32_t mw = std::max(t.desc.size.width >> dst.mip_level, 1u);
    std::uint32_t mh = std::max(t.desc.size.height >> dst.mip_level, 1u);
    // Each sum is done in 64 bits so a large origin plus extent cannot wrap around and pass.
    if (dst.origin.x + std::uint64_t(size.width) > mw || dst.origin.y + std::uint64_t(size.height) > mh ||
        dst.origin.z + std::uint64_t(size.depth_or_array_layers) > t.desc.size.depth_or_array_layers) {
        fail(core, call, t.label, "region {}x{}x{} at ({}, {}, {}) is outside the {}x{}x{} texture", size.width,
             size.height, size.depth_or_array_layers, dst.origin.x, dst.origin.y, dst.origin.z, mw, mh,
             t.desc.size.depth_or_array_layers);
        return;
    }
    std::uint64_t texel = texel_size(t.desc.format);
    std::uint64_t row = texel * size.width;
    // Both strides default to the packed row and the copy height; bytes_per_row may only be left
    // out for a single row in a single layer.
    std::uint64_t bpr = layout.bytes_per_row.value_or(static_cast<std::uint32_t>(row));
    std::uint64_t rpi = layout.rows_per_image.value_or(size.height);
    if ((size.height > 1 || size.depth_or_array_layers > 1) && !layout.bytes_per_row) {
        fail(core, call, t.label, "bytes_per_row is needed for more than one row");
        return;
    }
    if (bpr < row || (size.depth_or_array_layers > 1 && rpi < size.height)) {
        fail(core, call, t.label, "bytes_per_row {} or rows_per_image {} is too small", bpr, rpi);
        return;
    }
    std::uint64_t needed = 0;
    if (size.width && size.height && size.depth_or_array_layers) {
        // The last layer and last row need only one packed row, not a full stride. Example: offset
        // 0, bpr 256, rpi 4, 10x4x2 of 4-byte texels gives row 40 and needed 1024 + 768 + 40 =
        // 1832.
        needed = layout.offset + bpr * rpi * (size.depth_or_array_layers - 1) + bpr * (size.height - 1) + row;
    }
    if (data.size() < needed) {
        fail(core, call, t.label, "{} bytes of data, {} needed for {}x{}x{}", data.size(), needed, size.width,
             size.height, size.depth_or_array_layers);
        return;
    }
    // Zero-size copies stop here after full validation.
    if (needed == 0 || core.torn_down) return;

    // Staging holds only the packed rows: 40 bytes x 4 rows x 2 layers is 320 bytes in the example
    // above.
    std::uint64_t total = row * size.height * size.depth_or_array_layers;
    VkBuffer src;
    VkDeviceSize src_offset;
    std::byte* ptr;
    if (!core.stage(total, 16, src, src_offset, ptr)) return;
    // Rows are packed tightly in the staging memory.
    for (std::uint32_t z = 0; z < size.depth_or_array_layers; ++z) {
        for (std::uint32_t y = 0; y < size.height; ++y) {
            // The destination index counts rows across layers, (z * height + y) * row. The source
            // stride uses the caller's bpr and rpi.
            std::memcpy(ptr + (std::uint64_t(z) * size.height + y) * row,
                        data.data() + layout.offset + z * bpr * rpi + y * bpr, row);
        }
    }
    CommandContext& ctx = core.pending_context();
    if (t.pending_write_epoch == core.pending_epoch) full_barrier(ctx.cb);
    t.pending_write_epoch = core.pending_epoch;
    VkBufferImageCopy region{};
    region.bufferOffset = src_offset;
    // Array layers are selected through the subresource starting at origin.z, so the image extent
    // and offset keep a depth of 1 and a z of 0.
    region.imageSubresource = {aspect_of(t.desc.format), dst.mip_level, dst.origin.z, size.depth_or_array_layers};
    region.imageOffset = {static_cast<std::int32_t>(dst.origin.x), static_cast<std::int32_t>(dst.origin.y), 0};
    // bufferRowLength and bufferImageHeight stay 0, which tells Vulkan the rows are tightly
    // packed, matching the staging layout.
    region.imageExtent = {size.width, size.height, 1};
    vkCmdCopyBufferToImage(ctx.cb, src, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    ctx.refs.push_back(dst.texture.impl());
}

}  // namespace engine_rhi
