/*
 * Creates GPU buffers after checking their descriptors, and handles mapping, reading or writing
 * mapped ranges, unmapping, and queue writes. Each call finds the owning DeviceCore, checks its
 * rules and reports any break through fail, then takes the core's mutex before it touches shared
 * state. A descriptor that fails its checks still gives a Buffer, but its impl is never marked
 * valid, so later calls on it do nothing without a further report. map_async moves a buffer to
 * Pending and queues a PendingMap on the core, get_mapped_range needs the Mapped state, and unmap
 * always sets it back to Unmapped.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(Buffer)

namespace {

// Checks a buffer descriptor; false (reported) when it breaks a rule.
bool check_buffer(DeviceCore& core, const BufferDescriptor& desc, const char* call) {
    const Limits& lim = core.limits;
    if (desc.usage == BufferUsages::None) {
        fail(core, call, desc.label, "usage is empty");
        return false;
    }
    // Sizes are checked against the device's limit before any memory is asked for, so an oversized
    // request never reaches the core.
    if (desc.size > lim.max_buffer_size) {
        fail(core, call, desc.label, "size {} exceeds the limit {}", desc.size, lim.max_buffer_size);
        return false;
    }
    // Masking out the two allowed bits leaves anything else: MapRead|CopyDst passes, while
    // MapRead|Vertex leaves Vertex set and fails.
    if (any(desc.usage & BufferUsages::MapRead) && any(desc.usage & ~(BufferUsages::MapRead | BufferUsages::CopyDst))) {
        fail(core, call, desc.label, "MapRead may only be combined with CopyDst");
        return false;
    }
    if (any(desc.usage & BufferUsages::MapWrite) && any(desc.usage & ~(BufferUsages::MapWrite | BufferUsages::CopySrc))) {
        fail(core, call, desc.label, "MapWrite may only be combined with CopySrc");
        return false;
    }
    // For example, a size of 6 is refused here and a size of 8 passes.
    if (desc.mapped_at_creation && desc.size % 4 != 0) {
        fail(core, call, desc.label, "a buffer mapped at creation needs a size that is a multiple of 4, not {}",
             desc.size);
        return false;
    }
    return true;
}

// Records the requested label, size and usage but never sets valid, so size() and usage() report
// what was asked while calls that test valid ignore the buffer.
std::shared_ptr<BufferImpl> invalid_buffer(DeviceCore& core, const BufferDescriptor& desc) {
    auto b = std::make_shared<BufferImpl>();
    b->core = core.shared_from_this();
    b->label = desc.label;
    b->size = desc.size;
    b->usage = desc.usage;
    return b;
}

}  // namespace

Buffer Device::create_buffer(const BufferDescriptor& desc) const {
    auto* core = core_of(owner_);
    if (!core) return {};
    const char* call = "create_buffer";
    // A refused descriptor is turned into an invalid impl before the mutex is taken, and that impl
    // is never passed to core->create_buffer.
    if (!check_buffer(*core, desc, call)) return Buffer(invalid_buffer(*core, desc));
    std::lock_guard lock(core->mutex);
    auto b = core->create_buffer(desc, call, true);
    // A buffer mapped at creation is at once a write mapping of its whole size from offset 0, with
    // no map_async needed.
    if (b->valid && desc.mapped_at_creation) {
        b->mapped_at_creation = true;
        b->map_state = MapState::Mapped;
        b->map_mode = MapMode::Write;
        b->map_offset = 0;
        b->map_size = desc.size;
        // When the core gives no mapped pointer, writes go to a zero-filled shadow of desc.size
        // bytes, which unmap copies into the buffer.
        if (!core->mapped_memory(*b)) b->shadow.assign(desc.size, std::byte{0});
    }
    return Buffer(b);
}

Buffer Device::create_buffer_init(const BufferInitDescriptor& desc) const {
    auto* core = core_of(owner_);
    if (!core) return {};
    const char* call = "create_buffer_init";
    // The contents' length becomes the size and mapped_at_creation is false, so 12 bytes of
    // contents give a 12-byte buffer and the multiple-of-4 rule never applies here.
    BufferDescriptor bd{desc.label, desc.contents.size(), desc.usage, false};
    if (!check_buffer(*core, bd, call)) return Buffer(invalid_buffer(*core, bd));
    std::lock_guard lock(core->mutex);
    // The third argument is true only for empty contents; data is copied through fill_new_buffer
    // only when there is some.
    auto b = core->create_buffer(bd, call, desc.contents.empty());
    if (b->valid && !desc.contents.empty()) core->fill_new_buffer(*b, desc.contents);
    return Buffer(b);
}

// Size and usage are read without the lock, while map_state takes it because map_state is changed
// under the core's mutex.
std::uint64_t Buffer::size() const { return impl_ ? impl_->size : 0; }
BufferUsages Buffer::usage() const { return impl_ ? impl_->usage : BufferUsages::None; }
MapState Buffer::map_state() const {
    if (!impl_) return MapState::Unmapped;
    std::lock_guard lock(impl_->core->mutex);
    return impl_->map_state;
}

BufferBinding Buffer::as_entire_binding() const { return BufferBinding{*this, 0, std::nullopt}; }

// Every outcome, accepted or rejected, ends as a PendingMap on core.pending_maps that carries the
// callback; this method never calls the callback itself.
void Buffer::map_async(MapMode mode, std::uint64_t offset, std::optional<std::uint64_t> size,
                       MapCallback callback) const {
    if (!impl_) return;
    BufferImpl& b = *impl_;
    DeviceCore& core = *b.core;
    std::lock_guard lock(core.mutex);
    PendingMap m;
    m.buffer = impl_;
    m.callback = std::move(callback);
    // A rejected request is still queued with its status and serial 0, so the callback gets the
    // error on the same queue as accepted maps.
    auto reject = [&](MapAsyncStatus status) {
        m.status = status;
        m.serial = 0;
        core.pending_maps.push_back(std::move(m));
    };
    if (core.torn_down) return reject(MapAsyncStatus::Aborted);
    if (!b.valid) return reject(MapAsyncStatus::ValidationError);
    // Without a size the map runs to the end: offset 16 on a 64-byte buffer gives 48, and an
    // offset past the end gives 0 so the range check reports it instead of wrapping.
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
    // The offset must be a multiple of 8 and the size a multiple of 4; offset 8 with size 12 on a
    // 16-byte buffer fails because 12 is more than the 8 bytes left.
    if (offset % 8 != 0 || sz % 4 != 0 || offset > b.size || sz > b.size - offset) {
        fail(core, "map_async", b.label, "range {}+{} is misaligned or outside the buffer of {} bytes", offset, sz,
             b.size);
        return reject(MapAsyncStatus::ValidationError);
    }
    // Device loss is tested only after the validation checks, so a bad request is still reported
    // as a validation error.
    if (core.lost) return reject(MapAsyncStatus::DeviceLost);
    // Uploads still waiting for a submission must land before the mapping.
    if (b.pending_write_epoch == core.pending_epoch && core.has_pending_uploads()) core.flush_pending();
    // Marking the buffer Pending here makes a second map_async fail the already-mapped check until
    // unmap runs.
    b.map_state = MapState::Pending;
    b.map_mode = mode;
    b.map_offset = offset;
    b.map_size = sz;
    m.serial = core.last_submitted();
    core.pending_maps.push_back(std::move(m));
}

namespace {
// The caller must hold the core's mutex; on any failure this returns null with out_size left at 0.
std::byte* mapped_ptr(BufferImpl& b, std::uint64_t offset, std::optional<std::uint64_t> size,
                      std::uint64_t& out_size) {
    DeviceCore& core = *b.core;
    out_size = 0;
    if (!b.valid) return nullptr;
    if (b.map_state != MapState::Mapped) {
        fail(core, "get_mapped_range", b.label, "the buffer is not mapped");
        return nullptr;
    }
    std::uint64_t end_of_map = b.map_offset + b.map_size;
    // The size defaults to the rest of the mapped window: a map of 16+32 ends at 48, so offset 24
    // gives 24 bytes.
    std::uint64_t sz = size.value_or(offset <= end_of_map ? end_of_map - offset : 0);
    if (offset < b.map_offset || offset > end_of_map || sz > end_of_map - offset) {
        fail(core, "get_mapped_range", b.label, "range {}+{} is outside the mapped range {}+{}", offset, sz,
             b.map_offset, b.map_size);
        return nullptr;
    }
    out_size = sz;
    // The shadow is indexed by the buffer offset as it stands, which holds because a mapping made
    // at creation always starts at 0.
    if (b.mapped_at_creation && !b.shadow.empty()) return b.shadow.data() + offset;
    std::byte* base = core.mapped_memory(b);
    return base ? base + offset : nullptr;
}
}  // namespace

// Both getters share mapped_ptr and differ only in constness; each gives an empty span on any
// failure.
std::span<const std::byte> Buffer::get_mapped_range(std::uint64_t offset, std::optional<std::uint64_t> size) const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->core->mutex);
    std::uint64_t n;
    std::byte* p = mapped_ptr(*impl_, offset, size, n);
    return p ? std::span<const std::byte>(p, n) : std::span<const std::byte>();
}

std::span<std::byte> Buffer::get_mapped_range_mut(std::uint64_t offset, std::optional<std::uint64_t> size) const {
    if (!impl_) return {};
    std::lock_guard lock(impl_->core->mutex);
    std::uint64_t n;
    std::byte* p = mapped_ptr(*impl_, offset, size, n);
    return p ? std::span<std::byte>(p, n) : std::span<std::byte>();
}

void Buffer::unmap() const {
    if (!impl_) return;
    BufferImpl& b = *impl_;
    DeviceCore& core = *b.core;
    // The aborted callback is taken out under the lock and run after the lock is released, so it
    // runs without the core's mutex held.
    MapCallback aborted;
    {
        std::lock_guard lock(core.mutex);
        // Only the accepted entry (status Success) for this buffer is removed; rejected entries
        // stay queued and keep their own status.
        if (b.map_state == MapState::Pending) {
            auto it = std::find_if(core.pending_maps.begin(), core.pending_maps.end(), [&](const PendingMap& m) {
                return m.buffer.get() == &b && m.status == MapAsyncStatus::Success;
            });
            if (it != core.pending_maps.end()) {
                aborted = std::move(it->callback);
                core.pending_maps.erase(it);
            }
        } else if (b.map_state == MapState::Mapped) {
            // The whole shadow is written at offset 0 unless the core is torn down, and its memory
            // is then released.
            if (b.mapped_at_creation && !b.shadow.empty()) {
                if (!core.torn_down) {
                    core.write_buffer(b, 0, b.shadow);
                }
                b.shadow.clear();
                b.shadow.shrink_to_fit();
            } else if (b.map_mode == MapMode::Write || b.mapped_at_creation) {
                core.on_unmap(b, b.map_offset, b.map_size);
            } else {
                core.on_unmap(b, 0, 0);
            }
        }
        // These are reset whatever the previous state was, so unmapping an unmapped buffer changes
        // nothing else.
        b.mapped_at_creation = false;
        b.map_state = MapState::Unmapped;
    }
    if (aborted) aborted(MapAsyncStatus::Aborted);
}

void Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const {
    auto* core_p = core_of(owner_);
    // A missing core, a null buffer or an invalid buffer returns without any report.
    if (!core_p || !buffer || !buffer.impl()->valid) return;
    DeviceCore& core = *core_p;
    BufferImpl& b = *buffer.impl();
    std::lock_guard lock(core.mutex);
    const char* call = "write_buffer";
    if (!any(b.usage & BufferUsages::CopyDst)) {
        fail(core, call, b.label, "the buffer lacks the usage CopyDst");
        return;
    }
    // For example, offset 4 with 6 bytes of data fails because 6 is not a multiple of 4.
    if (offset % 4 != 0 || data.size() % 4 != 0) {
        fail(core, call, b.label, "offset {} and size {} must be multiples of 4", offset, data.size());
        return;
    }
    // The fit test subtracts from the size rather than adding offset and length, so large values
    // cannot wrap past the check.
    if (offset > b.size || data.size() > b.size - offset) {
        fail(core, call, b.label, "{} bytes at offset {} do not fit in {} bytes", data.size(), offset, b.size);
        return;
    }
    if (b.map_state != MapState::Unmapped) {
        fail(core, call, b.label, "the buffer is mapped");
        return;
    }
    // Empty writes return only after all checks, so a zero-length write to a mapped or wrongly
    // used buffer is still reported.
    if (data.empty() || core.torn_down) return;
    core.write_buffer(b, offset, data);
}

}  // namespace engine_rhi
