#pragma once

// Internal objects of the Vulkan back end. Public handles hold shared
// pointers to these; nothing here is part of the public interface.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <vulkan/vulkan.h>

#include "engine_rhi/engine_rhi.hpp"

namespace engine_rhi::detail {

std::shared_ptr<spdlog::logger> logger();

// Ends the process with a fatal start-up message.
[[noreturn]] void fatal(const std::string& message);

std::string vk_result_string(VkResult r);

// ---- Conversions ----------------------------------------------------------

VkFormat to_vk(TextureFormat f);
TextureFormat from_vk(VkFormat f);
VkFormat to_vk(VertexFormat f);
VkCompareOp to_vk(CompareFunction f);
VkImageAspectFlags aspect_of(TextureFormat f);

// ---- Instance and adapters ------------------------------------------------

struct InstanceImpl {
    VkInstance instance = VK_NULL_HANDLE;
    InstanceFlags flags = InstanceFlags::None;
    bool debug_utils = false;
    bool xlib_surface = false;
    bool wayland_surface = false;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::atomic<std::uint64_t> validation_messages{0};
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;

    InstanceImpl() = default;
    InstanceImpl(const InstanceImpl&) = delete;
    ~InstanceImpl();
};

struct AdapterImpl {
    std::shared_ptr<InstanceImpl> instance;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    AdapterInfo info;
    Features features = Features::None;
    Limits limits;
    std::uint32_t api_version = 0;
    std::uint32_t queue_family = 0;
    bool core_dynamic_rendering = false;  // Vulkan 1.3, else the KHR extension
    bool has_swapchain = false;
    float timestamp_period = 1.0f;
    VkPhysicalDeviceFeatures vk_features{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits vk_limits{};
};

// ---- Device memory --------------------------------------------------------

struct MemoryBlock;

struct Allocation {
    MemoryBlock* block = nullptr;  // null: dedicated
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    std::byte* mapped = nullptr;   // host address of `offset` when host visible
    bool coherent = true;
    std::uint32_t memory_type = 0;
};

struct MemoryBlock {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize size = 0;
    std::byte* mapped = nullptr;
    std::uint32_t memory_type = 0;
    bool linear = true;  // buffers and images never share a block
    bool dedicated = false;
    std::map<VkDeviceSize, VkDeviceSize> free;  // offset -> size, coalesced
    std::uint32_t live = 0;
};

struct DeviceCore;

// Sub-allocates buffers and images from large blocks so that thousands of
// small resources cost a handful of device allocations.
class MemoryAllocator {
public:
    static constexpr VkDeviceSize BLOCK_SIZE = 64ull << 20;

    explicit MemoryAllocator(DeviceCore& core) : core_(core) {}
    ~MemoryAllocator();

    // required: flags the memory type must have; preferred: flags to favour.
    std::optional<Allocation> allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags required,
                                       VkMemoryPropertyFlags preferred, bool linear);
    void free(const Allocation& a);
    void release_all();

private:
    std::optional<std::uint32_t> find_type(std::uint32_t bits, VkMemoryPropertyFlags required,
                                           VkMemoryPropertyFlags preferred) const;
    std::optional<Allocation> allocate_dedicated(VkDeviceSize size, std::uint32_t type);
    std::optional<Allocation> allocate_from(MemoryBlock& b, const VkMemoryRequirements& req);

    DeviceCore& core_;
    std::vector<std::unique_ptr<MemoryBlock>> blocks_;
};

// ---- Command recording ----------------------------------------------------

// One command pool with one primary command buffer, recycled once the
// submission that used it has finished.
struct CommandContext {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> refs;  // objects the commands use
    std::vector<BufferImpl*> mappable_buffers;  // checked against mapping at submit
    // Timestamp queries written so far by this command buffer. A resolve
    // copies only these: any other query reads 0, never a value left over
    // from an earlier command buffer.
    std::vector<std::pair<const QuerySetImpl*, std::uint32_t>> queries_written;
    bool written(const QuerySetImpl* q, std::uint32_t index) const;
    bool has_commands = false;
};

// A host-visible buffer for uploads, reused after its submission finished.
struct StagingChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation alloc;
    VkDeviceSize size = 0;
    VkDeviceSize used = 0;
    std::uint64_t last_serial = 0;  // the last submission reading from it
};

struct PendingMap {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t serial = 0;  // mapped once this submission has completed
    MapCallback callback;
    MapAsyncStatus status = MapAsyncStatus::Success;  // otherwise only the callback runs
};

struct Submission {
    std::uint64_t serial = 0;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<CommandContext>> contexts;
};

struct DescriptorPool {
    VkDescriptorPool pool = VK_NULL_HANDLE;
};

// Everything of a logical device. Objects hold a shared reference, so the
// core outlives them; the owner (the Device and Queue handles) tears down the
// in-flight tracking when the application lets go of the device.
struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
    std::shared_ptr<AdapterImpl> adapter;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    std::string label;
    Features features = Features::None;
    Limits limits;
    bool robust_access = false;

    PFN_vkCmdBeginRendering begin_rendering = nullptr;
    PFN_vkCmdEndRendering end_rendering = nullptr;

    std::recursive_mutex mutex;  // guards the queue-side state below
    MemoryAllocator allocator{*this};

    std::uint64_t next_serial = 1;       // serial of the next submission
    std::uint64_t completed_serial = 0;  // all submissions up to here have finished
    std::deque<Submission> in_flight;
    std::vector<VkFence> free_fences;
    std::vector<std::unique_ptr<CommandContext>> free_contexts;

    // Uploads and initialisations recorded for the next submission.
    std::unique_ptr<CommandContext> pending;
    std::uint64_t pending_epoch = 1;  // changes whenever `pending` is submitted
    // Uploads are appended to the current chunk across submissions; a full
    // chunk is retired until its last submission has finished.
    std::optional<StagingChunk> staging_current;
    bool staging_dirty = false;  // the current chunk feeds the next submission
    std::vector<StagingChunk> staging_retired;
    std::vector<StagingChunk> staging_free;
    void retire_staging();
    void destroy_chunk(StagingChunk& c);
    static constexpr VkDeviceSize STAGING_CHUNK = 8ull << 20;

    std::vector<PendingMap> pending_maps;
    std::vector<VkSemaphore> wait_semaphores;  // acquired swapchain images

    std::vector<DescriptorPool> descriptor_pools;

    ErrorCallback error_callback;
    std::atomic<std::uint64_t> error_count{0};
    bool lost = false;
    bool torn_down = false;

    // counters
    std::atomic<std::uint64_t> objects_created{0};
    std::atomic<std::uint64_t> memory_allocations{0};
    std::atomic<std::uint64_t> memory_blocks_live{0};
    std::atomic<std::uint64_t> bytes_allocated{0};
    std::atomic<std::uint64_t> submissions{0};
    std::atomic<std::uint64_t> render_passes{0};

    DeviceCore() = default;
    DeviceCore(const DeviceCore&) = delete;
    ~DeviceCore();

    void report(ErrorType type, const std::string& message);
    void set_name(VkObjectType type, std::uint64_t handle, const std::string& name);
    template <class T>
    void set_name(VkObjectType type, T handle, const std::string& name) {
        set_name(type, reinterpret_cast<std::uint64_t>(handle), name);
    }
    // Checks a Vulkan result; on failure reports it and returns false.
    bool check(VkResult r, const char* what, const std::string& label);

    std::unique_ptr<CommandContext> acquire_context();
    void recycle_context(std::unique_ptr<CommandContext> ctx);
    CommandContext& pending_context();
    // Reserves `size` bytes of staging memory aligned to `align`.
    bool stage(VkDeviceSize size, VkDeviceSize align, VkBuffer& buffer, VkDeviceSize& offset, std::byte*& ptr);

    // Submits the pending uploads, then `cbs`, waiting on acquired images and
    // signalling `signal` when given. Returns the submission's serial.
    std::uint64_t submit(std::vector<std::unique_ptr<CommandContext>> cbs, VkSemaphore signal = VK_NULL_HANDLE);
    void flush_pending() { submit({}); }
    // Retires finished submissions and runs completed map callbacks.
    PollStatus poll(bool wait);
    void wait_for(std::uint64_t serial);
    void wait_idle();
    // Called when the application has dropped its last Device and Queue.
    void tear_down();

    std::uint64_t last_submitted() const { return next_serial - 1; }

    VkDescriptorSet allocate_set(VkDescriptorSetLayout layout, VkDescriptorPool& from);
};

// The application's Device and Queue handles share one owner; when it goes
// the in-flight tracking is torn down (breaking its reference cycles).
struct DeviceOwner {
    std::shared_ptr<DeviceCore> core;
    ~DeviceOwner() {
        if (core) core->tear_down();
    }
};

// Common part of every API object.
struct ObjectBase {
    std::string label;
    bool valid = false;
};

// Inserted before every pass and copy: makes all earlier GPU writes visible.
void full_barrier(VkCommandBuffer cb);

// ---- Resources ------------------------------------------------------------

struct BufferImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation alloc;
    std::uint64_t size = 0;
    BufferUsages usage = BufferUsages::None;
    bool host_visible = false;

    MapState map_state = MapState::Unmapped;
    MapMode map_mode = MapMode::Read;
    std::uint64_t map_offset = 0;
    std::uint64_t map_size = 0;
    // Mapped at creation without host-visible memory: written here, uploaded at unmap.
    std::vector<std::byte> shadow;
    bool mapped_at_creation = false;
    std::uint64_t pending_write_epoch = 0;  // pending uploads target this buffer

    ~BufferImpl();
};

struct SurfaceImpl;

struct TextureImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkImage image = VK_NULL_HANDLE;
    Allocation alloc;
    bool owns_image = true;
    TextureDescriptor desc;
    // Swapchain images: usable only between acquisition and presentation.
    bool swapchain = false;
    bool acquired = false;
    std::weak_ptr<TextureViewImpl> default_view;  // swapchain images only
    std::uint64_t pending_write_epoch = 0;

    ~TextureImpl();
};

struct TextureViewImpl : ObjectBase {
    std::shared_ptr<TextureImpl> texture;
    VkImageView view = VK_NULL_HANDLE;
    TextureFormat format = TextureFormat::Undefined;
    TextureViewDimension dimension = TextureViewDimension::D2;
    TextureAspect aspect = TextureAspect::All;
    std::uint32_t base_mip = 0, mip_count = 1, base_layer = 0, layer_count = 1;

    void release();  // destroys the Vulkan view now
    ~TextureViewImpl();
};

struct SamplerImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkSampler sampler = VK_NULL_HANDLE;
    bool comparison = false;
    bool filtering = false;
    ~SamplerImpl();
};

struct QuerySetImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkQueryPool pool = VK_NULL_HANDLE;
    QueryType type = QueryType::Timestamp;
    std::uint32_t count = 0;
    ~QuerySetImpl();
};

struct BindGroupLayoutImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
    std::uint32_t dynamic_count = 0;
    ~BindGroupLayoutImpl();
};

// Whether two layouts describe the same bindings (Vulkan treats such set
// layouts as compatible).
bool same_layout(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b);

struct BindGroupImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<BindGroupLayoutImpl> layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<void>> resources;
    // per dynamic binding, in binding order: buffer size, bound offset and size
    struct Dynamic {
        std::uint64_t buffer_size = 0, offset = 0, size = 0;
    };
    std::vector<Dynamic> dynamics;
    ~BindGroupImpl();
};

struct PipelineLayoutImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
    ~PipelineLayoutImpl();
};

struct ShaderModuleImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkShaderModule module = VK_NULL_HANDLE;
    std::vector<ShaderEntryPoint> entry_points;
    ~ShaderModuleImpl();
};

struct RenderPipelineImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::shared_ptr<PipelineLayoutImpl> layout;
    std::vector<TextureFormat> color_formats;  // Undefined for an empty slot
    TextureFormat depth_format = TextureFormat::Undefined;
    bool writes_depth = false;
    std::uint32_t sample_count = 1;
    struct VertexBufferInfo {
        std::uint64_t stride = 0;
        std::uint64_t last_stride = 0;  // bytes the last element needs
        VertexStepMode step = VertexStepMode::Vertex;
        bool used = false;
    };
    std::vector<VertexBufferInfo> vertex_buffers;
    ~RenderPipelineImpl();
};

struct CommandBufferImpl : ObjectBase {
    std::unique_ptr<CommandContext> context;
    std::shared_ptr<DeviceCore> core;
    ~CommandBufferImpl();
};

struct CommandEncoderImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::unique_ptr<CommandContext> context;
    bool in_pass = false;
    bool finished = false;
    void keep(std::shared_ptr<void> ref) { context->refs.push_back(std::move(ref)); }
    ~CommandEncoderImpl();
};

struct RenderPassImpl {
    std::shared_ptr<CommandEncoderImpl> encoder;
    std::string label;
    bool valid = false;  // false: every command is ignored
    bool ended = false;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    std::vector<TextureFormat> color_formats;
    TextureFormat depth_format = TextureFormat::Undefined;
    bool depth_read_only = false;
    std::uint32_t sample_count = 1;
    std::uint32_t width = 0, height = 0;
    std::optional<RenderPassTimestampWrites> timestamps;

    // A slot given an invalid object, or one the set call refused, is
    // "poisoned": draws that need it are skipped without a further report.
    RenderPipelineImpl* pipeline = nullptr;
    bool pipeline_poisoned = false;
    const void* last_pipeline_ref = nullptr;
    VkPipelineLayout bound_layout = VK_NULL_HANDLE;
    struct Group {
        BindGroupImpl* group = nullptr;
        std::vector<std::uint32_t> offsets;
        bool dirty = false;
        bool poisoned = false;
    };
    Group groups[8];
    struct VertexBinding {
        BufferImpl* buffer = nullptr;
        std::uint64_t offset = 0, size = 0;
        bool poisoned = false;
    };
    VertexBinding vertex[16];
    BufferImpl* index_buffer = nullptr;
    bool index_poisoned = false;
    IndexFormat index_format = IndexFormat::Uint32;
    std::uint64_t index_offset = 0, index_size = 0;

    void finish();  // ends the pass once
    ~RenderPassImpl() { finish(); }
};

struct SurfaceImpl : std::enable_shared_from_this<SurfaceImpl> {
    std::shared_ptr<InstanceImpl> instance;
    std::shared_ptr<Window> window;
    VkSurfaceKHR surface = VK_NULL_HANDLE;

    std::shared_ptr<DeviceCore> core;  // the configured device
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    SurfaceConfiguration config;
    std::uint64_t generation = 0;
    struct Image {
        std::shared_ptr<TextureImpl> texture;
        std::shared_ptr<TextureViewImpl> view;
        VkSemaphore present_semaphore = VK_NULL_HANDLE;
    };
    std::vector<Image> images;
    struct Slot {
        VkSemaphore acquire = VK_NULL_HANDLE;
        std::uint64_t serial = 0;  // submission that finished using the semaphore
    };
    std::vector<Slot> slots;
    std::uint32_t next_slot = 0;
    std::optional<std::uint32_t> acquired;  // image index
    bool outdated = false;

    void destroy_swapchain();
    void present(std::uint32_t image_index, std::uint64_t generation);
    ~SurfaceImpl();
};

VkResult create_native_surface(InstanceImpl& instance, const NativeWindowHandle& handle, VkSurfaceKHR* out,
                               std::string* error);

}  // namespace engine_rhi::detail
