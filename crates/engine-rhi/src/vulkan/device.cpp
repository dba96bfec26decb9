/*
 * Creates the Vulkan logical device with one queue and runs its submission machinery. Command
 * contexts (a pool, one command buffer and its CommandMemory) are reused through free_contexts. A
 * pending context for uploads is placed ahead of user recordings in submit_contexts. Staging
 * chunks are handed out by stage and recycled once completed_serial reaches their last_serial.
 * Each submission gets a fence and a serial in in_flight, and retire_finished retires them in
 * order. Descriptor sets come from a list of pools that grows when the newest pool is full.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

// Uses the adapter's queue family with one queue, adds the swapchain extension when the adapter
// has it, and adds the dynamic rendering extension when it is not core. Returns a failure result
// if device creation fails or the rendering entry points cannot be found.
Result<std::shared_ptr<DeviceCore>> VulkanAdapter::create_device(const std::shared_ptr<AdapterImpl>& self,
                                                                 const DeviceDescriptor& desc) {
    using R = Result<std::shared_ptr<DeviceCore>>;
    const VulkanAdapter& a = *this;

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = a.queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;

    std::vector<const char*> exts;
    if (a.has_swapchain) exts.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (!a.core_dynamic_rendering) exts.push_back(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME);

    // Only what the layer relies on; WebGPU semantics want robust buffer
    // access and full 32-bit indices where the hardware has them.
    VkPhysicalDeviceFeatures f{};
    // Each feature is copied from what the adapter reports, so no feature the hardware lacks is
    // ever requested.
    f.robustBufferAccess = a.vk_features.robustBufferAccess;
    f.fullDrawIndexUint32 = a.vk_features.fullDrawIndexUint32;
    f.independentBlend = a.vk_features.independentBlend;
    f.samplerAnisotropy = a.vk_features.samplerAnisotropy;
    f.depthBiasClamp = a.vk_features.depthBiasClamp;
    f.depthClamp = a.vk_features.depthClamp;

    VkPhysicalDeviceDynamicRenderingFeaturesKHR dyn{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR};
    dyn.dynamicRendering = VK_TRUE;
    // Features are passed through Features2 in pNext, so ci.pEnabledFeatures stays null; Vulkan
    // does not allow both at once. The dynamic rendering struct is chained in whether it comes
    // from core or from the extension.
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.features = f;
    f2.pNext = &dyn;

    VkDeviceCreateInfo ci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    ci.pNext = &f2;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &qci;
    ci.enabledExtensionCount = static_cast<std::uint32_t>(exts.size());
    ci.ppEnabledExtensionNames = exts.data();

    auto core = std::make_shared<VulkanDevice>();
    // The core is built before the device exists; if vkCreateDevice fails, the core is dropped
    // with device still null and its destructor returns at once.
    core->adopt(self, desc);
    VkResult r = vkCreateDevice(a.physical, &ci, nullptr, &core->device);
    if (r != VK_SUCCESS) return R::failure("vkCreateDevice failed: " + vk_result_string(r));
    vkGetDeviceQueue(core->device, a.queue_family, 0, &core->queue);
    core->queue_family = a.queue_family;
    // Records whether robust access was actually enabled, which is false when the adapter lacks
    // it.
    core->robust_access = f.robustBufferAccess;
    // The core and KHR functions share one signature, so either can be stored in the core function
    // pointer type; the name must match the extension choice above.
    const char* begin = a.core_dynamic_rendering ? "vkCmdBeginRendering" : "vkCmdBeginRenderingKHR";
    const char* end = a.core_dynamic_rendering ? "vkCmdEndRendering" : "vkCmdEndRenderingKHR";
    core->begin_rendering = reinterpret_cast<PFN_vkCmdBeginRendering>(vkGetDeviceProcAddr(core->device, begin));
    core->end_rendering = reinterpret_cast<PFN_vkCmdEndRendering>(vkGetDeviceProcAddr(core->device, end));
    if (!core->begin_rendering || !core->end_rendering) return R::failure("dynamic rendering entry points missing");
    core->set_name(VK_OBJECT_TYPE_DEVICE, core->device, desc.label);
    core->set_name(VK_OBJECT_TYPE_QUEUE, core->queue, desc.label + "-queue");

    return std::shared_ptr<DeviceCore>(core);
}

// Waits for the device to go idle first, so no fence, pool or staging buffer is still in use.
// Everything is then destroyed before the allocator is released and the device is destroyed.
VulkanDevice::~VulkanDevice() {
    if (!device) return;
    vkDeviceWaitIdle(device);
    for (auto& s : in_flight) {
        vkDestroyFence(device, s.fence, nullptr);
        // Pools are destroyed with the same callbacks used to create them, as Vulkan requires.
        for (auto& c : s.contexts) vkDestroyCommandPool(device, c->pool, c->memory.callbacks());
    }
    in_flight.clear();
    if (pending) vkDestroyCommandPool(device, pending->pool, pending->memory.callbacks());
    for (auto& c : free_contexts) vkDestroyCommandPool(device, c->pool, c->memory.callbacks());
    for (auto f : free_fences) vkDestroyFence(device, f, nullptr);
    if (staging_current) destroy_chunk(*staging_current);
    for (auto* list : {&staging_retired, &staging_free})
        for (auto& c : *list) destroy_chunk(c);
    for (auto p : descriptor_pools) vkDestroyDescriptorPool(device, p, nullptr);
    allocator.release_all();
    vkDestroyDevice(device, nullptr);
}

// Counts the object even when naming is skipped, which happens when debug-utils naming is missing,
// the name is empty or the handle is null.
void VulkanDevice::set_name(VkObjectType type, std::uint64_t handle, const std::string& name) {
    objects_created.fetch_add(1);
    auto fn = vk_adapter().vk_instance().set_object_name;
    if (!fn || name.empty() || handle == 0) return;
    VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
    info.objectType = type;
    info.objectHandle = handle;
    info.pObjectName = name.c_str();
    fn(device, &info);
}

// Returns true on success. Otherwise it reports an OutOfMemory, DeviceLost or Internal error, and
// a lost device sets lost, which later makes submission and retiring stop early.
bool VulkanDevice::check(VkResult r, const char* what, const std::string& label) {
    if (r == VK_SUCCESS) return true;
    ErrorType type = ErrorType::Internal;
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) type = ErrorType::OutOfMemory;
    if (r == VK_ERROR_DEVICE_LOST) {
        type = ErrorType::DeviceLost;
        lost = true;
    }
    report(type, fmt::format("{} \"{}\": {}", what, label, vk_result_string(r)));
    return false;
}

// A context from free_contexts was already reset by recycle_context; a new one gets a transient
// pool whose host memory goes through its CommandMemory. If the command buffer cannot be
// allocated, the new pool is destroyed and null is returned.
std::unique_ptr<CommandContext> VulkanDevice::acquire_context() {
    std::unique_ptr<CommandContext> ctx;
    if (!free_contexts.empty()) {
        ctx = std::move(free_contexts.back());
        free_contexts.pop_back();
    } else {
        ctx = std::make_unique<CommandContext>();
        ctx->core = this;
        VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        pci.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
        pci.queueFamilyIndex = queue_family;
        if (vkCreateCommandPool(device, &pci, ctx->memory.callbacks(), &ctx->pool) != VK_SUCCESS) return nullptr;
        objects_created++;
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = ctx->pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(device, &ai, &ctx->cb) != VK_SUCCESS) {
            vkDestroyCommandPool(device, ctx->pool, ctx->memory.callbacks());
            return nullptr;
        }
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // Recording starts before vkBeginCommandBuffer, so the driver's allocations during begin are
    // carved from the blocks as well.
    ctx->memory.begin_recording();
    vkBeginCommandBuffer(ctx->cb, &bi);
    return ctx;
}

void VulkanDevice::recycle_context(std::unique_ptr<CommandContext> ctx) {
    if (!ctx) return;
    vkResetCommandPool(device, ctx->pool, 0);
    ctx->memory.reset();
    CommandContext& c = *ctx;
    free_contexts.push_back(std::move(ctx));
    // c is bound before the move because ctx is null afterwards; the object itself stays where it
    // is.
    c.reset_recording();
}

// Created on first use; has_commands marks it for submission by submit_contexts, which puts it
// ahead of the recordings.
CommandContext& VulkanDevice::pending_context() {
    if (!pending) {
        pending = acquire_context();
        // Uploads must not overwrite what earlier submissions still read.
        full_barrier(pending->cb);
        pending->has_commands = true;
    }
    return *pending;
}

// The allocation is freed even when the buffer handle is null; clearing buffer stops a second
// vkDestroyBuffer.
void VulkanDevice::destroy_chunk(StagingChunk& c) {
    if (c.buffer) vkDestroyBuffer(device, c.buffer, nullptr);
    allocator.free(c.alloc);
    c.buffer = VK_NULL_HANDLE;
}

// A chunk whose last submission has completed is either kept for reuse, if it is standard size and
// fewer than 8 are kept, or destroyed; chunks still in use stay in the list.
void VulkanDevice::retire_staging() {
    for (auto it = staging_retired.begin(); it != staging_retired.end();) {
        if (it->last_serial > completed_serial) {
            ++it;
            continue;
        }
        if (it->size == STAGING_CHUNK && staging_free.size() < 8) {
            it->used = 0;
            staging_free.push_back(*it);
        } else {
            destroy_chunk(*it);
        }
        it = staging_retired.erase(it);
    }
}

// Bump-allocates from the current staging chunk and writes the buffer, offset and mapped pointer
// to the out parameters; align must be nonzero. With used 100 and align 64, start is 128.
bool VulkanDevice::stage(VkDeviceSize size, VkDeviceSize align, VkBuffer& buffer, VkDeviceSize& offset,
                       std::byte*& ptr) {
    auto take = [&](StagingChunk& c) {
        VkDeviceSize start = (c.used + align - 1) / align * align;
        if (start + size > c.size) return false;
        buffer = c.buffer;
        offset = start;
        ptr = c.alloc.mapped + start;
        c.used = start + size;
        return true;
    };
    if (staging_current && take(*staging_current)) {
        staging_dirty = true;
        return true;
    }
    if (staging_current) {
        // A chunk written since the last submit is tagged with the serial of the next submission,
        // which will carry its copies; an untouched chunk keeps its earlier tag.
        if (staging_dirty) staging_current->last_serial = next_serial;
        staging_retired.push_back(*staging_current);
        staging_current.reset();
    }
    StagingChunk chunk;
    // A free chunk is reused only when the request fits a standard chunk; larger requests always
    // get a new buffer.
    if (size <= STAGING_CHUNK && !staging_free.empty()) {
        chunk = staging_free.back();
        staging_free.pop_back();
    } else {
        // Rounds up to a 64 KiB multiple and never below STAGING_CHUNK: 0x10001 bytes becomes
        // 0x20000.
        chunk.size = std::max<VkDeviceSize>(STAGING_CHUNK, (size + 0xFFFF) & ~VkDeviceSize(0xFFFF));
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bci.size = chunk.size;
        bci.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (!check(vkCreateBuffer(device, &bci, nullptr, &chunk.buffer), "staging buffer", "staging")) return false;
        set_name(VK_OBJECT_TYPE_BUFFER, chunk.buffer, "staging");
        VkMemoryRequirements req;
        vkGetBufferMemoryRequirements(device, chunk.buffer, &req);
        auto a = allocator.allocate(req, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                    0, true);
        // The mapping is required because the returned ptr points into it.
        if (!a || !a->mapped) {
            vkDestroyBuffer(device, chunk.buffer, nullptr);
            report(ErrorType::OutOfMemory, "staging memory exhausted");
            return false;
        }
        chunk.alloc = *a;
        vkBindBufferMemory(device, chunk.buffer, a->memory, a->offset);
    }
    chunk.used = 0;
    staging_current = chunk;
    staging_dirty = true;
    // On a fresh chunk used is 0 and size fits chunk.size, so this take succeeds.
    return take(*staging_current);
}

// Under the mutex, the pending upload context goes first, then the recordings, which are taken to
// be CommandContexts. Vectors from spare_lists are reused so the list is not allocated again. If
// the device is lost or torn down, or there is nothing to submit, wait on or signal, the contexts
// are recycled unsubmitted and the last submitted serial is returned.
std::uint64_t VulkanDevice::submit_contexts(std::vector<std::unique_ptr<CommandRecording>>& recordings,
                                            VkSemaphore signal) {
    std::lock_guard lock(mutex);
    std::vector<std::unique_ptr<CommandContext>> list;
    if (!spare_lists.empty()) {
        list = std::move(spare_lists.back());
        spare_lists.pop_back();
    }
    if (pending) {
        vkEndCommandBuffer(pending->cb);
        list.push_back(std::move(pending));
        pending_epoch++;
    }
    for (auto& r : recordings) list.emplace_back(static_cast<CommandContext*>(r.release()));
    recordings.clear();
    auto give_back = [&] {
        for (auto& c : list) recycle_context(std::move(c));
        list.clear();
        spare_lists.push_back(std::move(list));
    };
    if (lost || torn_down) {
        give_back();
        return last_submitted();
    }
    if (list.empty() && wait_semaphores.empty() && !signal) {
        give_back();
        return last_submitted();
    }

    submit_handles.clear();
    for (auto& c : list) submit_handles.push_back(c->cb);
    // Every wait semaphore blocks all command stages.
    submit_stages.assign(wait_semaphores.size(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);

    VkFence fence = VK_NULL_HANDLE;
    if (!free_fences.empty()) {
        fence = free_fences.back();
        free_fences.pop_back();
    } else {
        VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        if (!check(vkCreateFence(device, &fci, nullptr, &fence), "vkCreateFence", label)) {
            give_back();
            return last_submitted();
        }
        objects_created++;
    }

    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.waitSemaphoreCount = static_cast<std::uint32_t>(wait_semaphores.size());
    si.pWaitSemaphores = wait_semaphores.data();
    si.pWaitDstStageMask = submit_stages.data();
    si.commandBufferCount = static_cast<std::uint32_t>(submit_handles.size());
    si.pCommandBuffers = submit_handles.data();
    si.signalSemaphoreCount = signal ? 1 : 0;
    // Pointing at signal is harmless when the count is zero.
    si.pSignalSemaphores = &signal;
    VkResult r = vkQueueSubmit(queue, 1, &si, fence);
    if (!check(r, "vkQueueSubmit", label)) {
        // The fence was never signaled by a failed submit, so it goes straight back to the free
        // list.
        free_fences.push_back(fence);
        give_back();
        return last_submitted();
    }
    wait_semaphores.clear();
    submissions++;
    Submission s;
    // Serials grow by one per submission; callers pass the returned serial to wait_for.
    s.serial = next_serial++;
    s.fence = fence;
    s.contexts = std::move(list);
    // Staging writes since the last submit belong to this serial, so the chunk is kept until it
    // completes.
    if (staging_dirty && staging_current) staging_current->last_serial = s.serial;
    staging_dirty = false;
    in_flight.push_back(std::move(s));
    std::uint64_t serial = in_flight.back().serial;
    // Bound the work queued ahead of the GPU for callers that never poll.
    if (in_flight.size() > 8) wait_for(in_flight[in_flight.size() - 8].serial);
    return serial;
}

// Retires submissions in order and stops at the first unfinished fence, so completed_serial only
// advances over a run of finished submissions. When the device is lost it stops without recycling
// anything.
void VulkanDevice::retire_finished(std::uint64_t up_to) {
    while (!in_flight.empty() && in_flight.front().serial <= up_to) {
        Submission& s = in_flight.front();
        VkResult r = lost ? VK_ERROR_DEVICE_LOST : vkGetFenceStatus(device, s.fence);
        if (r == VK_NOT_READY) break;
        if (r != VK_SUCCESS && !lost) check(r, "vkGetFenceStatus", label);
        if (lost) break;
        // The fence is reset before it goes back to the free list, because submission requires an
        // unsignaled fence.
        vkResetFences(device, 1, &s.fence);
        free_fences.push_back(s.fence);
        completed_serial = s.serial;
        auto contexts = std::move(s.contexts);
        in_flight.erase(in_flight.begin());
        for (auto& c : contexts) recycle_context(std::move(c));
        contexts.clear();
        spare_lists.push_back(std::move(contexts));
    }
    // Staging is checked even when no submission was retired here.
    retire_staging();
}

// With wait set, blocks on the newest submission's fence; retire_finished then checks every fence
// from the oldest.
void VulkanDevice::retire(bool wait) {
    if (wait && !in_flight.empty()) {
        VkResult r = vkWaitForFences(device, 1, &in_flight.back().fence, VK_TRUE, UINT64_MAX);
        check(r, "vkWaitForFences", label);
    }
    retire_finished(last_submitted());
}

// Returns at once if the serial has already completed or the device is lost; otherwise waits on
// the first submission with an equal or later serial.
void VulkanDevice::wait_for(std::uint64_t serial) {
    std::lock_guard lock(mutex);
    if (serial <= completed_serial || lost) return;
    for (auto& s : in_flight) {
        if (s.serial >= serial) {
            check(vkWaitForFences(device, 1, &s.fence, VK_TRUE, UINT64_MAX), "vkWaitForFences", label);
            break;
        }
    }
    // Retire without running map callbacks here: they belong to poll().
    retire_finished(serial);
}

void VulkanDevice::wait_idle() {
    std::lock_guard lock(mutex);
    if (!lost) vkDeviceWaitIdle(device);
    wait_for(last_submitted());
}

// Ends the pending context and recycles it unsubmitted, which discards the uploads recorded in it.
void VulkanDevice::drop_pending() {
    if (pending) {
        vkEndCommandBuffer(pending->cb);
        recycle_context(std::move(pending));
    }
}

// Tries the newest pool; if it is out of memory or fragmented, a new pool is created and
// allocation is retried once. from receives the pool that owns the set, so the caller can free the
// set back to it.
VkDescriptorSet VulkanDevice::allocate_set(VkDescriptorSetLayout layout, VkDescriptorPool& from) {
    std::lock_guard lock(mutex);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!descriptor_pools.empty()) {
            VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            ai.descriptorPool = descriptor_pools.back();
            ai.descriptorSetCount = 1;
            ai.pSetLayouts = &layout;
            VkDescriptorSet set = VK_NULL_HANDLE;
            VkResult r = vkAllocateDescriptorSets(device, &ai, &set);
            if (r == VK_SUCCESS) {
                from = descriptor_pools.back();
                return set;
            }
            if (r != VK_ERROR_OUT_OF_POOL_MEMORY && r != VK_ERROR_FRAGMENTED_POOL) {
                check(r, "vkAllocateDescriptorSets", label);
                return VK_NULL_HANDLE;
            }
        }
        VkDescriptorPoolSize sizes[] = {
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1024},
            {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 256},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 256},
            {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 64},
            {VK_DESCRIPTOR_TYPE_SAMPLER, 1024},
            {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1024},
        };
        VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        pci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        pci.maxSets = 1024;
        pci.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
        pci.pPoolSizes = sizes;
        VkDescriptorPool p = VK_NULL_HANDLE;
        if (!check(vkCreateDescriptorPool(device, &pci, nullptr, &p), "vkCreateDescriptorPool", label))
            return VK_NULL_HANDLE;
        objects_created++;
        descriptor_pools.push_back(p);
    }
    // Reached only when allocation fails even in a freshly created pool.
    return VK_NULL_HANDLE;
}

// The command buffer is named only when a label is given.
std::unique_ptr<CommandRecording> VulkanDevice::begin_recording(const std::string& label_) {
    auto ctx = acquire_context();
    if (!ctx) return nullptr;
    if (!label_.empty()) set_name(VK_OBJECT_TYPE_COMMAND_BUFFER, ctx->cb, label_);
    return ctx;
}

void VulkanDevice::recycle(std::unique_ptr<CommandRecording> recording) {
    recycle_context(std::unique_ptr<CommandContext>(static_cast<CommandContext*>(recording.release())));
}

// Submits with no signal semaphore.
std::uint64_t VulkanDevice::submit(std::vector<std::unique_ptr<CommandRecording>>& recordings) {
    return submit_contexts(recordings);
}

}  // namespace engine_rhi::vk
