#pragma once

// The Vulkan back end. The loader is opened at run time (volk): without it the
// back end offers no adapter and the process still starts.

#include <cstdint>
#include <array>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <volk.h>

#include "objects.hpp"
#include "range_allocator.hpp"
#include "vulkan/command_memory.hpp"

namespace engine_rhi::vk {

using namespace detail;

std::string vk_result_string(VkResult r);

// Opens the Vulkan loader once; false when it is not installed.
bool load_vulkan();

// ---- Conversions ----------------------------------------------------------

VkFormat to_vk(TextureFormat f);
TextureFormat from_vk(VkFormat f);
VkFormat to_vk(VertexFormat f);
VkCompareOp to_vk(CompareFunction f);
VkImageAspectFlags aspect_of(TextureFormat f);

// Inserted before every pass and copy: makes all earlier GPU writes visible.
void full_barrier(VkCommandBuffer cb);

// ---- Instance and adapters ------------------------------------------------

struct VulkanInstance : BackendInstance {
    VkInstance instance = VK_NULL_HANDLE;
    bool debug_utils = false;
    bool xlib_surface = false;
    bool wayland_surface = false;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;

    // Null with `error` when the loader, a driver or the instance is missing.
    static std::shared_ptr<VulkanInstance> create(InstanceFlags flags, std::string* error);
    ~VulkanInstance() override;

    Backend backend() const override { return Backend::Vulkan; }
    std::vector<std::shared_ptr<AdapterImpl>> enumerate_adapters() override;
    std::unique_ptr<BackendSurface> create_surface(const std::shared_ptr<Window>& window, std::string* error) override;
};

struct VulkanSurface : BackendSurface {
    std::shared_ptr<VulkanInstance> instance;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    ~VulkanSurface() override;
};

struct VulkanAdapter : AdapterImpl {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    std::uint32_t api_version = 0;
    std::uint32_t queue_family = 0;
    bool core_dynamic_rendering = false;  // Vulkan 1.3, else the KHR extension
    bool has_swapchain = false;
    VkPhysicalDeviceFeatures vk_features{};
    VkPhysicalDeviceMemoryProperties memory{};
    VkPhysicalDeviceLimits vk_limits{};

    VulkanInstance& vk_instance() const { return static_cast<VulkanInstance&>(*instance); }
    const VulkanSurface* part_of(const SurfaceImpl& surface) const;
    bool supports_surface(const SurfaceImpl& surface) const override;
    SurfaceCapabilities surface_capabilities(const SurfaceImpl& surface) const override;
    Result<std::shared_ptr<DeviceCore>> create_device(const std::shared_ptr<AdapterImpl>& self,
                                                      const DeviceDescriptor& desc) override;
};

VkResult create_native_surface(VulkanInstance& instance, const NativeWindowHandle& handle, VkSurfaceKHR* out,
                               std::string* error);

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
    std::optional<RangeAllocator> ranges;  // none: dedicated to one resource
};

struct VulkanDevice;

// Sub-allocates buffers and images from large blocks so that thousands of
// small resources cost a handful of device allocations.
class MemoryAllocator {
public:
    static constexpr VkDeviceSize BLOCK_SIZE = 64ull << 20;

    explicit MemoryAllocator(VulkanDevice& core) : core_(core) {}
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

    VulkanDevice& core_;
    std::vector<std::unique_ptr<MemoryBlock>> blocks_;
};

// ---- Command recording ----------------------------------------------------

// A resource, or a part of a texture, that a command reads or writes.
struct Access {
    const void* resource = nullptr;  // the texture or buffer object
    std::uint32_t first_mip = 0, mips = 1, first_layer = 0, layers = 1;  // buffers: the whole buffer
    bool overlaps(const Access& other) const;
};

// Accesses without repeats. A frame notes the reads of thousands of draws,
// most of them already known: the look-up goes through a hash table.
class AccessSet {
public:
    void add(const Access& a);
    void clear();
    std::span<const Access> list() const { return list_; }

private:
    void rehash(std::size_t slot_count);

    // All kept between recordings for their capacity.
    std::vector<Access> list_;
    std::vector<std::uint32_t> slot_of_;  // where each entry of list_ sits in slots_
    std::vector<std::uint32_t> slots_;    // index + 1 into list_, 0 when free; a power of two long
};

// What a command buffer has read and written since its last barrier, so
// that a barrier goes only before a command that depends on earlier work
// (read after write, write after read or write). Work of earlier command
// buffers is not known: the first command of each one waits for all of it.
class HazardTracker {
public:
    bool needs_barrier(std::span<const Access> reads, std::span<const Access> writes) const;
    // A full barrier was recorded: everything earlier is finished and visible.
    void barrier_recorded();
    void note(std::span<const Access> reads, std::span<const Access> writes);
    void reset();
    // Changes whenever a read checked earlier might now need a barrier: at a
    // barrier (the reads are forgotten) and when a write is noted.
    std::uint64_t version() const { return version_; }

private:
    bool unknown_ = true;
    std::uint64_t version_ = 0;
    AccessSet reads_, writes_;
};

// One command pool with one primary command buffer, recycled once the
// submission that used it has finished.
struct CommandContext : CommandRecording {
    VulkanDevice* core = nullptr;
    CommandMemory memory;  // the pool's host memory
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    HazardTracker hazards;
    // The pass being recorded. Its rendering begins at its first draw (or its
    // end), once what the draw reads is known: a barrier needed before it can
    // then still go outside the rendering.
    bool in_pass = false;
    bool rendering = false;
    bool pass_began = false;  // rendering began at least once in this pass
    QuerySetImpl* pass_timestamps = nullptr;
    std::optional<std::uint32_t> pass_begin_timestamp, pass_end_timestamp;
    std::uint32_t pass_width = 0, pass_height = 0;
    std::vector<VkRenderingAttachmentInfo> pass_colors;
    VkRenderingAttachmentInfo pass_depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    bool pass_has_depth = false;
    std::vector<Access> pass_writes, pass_reads;  // the attachments
    // What the next draw reads. Only the bindings changed since the last
    // draw are checked against earlier work, unless that work has changed
    // (the tracker's version) since: then all of them are.
    std::array<BindGroupImpl*, kMaxBindGroups> groups{};
    std::array<BufferImpl*, kMaxVertexBuffers> vertex{};
    BufferImpl* index = nullptr;
    static constexpr std::uint32_t kVertexBit = 1u << kMaxBindGroups, kIndexBit = kVertexBit << kMaxVertexBuffers;
    static_assert(kMaxBindGroups + kMaxVertexBuffers + 1 <= 32);
    std::uint32_t changed_bindings = 0;  // group slot i: bit i; vertex slot i: kVertexBit << i; the index buffer
    bool draw_reads_dirty = true;        // check every binding at the next draw
    std::uint64_t reads_checked_at = 0;  // the tracker's version when the bindings were last checked
    std::vector<Access> draw_reads;
    void collect_draw_reads(std::uint32_t bindings);
    // What the command buffer has bound, so that a bind repeating it is not
    // recorded again. Forgotten at each pass's begin and end. Descriptor sets
    // count as bound only under the layout they were bound with.
    struct BoundSet {
        VkDescriptorSet set = VK_NULL_HANDLE;
        std::vector<std::uint32_t> offsets;  // kept for its capacity
    };
    VkPipeline bound_pipeline = VK_NULL_HANDLE;
    VkPipelineLayout bound_sets_layout = VK_NULL_HANDLE;
    std::array<BoundSet, kMaxBindGroups> bound_sets{};
    std::array<std::pair<VkBuffer, VkDeviceSize>, kMaxVertexBuffers> bound_vertex{};
    VkBuffer bound_index = VK_NULL_HANDLE;
    VkDeviceSize bound_index_offset = 0;
    VkIndexType bound_index_type = VK_INDEX_TYPE_UINT16;
    void forget_bindings();

    // A full memory barrier now, when `reads`/`writes` depend on earlier work.
    void order(std::span<const Access> reads, std::span<const Access> writes);
    void full_barrier_now();
    // Begins (or, after a barrier a draw needed, resumes) the pass's rendering.
    void begin_rendering(bool resume);
    void before_draw();
    void reset_recording();

    void copy_buffer_to_buffer(BufferImpl& source, std::uint64_t source_offset, BufferImpl& destination,
                               std::uint64_t destination_offset, std::uint64_t size) override;
    void copy_buffer_to_texture(BufferImpl& source, TextureImpl& destination, const TexelCopy& copy) override;
    void copy_texture_to_buffer(TextureImpl& source, BufferImpl& destination, const TexelCopy& copy) override;
    void resolve_query_set(QuerySetImpl& set, std::uint32_t first, std::uint32_t count, BufferImpl& destination,
                           std::uint64_t offset) override;
    void begin_pass(const PassBegin& pass) override;
    void end_pass() override;
    void set_pipeline(RenderPipelineImpl& pipeline) override;
    void bind_group(std::uint32_t index, BindGroupImpl& group, std::span<const std::uint32_t> offsets,
                    const PipelineLayoutImpl& layout) override;
    void set_vertex_buffer(std::uint32_t slot, BufferImpl& buffer, std::uint64_t offset, std::uint64_t size) override;
    void set_index_buffer(BufferImpl& buffer, IndexFormat format, std::uint64_t offset, std::uint64_t size) override;
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) override;
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) override;
    void set_blend_constant(const Color& color) override;
    void draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
              std::uint32_t first_instance) override;
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                      std::int32_t base_vertex, std::uint32_t first_instance) override;
    void finish() override;
};

// A host-visible buffer for uploads, reused after its submission finished.
struct StagingChunk {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation alloc;
    VkDeviceSize size = 0;
    VkDeviceSize used = 0;
    std::uint64_t last_serial = 0;  // the last submission reading from it
};

struct Submission {
    std::uint64_t serial = 0;
    VkFence fence = VK_NULL_HANDLE;
    std::vector<std::unique_ptr<CommandContext>> contexts;
};

struct VulkanDevice : DeviceCore {
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    std::uint32_t queue_family = 0;
    bool robust_access = false;

    PFN_vkCmdBeginRendering begin_rendering = nullptr;
    PFN_vkCmdEndRendering end_rendering = nullptr;

    MemoryAllocator allocator{*this};

    // Oldest first. Never more than a few: a vector, as a deque would take a
    // new block from the heap every few submissions.
    std::vector<Submission> in_flight;
    std::vector<VkFence> free_fences;
    std::vector<std::unique_ptr<CommandContext>> free_contexts;

    // Uploads and initialisations recorded for the next submission.
    std::unique_ptr<CommandContext> pending;
    // Uploads are appended to the current chunk across submissions; a full
    // chunk is retired until its last submission has finished.
    std::optional<StagingChunk> staging_current;
    bool staging_dirty = false;  // the current chunk feeds the next submission
    std::vector<StagingChunk> staging_retired;
    std::vector<StagingChunk> staging_free;
    static constexpr VkDeviceSize STAGING_CHUNK = 8ull << 20;

    std::vector<VkSemaphore> wait_semaphores;  // acquired swapchain images
    // Kept for their capacity: a steady frame submits without allocating.
    std::vector<std::vector<std::unique_ptr<CommandContext>>> spare_lists;
    std::vector<VkCommandBuffer> submit_handles;
    std::vector<VkPipelineStageFlags> submit_stages;
    std::vector<VkDescriptorPool> descriptor_pools;

    ~VulkanDevice() override;

    const VulkanAdapter& vk_adapter() const { return static_cast<const VulkanAdapter&>(*adapter); }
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
    void retire_staging();
    void destroy_chunk(StagingChunk& c);
    // Records a copy of host bytes into a buffer ahead of the next submission.
    void upload_buffer(BufferImpl& destination, std::uint64_t offset, const std::byte* data, std::uint64_t size);
    // Submits the pending uploads, then the recordings (taken out of the
    // list, left empty), signalling `signal` when given. Returns the
    // submission's serial.
    std::uint64_t submit_contexts(std::vector<std::unique_ptr<CommandRecording>>& recordings,
                                  VkSemaphore signal = VK_NULL_HANDLE);
    void wait_for(std::uint64_t serial);
    // Retires the finished submissions up to `up_to`, in order.
    void retire_finished(std::uint64_t up_to);
    VkDescriptorSet allocate_set(VkDescriptorSetLayout layout, VkDescriptorPool& from);

    std::shared_ptr<BufferImpl> create_buffer(const BufferDescriptor& desc, const char* call,
                                              bool zero_fill) override;
    void fill_new_buffer(BufferImpl& buffer, std::span<const std::byte> contents) override;
    void write_buffer(BufferImpl& buffer, std::uint64_t offset, std::span<const std::byte> data) override;
    std::byte* mapped_memory(BufferImpl& buffer) override;
    void on_mapped(BufferImpl& buffer) override;
    void on_unmap(BufferImpl& buffer, std::uint64_t offset, std::uint64_t size) override;
    std::shared_ptr<TextureImpl> create_texture(const TextureDescriptor& desc, bool format_pairs) override;
    std::shared_ptr<TextureViewImpl> create_view(const std::shared_ptr<TextureImpl>& texture, const ViewRange& range,
                                                 const std::string& label) override;
    void write_texture(TextureImpl& texture, std::span<const std::byte> data, const TexelCopy& copy) override;
    std::shared_ptr<SamplerImpl> create_sampler(const SamplerDescriptor& desc) override;
    std::shared_ptr<QuerySetImpl> create_query_set(const QuerySetDescriptor& desc) override;
    std::shared_ptr<BindGroupLayoutImpl> create_bind_group_layout(const std::string& label,
                                                                  std::vector<BindGroupLayoutEntry> entries) override;
    std::shared_ptr<BindGroupImpl> create_bind_group(const std::string& label,
                                                     const std::shared_ptr<BindGroupLayoutImpl>& layout,
                                                     std::vector<BoundResource> resources) override;
    std::shared_ptr<PipelineLayoutImpl> create_pipeline_layout(
        const std::string& label, std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups) override;
    std::shared_ptr<ShaderModuleImpl> create_shader_module(const std::string& label, std::vector<std::uint32_t> spirv,
                                                           std::vector<ShaderEntryPoint> entry_points) override;
    std::shared_ptr<RenderPipelineImpl> create_render_pipeline(const RenderPipelineDescriptor& desc) override;
    bool independent_blend() const override { return vk_adapter().vk_features.independentBlend; }
    bool depth_clamp() const override { return vk_adapter().vk_features.depthClamp; }

    std::unique_ptr<CommandRecording> begin_recording(const std::string& label) override;
    void recycle(std::unique_ptr<CommandRecording> recording) override;
    std::uint64_t submit(std::vector<std::unique_ptr<CommandRecording>>& recordings) override;
    bool has_pending_uploads() const override { return pending != nullptr; }
    void retire(bool wait) override;
    void wait_idle() override;
    void drop_pending() override;
    std::unique_ptr<Swapchain> create_swapchain(BackendSurface& surface, const SwapchainRequest& request,
                                                std::unique_ptr<Swapchain> old) override;
};

// ---- Resources ------------------------------------------------------------

struct VulkanBuffer : BufferImpl {
    VkBuffer buffer = VK_NULL_HANDLE;
    Allocation alloc;
    bool host_visible = false;
    ~VulkanBuffer() override;
};

struct VulkanTexture : TextureImpl {
    VkImage image = VK_NULL_HANDLE;
    Allocation alloc;
    bool owns_image = true;
    ~VulkanTexture() override;
};

struct VulkanView : TextureViewImpl {
    VkImageView view = VK_NULL_HANDLE;
    void release() override;  // destroys the Vulkan view now
    ~VulkanView() override;
};

struct VulkanSampler : SamplerImpl {
    VkSampler sampler = VK_NULL_HANDLE;
    ~VulkanSampler() override;
};

struct VulkanQuerySet : QuerySetImpl {
    VkQueryPool pool = VK_NULL_HANDLE;
    ~VulkanQuerySet() override;
};

struct VulkanBindGroupLayout : BindGroupLayoutImpl {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    ~VulkanBindGroupLayout() override;
};

struct VulkanBindGroup : BindGroupImpl {
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    ~VulkanBindGroup() override;
};

struct VulkanPipelineLayout : PipelineLayoutImpl {
    VkPipelineLayout layout = VK_NULL_HANDLE;
    ~VulkanPipelineLayout() override;
};

struct VulkanShaderModule : ShaderModuleImpl {
    VkShaderModule module = VK_NULL_HANDLE;
    ~VulkanShaderModule() override;
};

struct VulkanPipeline : RenderPipelineImpl {
    VkPipeline pipeline = VK_NULL_HANDLE;
    ~VulkanPipeline() override;
};

// The device the object was made on, as the Vulkan back end's.
inline VulkanDevice& vk_core(const std::shared_ptr<DeviceCore>& core) { return static_cast<VulkanDevice&>(*core); }

}  // namespace engine_rhi::vk
