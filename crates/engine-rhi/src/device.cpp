/*
 * Device-side bookkeeping: error reporting, polling of finished work and pending buffer maps, and
 * shutdown, plus the Device and Queue handles that forward to DeviceCore. Shared core state is
 * changed under the core's mutex. poll and tear_down collect finished maps inside a locked block
 * and run user callbacks after that block ends. Queue::submit drops command buffers that were
 * already submitted, are invalid, or use a buffer that is mapped or being mapped, then passes the
 * rest to the core. A handle with no owner returns neutral defaults.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "objects.hpp"

namespace engine_rhi::detail {

// error_count rises before the log and the callback, so counters() include every report even when
// no callback is set.
void DeviceCore::report(ErrorType type, const std::string& message) {
    error_count.fetch_add(1);
    logger()->error("{}", message);
    if (error_callback) error_callback(Error{type, message});
}

// retire (skipped once lost) advances completed_serial. Any pending map at or below that serial is
// then delivered, and successful ones become Mapped before their callbacks run. For example,
// completed 5 and last submitted 7 returns Pending.
PollStatus DeviceCore::poll(bool wait) {
    std::vector<PendingMap> ready;
    {
        std::lock_guard lock(mutex);
        // Starting from completed_maps' storage delivers maps already queued there and reuses
        // their allocation.
        ready.swap(completed_maps);
        if (!lost) retire(wait);
        for (auto it = pending_maps.begin(); it != pending_maps.end();) {
            if (it->serial <= completed_serial) {
                ready.push_back(std::move(*it));
                it = pending_maps.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& m : ready) {
            // A failed map leaves the buffer state alone and only passes its status to the
            // callback.
            if (m.status != MapAsyncStatus::Success) continue;
            m.buffer->map_state = MapState::Mapped;
            on_mapped(*m.buffer);
        }
    }
    // The lock is released here, so a callback can call back into the device without the mutex
    // held.
    for (auto& m : ready) {
        if (m.callback) m.callback(m.status);
    }
    ready.clear();
    std::lock_guard lock(mutex);
    // The cleared vector's storage goes back to completed_maps when it is the larger one.
    if (completed_maps.capacity() < ready.capacity()) completed_maps.swap(ready);
    if (lost) return PollStatus::Lost;
    return completed_serial >= last_submitted() ? PollStatus::QueueEmpty : PollStatus::Pending;
}

// After a final wait and poll, maps still pending are taken out. Those marked Success are put back
// to Unmapped and reported as Aborted, and others keep their status. The error callback is cleared
// so later reports reach no user code.
void DeviceCore::tear_down() {
    std::vector<PendingMap> aborted;
    {
        std::lock_guard lock(mutex);
        if (!lost) wait_idle();
        poll(false);
        torn_down = true;
        drop_pending();
        aborted = std::move(pending_maps);
        // A moved-from vector has an unspecified state, and clear leaves it empty.
        pending_maps.clear();
        for (auto& m : aborted) {
            if (m.status == MapAsyncStatus::Success) {
                m.buffer->map_state = MapState::Unmapped;
                m.status = MapAsyncStatus::Aborted;
            }
        }
        error_callback = nullptr;
    }
    for (auto& m : aborted) {
        if (m.callback) m.callback(m.status);
    }
}

// Linear search over every recorded (query set, index) pair.
bool CommandRecording::written(const QuerySetImpl* q, std::uint32_t index) const {
    for (const auto& w : queries_written)
        if (w.first == q && w.second == index) return true;
    return false;
}

void CommandRecording::reset_common() {
    // Releasing the references may destroy objects, which may lock again
    // (and record into nothing of this recording): they go from a list of
    // their own, whose storage then serves the next recording.
    std::vector<std::shared_ptr<void>> old;
    old.swap(refs);
    mappable_buffers.clear();
    queries_written.clear();
    has_commands = false;
    old.clear();
    // Storage comes back only if refs is still empty, so nothing added during the releases is
    // dropped.
    if (refs.empty()) refs.swap(old);
}

}  // namespace engine_rhi::detail

namespace engine_rhi {

using namespace detail;

namespace {
// A static object lets limits() return a reference for a device without an owner.
const Limits DEFAULT_LIMITS{};
}  // namespace

std::string_view Device::label() const { return owner_ ? std::string_view(owner_->core->label) : std::string_view(); }
Features Device::features() const { return owner_ ? owner_->core->features : Features::None; }
const Limits& Device::limits() const { return owner_ ? owner_->core->limits : DEFAULT_LIMITS; }

// A device without a core has nothing in flight, so it reports QueueEmpty. Maintain::Wait maps to
// a blocking poll.
PollStatus Device::poll(Maintain maintain) const {
    auto* c = core_of(owner_);
    if (!c) return PollStatus::QueueEmpty;
    return c->poll(maintain == Maintain::Wait);
}

// Set under the mutex so it does not race with tear_down clearing the callback.
void Device::on_uncaptured_error(ErrorCallback callback) const {
    if (auto* c = core_of(owner_)) {
        std::lock_guard lock(c->mutex);
        c->error_callback = std::move(callback);
    }
}

std::uint64_t Device::error_count() const {
    auto* c = core_of(owner_);
    return c ? c->error_count.load() : 0;
}

// Fields are read one at a time without the mutex.
DeviceCounters Device::counters() const {
    DeviceCounters out;
    if (auto* c = core_of(owner_)) {
        out.objects_created = c->objects_created;
        out.memory_allocations = c->memory_allocations;
        out.memory_blocks_live = c->memory_blocks_live;
        out.bytes_allocated = c->bytes_allocated;
        out.submissions = c->submissions;
        out.render_passes = c->render_passes;
        out.errors = c->error_count;
    }
    return out;
}

float Queue::get_timestamp_period() const {
    return owner_ ? owner_->core->adapter->timestamp_period : 1.0f;
}

void Queue::submit(std::span<const CommandBuffer> command_buffers) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return;
    DeviceCore& core = *core_p;
    std::lock_guard lock(core.mutex);
    auto& list = core.submit_list;
    // core.submit_list is reused storage, cleared on each call.
    list.clear();
    for (const auto& cb : command_buffers) {
        if (!cb) continue;
        CommandBufferImpl& c = *cb.impl();
        // A missing recording means the buffer was already submitted. An error is reported only if
        // it is still marked valid.
        if (!c.recording) {
            if (c.valid) fail(core, "submit", c.label, "the command buffer was already submitted");
            continue;
        }
        // An invalid buffer's recording is recycled without a new error.
        if (!c.valid) {
            core.recycle(std::move(c.recording));
            continue;
        }
        bool mapped = false;
        // Only the first offending buffer is reported, and the whole command buffer is then
        // invalidated.
        for (BufferImpl* b : c.recording->mappable_buffers) {
            if (b->map_state != MapState::Unmapped) {
                fail(core, "submit", c.label, "buffer \"{}\" is mapped or being mapped", b->label);
                mapped = true;
                break;
            }
        }
        if (mapped) {
            c.valid = false;
            core.recycle(std::move(c.recording));
            continue;
        }
        list.push_back(std::move(c.recording));
    }
    // Called even when every command buffer was filtered out.
    core.submit(list);
}

}  // namespace engine_rhi
