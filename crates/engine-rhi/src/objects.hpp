#pragma once

// The objects behind the public handles, as both back ends share them: what
// the front layer validates against (descriptors, sizes, usages, mapping and
// pass state) and the hooks through which it hands validated work to a back
// end. Each back end derives its own objects from these and keeps its API
// state there. Nothing here is part of the public interface.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "engine_rhi/engine_rhi.hpp"

namespace engine_rhi::detail {

std::shared_ptr<spdlog::logger> logger();

// The layer's hard limits. Every array indexed by a bind group, a vertex
// buffer slot or a colour attachment is sized by them, and each adapter
// clamps what its driver offers to them, so that a device's limits (at most
// its adapter's) always fit.
inline constexpr std::uint32_t kMaxBindGroups = 8;
inline constexpr std::uint32_t kMaxVertexBuffers = 16;
inline constexpr std::uint32_t kMaxColorAttachments = 8;
static_assert(Limits{}.max_bind_groups <= kMaxBindGroups, "the WebGPU default of bind groups must fit");
static_assert(Limits{}.max_vertex_buffers <= kMaxVertexBuffers, "the WebGPU default of vertex buffers must fit");
static_assert(Limits{}.max_color_attachments <= kMaxColorAttachments,
              "the WebGPU default of colour attachments must fit");

// What an adapter offers of the three hard limits: the driver's own, at most the layer's.
void clamp_to_hard_limits(Limits& limits);

// Ends the process with a fatal start-up message.
[[noreturn]] void fatal(const std::string& message);

// The back ends the process may use: QV_GPU_BACKEND ("vulkan" or "gl") limits
// them to one; unset (or anything else), both.
Backends allowed_backends();

// QV_GPU_TIMESTAMPS=off (or 0): adapters offer no timestamp queries, as on a
// device without them.
bool timestamps_forced_off();

// Keeps every shared library loaded now in memory for the rest of the process.
// Drivers loaded by the Vulkan loader or EGL are unloaded when their instance
// or display goes, and allocations they never freed would then point into a
// module nobody can name; pinned, they stay attributable (and a second device
// does not pay for loading them again).
void pin_loaded_libraries();

struct DeviceCore;
struct SurfaceImpl;

// Common part of every API object. Back ends keep objects alive for pending
// GPU work through shared_from_this().
struct ObjectBase : std::enable_shared_from_this<ObjectBase> {
    std::string label;
    bool valid = false;
    virtual ~ObjectBase() = default;
};

// ---- Instance and adapters ------------------------------------------------

// One back end's part of a window surface.
struct BackendSurface {
    virtual ~BackendSurface() = default;
};

struct BackendInstance;

struct AdapterImpl {
    std::shared_ptr<BackendInstance> instance;
    AdapterInfo info;
    Features features = Features::None;
    Limits limits;
    float timestamp_period = 1.0f;

    virtual ~AdapterImpl() = default;
    virtual bool supports_surface(const SurfaceImpl& surface) const = 0;
    // Formats in the order the system prefers them; empty when the adapter cannot present there.
    virtual SurfaceCapabilities surface_capabilities(const SurfaceImpl& surface) const = 0;
    // Features and limits are already checked against the adapter; `self` is
    // this adapter's shared handle, which the device keeps.
    virtual Result<std::shared_ptr<DeviceCore>> create_device(const std::shared_ptr<AdapterImpl>& self,
                                                              const DeviceDescriptor& desc) = 0;
};

struct BackendInstance : std::enable_shared_from_this<BackendInstance> {
    InstanceFlags flags = InstanceFlags::None;
    std::atomic<std::uint64_t> validation_messages{0};
    // Why the last enumeration found no adapter (empty: it found some, or
    // the back end has nothing to say).
    std::string no_adapter_reason;

    virtual ~BackendInstance() = default;
    virtual Backend backend() const = 0;
    virtual std::vector<std::shared_ptr<AdapterImpl>> enumerate_adapters() = 0;
    // The back end's part of a surface for `window`; null (with `error`) when
    // this back end cannot present to it.
    virtual std::unique_ptr<BackendSurface> create_surface(const std::shared_ptr<Window>& window,
                                                           std::string* error) = 0;
};

// One back end not taken, and why, in words for the user's log.
struct BackendRefusal {
    Backend backend = Backend::Vulkan;
    std::string reason;
    // Left out on purpose (QV_GPU_BACKEND or the instance descriptor).
    bool narrowed = false;
    // It had an adapter, of a lower class than the one taken.
    bool outranked = false;
};

struct InstanceImpl {
    InstanceFlags flags = InstanceFlags::None;
    // Vulkan first: the order in which adapters are offered and preferred.
    std::vector<std::shared_ptr<BackendInstance>> backends;
    // The back ends that did not start.
    std::vector<BackendRefusal> unavailable;
};

// ---- Submission tracking ----------------------------------------------------

struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct QuerySetImpl;

struct PendingMap {
    std::shared_ptr<BufferImpl> buffer;
    std::uint64_t serial = 0;  // mapped once this submission has completed
    MapCallback callback;
    MapAsyncStatus status = MapAsyncStatus::Success;  // otherwise only the callback runs
};

// ---- Command recording ----------------------------------------------------

struct BufferImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct RenderPipelineImpl;

// Where one buffer <-> texture copy reads and writes, validated.
struct TexelCopy {
    std::uint64_t buffer_offset = 0;
    std::uint64_t bytes_per_row = 0;
    std::uint64_t rows_per_image = 0;
    std::uint32_t mip_level = 0;
    Origin3d origin{};
    Extent3d size{};
};

struct PassColor {
    TextureViewImpl* view = nullptr;
    TextureViewImpl* resolve_target = nullptr;
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    Color clear_value{};
};

struct PassDepth {
    TextureViewImpl* view = nullptr;
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    float clear_value = 0.0f;
    bool read_only = false;
};

// A validated render pass: every attachment exists, fits and has one size.
struct PassBegin {
    std::vector<std::optional<PassColor>> colors;
    std::optional<PassDepth> depth;
    std::uint32_t width = 0, height = 0;
    QuerySetImpl* timestamps = nullptr;
    std::optional<std::uint32_t> timestamp_begin, timestamp_end;
};

// One command buffer as a back end records it. The front layer validates
// every command before it reaches these hooks; the hooks only translate.
struct CommandRecording {
    std::vector<std::shared_ptr<void>> refs;    // objects the commands use
    std::vector<BufferImpl*> mappable_buffers;  // checked against mapping at submit
    // Timestamp queries written so far by this command buffer. A resolve
    // copies only these: any other query reads 0, never a value left over
    // from an earlier command buffer.
    std::vector<std::pair<const QuerySetImpl*, std::uint32_t>> queries_written;
    bool has_commands = false;

    bool written(const QuerySetImpl* q, std::uint32_t index) const;
    void reset_common();

    virtual ~CommandRecording() = default;

    virtual void copy_buffer_to_buffer(BufferImpl& source, std::uint64_t source_offset, BufferImpl& destination,
                                       std::uint64_t destination_offset, std::uint64_t size) = 0;
    virtual void copy_buffer_to_texture(BufferImpl& source, TextureImpl& destination, const TexelCopy& copy) = 0;
    virtual void copy_texture_to_buffer(TextureImpl& source, BufferImpl& destination, const TexelCopy& copy) = 0;
    // Writes queries [first, first + count) of the set to the buffer as u64,
    // those this recording has not written as 0.
    virtual void resolve_query_set(QuerySetImpl& set, std::uint32_t first, std::uint32_t count,
                                   BufferImpl& destination, std::uint64_t offset) = 0;

    virtual void begin_pass(const PassBegin& pass) = 0;
    virtual void end_pass() = 0;
    virtual void set_pipeline(RenderPipelineImpl& pipeline) = 0;
    // Bound just before the draw that needs it, with the draw's pipeline layout.
    virtual void bind_group(std::uint32_t index, BindGroupImpl& group, std::span<const std::uint32_t> offsets,
                            const PipelineLayoutImpl& layout) = 0;
    virtual void set_vertex_buffer(std::uint32_t slot, BufferImpl& buffer, std::uint64_t offset,
                                   std::uint64_t size) = 0;
    virtual void set_index_buffer(BufferImpl& buffer, IndexFormat format, std::uint64_t offset,
                                  std::uint64_t size) = 0;
    // Pixels from the top left, as the public call takes them.
    virtual void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth) = 0;
    virtual void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) = 0;
    virtual void set_blend_constant(const Color& color) = 0;
    virtual void draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) = 0;
    virtual void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                              std::int32_t base_vertex, std::uint32_t first_instance) = 0;
    // Ends recording; the recording is submitted or recycled afterwards.
    virtual void finish() = 0;
};

// ---- Devices ----------------------------------------------------------------

struct SamplerImpl;
struct BindGroupLayoutImpl;
struct ShaderModuleImpl;

// A view's range of its texture, validated.
struct ViewRange {
    TextureFormat format = TextureFormat::Undefined;
    TextureViewDimension dimension = TextureViewDimension::D2;
    TextureAspect aspect = TextureAspect::All;
    std::uint32_t base_mip = 0, mip_count = 1, base_layer = 0, layer_count = 1;
};

// One entry of a bind group, matched with its layout entry.
struct BoundResource {
    std::uint32_t binding = 0;
    const BindGroupLayoutEntry* layout = nullptr;  // into the group's layout
    BufferImpl* buffer = nullptr;
    std::uint64_t offset = 0, size = 0;
    SamplerImpl* sampler = nullptr;
    TextureViewImpl* view = nullptr;
};

// What a swapchain is made for: the configuration, checked against the
// surface's capabilities, with the modes resolved.
struct SwapchainRequest {
    SurfaceConfiguration config;
    PresentMode present_mode = PresentMode::Fifo;
    CompositeAlphaMode alpha_mode = CompositeAlphaMode::Opaque;
};

struct Swapchain;

// Everything of a logical device. Objects hold a shared reference, so the
// core outlives them; the owner (the Device and Queue handles) tears down the
// in-flight tracking when the application lets go of the device. The front
// layer checks every call; a back end's hooks see only valid requests.
struct DeviceCore : std::enable_shared_from_this<DeviceCore> {
    std::shared_ptr<AdapterImpl> adapter;
    std::string label;
    Features features = Features::None;
    Limits limits;

    std::recursive_mutex mutex;  // guards the queue-side state

    std::uint64_t next_serial = 1;       // serial of the next submission
    std::uint64_t completed_serial = 0;  // all submissions up to here have finished
    std::uint64_t pending_epoch = 1;     // changes whenever pending uploads are submitted
    std::vector<PendingMap> pending_maps;
    // poll's list of the maps it completes, kept for its capacity; a poll
    // from inside a map callback finds it taken and uses one of its own.
    std::vector<PendingMap> completed_maps;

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
    virtual ~DeviceCore() = default;

    // Takes the adapter and what the descriptor asks for (back ends call it first).
    void adopt(std::shared_ptr<AdapterImpl> from, const DeviceDescriptor& desc) {
        adapter = std::move(from);
        label = desc.label;
        features = desc.required_features;
        limits = desc.required_limits;
    }
    void report(ErrorType type, const std::string& message);
    std::uint64_t last_submitted() const { return next_serial - 1; }

    // Retires finished submissions and runs completed map callbacks.
    PollStatus poll(bool wait);
    // Called when the application has dropped its last Device and Queue.
    void tear_down();

    // ---- back end hooks (called with `mutex` held unless said otherwise) ----

    // A buffer, zero-filled unless its whole contents follow at once through
    // fill_new_buffer; invalid (reported) when the driver refuses.
    virtual std::shared_ptr<BufferImpl> create_buffer(const BufferDescriptor& desc, const char* call,
                                                      bool zero_fill) = 0;
    // Initial contents of a buffer the GPU has not used yet.
    virtual void fill_new_buffer(BufferImpl& buffer, std::span<const std::byte> contents) = 0;
    // Queues a write that lands before the commands of the next submission.
    virtual void write_buffer(BufferImpl& buffer, std::uint64_t offset, std::span<const std::byte> data) = 0;
    // Host memory of a mapped buffer's whole range, or null when the buffer
    // has none (then the front layer maps a shadow copy).
    virtual std::byte* mapped_memory(BufferImpl& buffer) = 0;
    // A mapping has completed (the GPU is done with the buffer).
    virtual void on_mapped(BufferImpl& buffer) = 0;
    // The application unmaps: written bytes [offset, offset + size) become the GPU's.
    virtual void on_unmap(BufferImpl& buffer, std::uint64_t offset, std::uint64_t size) = 0;

    // A zero-filled texture whose descriptor is valid; `format_pairs` tells
    // that views may use the sRGB pair of its format. Invalid when the back
    // end cannot make that format with those usages.
    virtual std::shared_ptr<TextureImpl> create_texture(const TextureDescriptor& desc, bool format_pairs) = 0;
    virtual std::shared_ptr<TextureViewImpl> create_view(const std::shared_ptr<TextureImpl>& texture,
                                                         const ViewRange& range, const std::string& label) = 0;
    // Rows of `copy.size` from `data` (rows bytes_per_row apart, images
    // rows_per_image rows apart, starting at buffer_offset).
    virtual void write_texture(TextureImpl& texture, std::span<const std::byte> data, const TexelCopy& copy) = 0;
    virtual std::shared_ptr<SamplerImpl> create_sampler(const SamplerDescriptor& desc) = 0;
    virtual std::shared_ptr<QuerySetImpl> create_query_set(const QuerySetDescriptor& desc) = 0;
    // Entries sorted by binding, checked.
    virtual std::shared_ptr<BindGroupLayoutImpl> create_bind_group_layout(const std::string& label,
                                                                          std::vector<BindGroupLayoutEntry> entries) = 0;
    // Resources in binding order, matched with the layout.
    virtual std::shared_ptr<BindGroupImpl> create_bind_group(const std::string& label,
                                                             const std::shared_ptr<BindGroupLayoutImpl>& layout,
                                                             std::vector<BoundResource> resources) = 0;
    virtual std::shared_ptr<PipelineLayoutImpl> create_pipeline_layout(
        const std::string& label, std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups) = 0;
    virtual std::shared_ptr<ShaderModuleImpl> create_shader_module(const std::string& label,
                                                                   std::vector<std::uint32_t> spirv,
                                                                   std::vector<ShaderEntryPoint> entry_points) = 0;
    // The descriptor is checked: modules, entry points, formats, vertex layout.
    virtual std::shared_ptr<RenderPipelineImpl> create_render_pipeline(const RenderPipelineDescriptor& desc) = 0;
    // Whether the device can blend each colour target its own way.
    virtual bool independent_blend() const = 0;
    virtual bool depth_clamp() const = 0;

    // A new recording, or null when none can be had (reported by the caller).
    virtual std::unique_ptr<CommandRecording> begin_recording(const std::string& label) = 0;
    // Gives back a recording that will not be submitted (or has finished).
    virtual void recycle(std::unique_ptr<CommandRecording> recording) = 0;
    // Submits pending uploads, then the recordings (taken out of the list,
    // which is left empty for its next use); returns the serial of the submission.
    virtual std::uint64_t submit(std::vector<std::unique_ptr<CommandRecording>>& recordings) = 0;
    // Whether uploads are queued for the next submission.
    virtual bool has_pending_uploads() const = 0;
    void flush_pending() {
        submit_list.clear();
        submit(submit_list);
    }
    // What Queue::submit hands to submit, kept for its capacity.
    std::vector<std::unique_ptr<CommandRecording>> submit_list;
    // Moves completed_serial forward (waiting for everything submitted when
    // `wait`); sets `lost` when the device is gone.
    virtual void retire(bool wait) = 0;
    // Waits for everything submitted so far.
    virtual void wait_idle() = 0;
    // The device's handles are gone: drop what the back end holds for later work.
    virtual void drop_pending() = 0;
    // A swapchain of this device for the surface's part of this back end,
    // replacing `old` (its acquired image already given back). When the
    // window's size moved meanwhile the result is outdated, so that the next
    // acquisition asks for a new configuration; failures are reported.
    virtual std::unique_ptr<Swapchain> create_swapchain(BackendSurface& surface, const SwapchainRequest& request,
                                                        std::unique_ptr<Swapchain> old) = 0;
};

// The application's Device and Queue handles share one owner; when it goes
// the in-flight tracking is torn down (breaking its reference cycles).
struct DeviceOwner {
    std::shared_ptr<DeviceCore> core;
    ~DeviceOwner() {
        if (core) core->tear_down();
    }
};

// ---- Resources ------------------------------------------------------------

struct BufferImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::uint64_t size = 0;
    BufferUsages usage = BufferUsages::None;

    MapState map_state = MapState::Unmapped;
    MapMode map_mode = MapMode::Read;
    std::uint64_t map_offset = 0;
    std::uint64_t map_size = 0;
    // Mapped at creation without host memory: written here, uploaded at unmap.
    std::vector<std::byte> shadow;
    bool mapped_at_creation = false;
    std::uint64_t pending_write_epoch = 0;  // pending uploads target this buffer
};

struct TextureImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    TextureDescriptor desc;
    // Surface textures: usable only between acquisition and presentation.
    bool swapchain = false;
    bool acquired = false;
    std::weak_ptr<TextureViewImpl> default_view;  // surface textures only
    std::uint64_t pending_write_epoch = 0;
};

struct TextureViewImpl : ObjectBase {
    std::shared_ptr<TextureImpl> texture;
    ViewRange range;
    // Drops the back end's view now (a surface image that goes away).
    virtual void release() { valid = false; }
};

struct SamplerImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    SamplerDescriptor desc;
    bool comparison = false;
    bool filtering = false;
};

struct QuerySetImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    QueryType type = QueryType::Timestamp;
    std::uint32_t count = 0;
};

struct BindGroupLayoutImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
    std::uint32_t dynamic_count = 0;
};

// Whether two layouts describe the same bindings (such groups are
// interchangeable for a pipeline).
bool same_layout(const BindGroupLayoutImpl& a, const BindGroupLayoutImpl& b);

struct BindGroupImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::shared_ptr<BindGroupLayoutImpl> layout;
    std::vector<BoundResource> bound;               // in binding order
    std::vector<std::shared_ptr<void>> resources;   // keeps what `bound` points at alive
    // per dynamic binding, in binding order: buffer size, bound offset and size
    struct Dynamic {
        std::uint64_t buffer_size = 0, offset = 0, size = 0;
    };
    std::vector<Dynamic> dynamics;
};

struct PipelineLayoutImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::vector<std::shared_ptr<BindGroupLayoutImpl>> groups;
};

struct ShaderModuleImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::vector<ShaderEntryPoint> entry_points;
};

struct RenderPipelineImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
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
};

// Command buffers, encoders and passes are made through Recycler: retire()
// does what the last handle's going means and brings the object back to its
// default state, keeping the capacity of its strings and lists.
struct CommandBufferImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::unique_ptr<CommandRecording> recording;
    void retire();
    ~CommandBufferImpl() override { retire(); }
};

struct CommandEncoderImpl : ObjectBase {
    std::shared_ptr<DeviceCore> core;
    std::unique_ptr<CommandRecording> recording;
    bool in_pass = false;
    bool finished = false;
    void keep(std::shared_ptr<void> ref) { recording->refs.push_back(std::move(ref)); }
    void retire();
    ~CommandEncoderImpl() override { retire(); }
};

struct RenderPassImpl {
    std::shared_ptr<CommandEncoderImpl> encoder;
    std::string label;
    bool valid = false;  // false: every command is ignored
    bool ended = false;
    CommandRecording* recording = nullptr;
    std::vector<TextureFormat> color_formats;
    TextureFormat depth_format = TextureFormat::Undefined;
    bool depth_read_only = false;
    std::uint32_t sample_count = 1;
    std::uint32_t width = 0, height = 0;

    // A slot given an invalid object, or one the set call refused, is
    // "poisoned": draws that need it are skipped without a further report.
    RenderPipelineImpl* pipeline = nullptr;
    bool pipeline_poisoned = false;
    const void* last_pipeline_ref = nullptr;
    const PipelineLayoutImpl* bound_layout = nullptr;
    struct Group {
        BindGroupImpl* group = nullptr;
        std::vector<std::uint32_t> offsets;
        bool dirty = false;
        bool poisoned = false;
    };
    Group groups[kMaxBindGroups];
    struct VertexBinding {
        BufferImpl* buffer = nullptr;
        std::uint64_t offset = 0, size = 0;
        bool poisoned = false;
    };
    VertexBinding vertex[kMaxVertexBuffers];
    BufferImpl* index_buffer = nullptr;
    bool index_poisoned = false;
    IndexFormat index_format = IndexFormat::Uint32;
    std::uint64_t index_offset = 0, index_size = 0;

    PassBegin begin;  // what begin_render_pass validated, kept for its capacity

    void finish();  // ends the pass once
    void retire();
    ~RenderPassImpl() { finish(); }
};

// ---- Surfaces -----------------------------------------------------------------

// One back end's swapchain for a configured surface.
struct Swapchain {
    virtual ~Swapchain() = default;
    // The next image to draw into, or why there is none.
    virtual Result<std::shared_ptr<TextureImpl>, SurfaceError> acquire(std::uint32_t* image_index,
                                                                       bool* suboptimal) = 0;
    virtual void present(std::uint32_t image_index) = 0;
    // Gives the acquired image back unpresented (before a reconfiguration).
    virtual void release_acquired() = 0;
    // A later acquisition will fail with Outdated until the surface is configured again.
    virtual bool outdated() const = 0;
};

struct SurfaceImpl : std::enable_shared_from_this<SurfaceImpl> {
    std::shared_ptr<InstanceImpl> instance;
    std::shared_ptr<Window> window;
    // One part per back end of the instance that can present to the window.
    std::vector<std::pair<BackendInstance*, std::unique_ptr<BackendSurface>>> parts;

    std::shared_ptr<DeviceCore> core;  // the configured device
    std::unique_ptr<Swapchain> swapchain;
    SurfaceConfiguration config;
    std::uint64_t generation = 0;
    std::optional<std::uint32_t> acquired;  // image index

    BackendSurface* part(const BackendInstance* backend) const;
    void destroy_swapchain();
    void present(std::uint32_t image_index, std::uint64_t generation);
    ~SurfaceImpl();
};


}  // namespace engine_rhi::detail
