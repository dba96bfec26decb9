#pragma once

// The OpenGL ES 3.2 back end over EGL. GL executes at once and belongs to one
// thread, while the layer records command buffers and submits them later: a
// recording here is a compact list of commands, replayed on the context's
// thread at submit through a cache of the GL state, so that redundant calls
// are skipped. WebGPU's conventions hold through EXT_clip_control (upper-left
// origin, depth 0..1): clip space, depth range and row 0 at the top are the
// same as on Vulkan, and windows are presented with a y-flipped blit.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gles/loader.hpp"
#include "gles/shader_translate.hpp"
#include "gles/state.hpp"
#include "objects.hpp"
#include "range_allocator.hpp"

namespace engine_rhi::gles {

using namespace detail;

struct GlInstance;
struct GlAdapter;
struct GlDevice;

// ---- Displays, instance, adapters ----------------------------------------

// One EGL display: the surfaceless one for headless work, or the display of a
// window system connection (an X11 Display or a wl_display).
struct GlDisplay {
    GlInstance* instance = nullptr;
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLenum platform = 0;
    void* native = nullptr;
    std::string extensions;
    std::string open_error;  // why EGL refused the display
    bool gl_colorspace = false;
    bool no_config_context = false;
    // What the probe found, once per display (its instance pointer unset, so
    // that the display does not keep its instance alive).
    std::shared_ptr<const GlAdapter> probed;
    std::string probe_error;
    bool probe_done = false;

    bool has(const char* extension) const;
    ~GlDisplay();
};

struct GlInstance : BackendInstance {
    const Egl* egl = nullptr;
    std::mutex mutex;
    std::vector<std::unique_ptr<GlDisplay>> displays;
    // Window-system connections of the surfaces made so far, opened when
    // adapters are enumerated.
    std::vector<std::pair<EGLenum, void*>> window_connections;

    static std::shared_ptr<GlInstance> create(InstanceFlags flags, std::string* error);
    ~GlInstance() override;

    // The display of a platform connection, initialised on first use; null when EGL refuses it.
    GlDisplay* display_for(EGLenum platform, void* native, std::string* error);

    Backend backend() const override { return Backend::Gl; }
    std::vector<std::shared_ptr<AdapterImpl>> enumerate_adapters() override;
    std::unique_ptr<BackendSurface> create_surface(const std::shared_ptr<Window>& window, std::string* error) override;
};

// A window as EGL reaches it. Its display is opened when a GL adapter is
// looked for, so that a run on Vulkan never initialises EGL for the window.
struct GlSurface : BackendSurface {
    GlInstance* instance = nullptr;
    void* native_display = nullptr;    // Display* or wl_display*
    EGLenum platform = 0;
    unsigned long x11_window = 0;      // X11: the window's XID
    unsigned long x11_visual = 0;      // X11: its visual id
    void* wl_surface = nullptr;        // Wayland: the wl_surface
    std::shared_ptr<Window> window;

    // The window system's EGL display; null when EGL cannot reach it.
    GlDisplay* display() const;
};

// What the context offers beyond GL ES 3.1, read once per display.
struct GlCaps {
    int major = 3, minor = 0;
    bool clip_control = false;
    bool base_instance = false;
    bool timer_query = false;
    bool depth_clamp = false;
    bool polygon_offset_clamp = false;
    bool color_buffer_float = false;
    bool khr_debug = false;
    bool read_depth = false;
    GLint timestamp_bits = 0;
    GLint uniform_offset_alignment = 256;
};

struct GlAdapter : AdapterImpl {
    GlDisplay* display = nullptr;
    GlCaps caps;

    GlInstance& gl_instance() const { return static_cast<GlInstance&>(*instance); }
    const GlSurface* part_of(const SurfaceImpl& surface) const;
    bool supports_surface(const SurfaceImpl& surface) const override;
    SurfaceCapabilities surface_capabilities(const SurfaceImpl& surface) const override;
    Result<std::shared_ptr<DeviceCore>> create_device(const std::shared_ptr<AdapterImpl>& self,
                                                      const DeviceDescriptor& desc) override;
};

// What a GL ES adapter is: a CPU when its renderer string names a software
// rasteriser (llvmpipe, softpipe, swrast) or EGL says its device is
// software, other hardware otherwise.
DeviceType gl_device_type(std::string_view renderer, bool egl_software_device);

// Reads what a display's GL ES context offers; null (with the reason) when it
// is below what the back end needs.
std::shared_ptr<GlAdapter> probe_adapter(GlInstance& instance, GlDisplay& display, std::string* error);

// What the choice of a window surface's config reads of one EGL config.
struct EglConfigInfo {
    EGLint red = 0, green = 0, blue = 0, alpha = 0;
    EGLint native_visual = 0;
};

// The first of the configs (in eglChooseConfig's order) that a window
// surface on `platform` can take, linear or sRGB alike: 8 bits for each of
// red, green and blue, and on X11 the window's visual (when known), elsewhere
// 8 bits of alpha; -1 when none fits.
int pick_window_config(std::span<const EglConfigInfo> configs, EGLenum platform, unsigned long x11_visual);

// The EGL config for a window surface of the surface's window: RGBA8 (the
// window's visual on X11), with an sRGB colour space possible when `srgb`;
// null when there is none.
EGLConfig choose_window_config(const GlAdapter& adapter, const GlSurface& surface, bool srgb);

// Creates an ES 3.x context on the display (sharing none), debug when asked.
EGLContext create_context(const Egl& egl, GlDisplay& display, bool debug, std::string* error);

// ---- Formats --------------------------------------------------------------

struct GlFormat {
    GLenum internal = 0;
    GLenum format = 0;
    GLenum type = 0;
    bool swap_red_blue = false;  // BGRA kept as RGBA; bytes swapped on the CPU
};
GlFormat gl_format(TextureFormat f);
GLenum gl_compare(CompareFunction f);
GLenum gl_blend_factor(BlendFactor f);
GLenum gl_blend_op(BlendOperation o);
GLenum gl_topology(PrimitiveTopology t);
GLenum gl_address(AddressMode m);
// Size, component type, normalisation and whether it is read as integers.
struct GlVertexFormat {
    GLint size = 4;
    GLenum type = GL_FLOAT;
    bool normalized = false;
    bool integer = false;
};
GlVertexFormat gl_vertex_format(VertexFormat f);

// ---- Objects --------------------------------------------------------------

struct GlBuffer : BufferImpl {
    GLuint name = 0;            // 0: held in `host` (MapWrite buffers live in host memory)
    std::uint64_t base = 0;     // offset of this buffer's range inside `name`
    RangeAllocator::Range range;  // sub-allocated from a shared block when `block` is set
    struct Block* block = nullptr;
    std::vector<std::byte> host;
    std::byte* mapped = nullptr;  // MapRead: GL's mapping while mapped
    // Timestamp results still to be written into the buffer: offset -> GL query.
    std::vector<std::pair<std::uint64_t, GLuint>> pending_queries;
    ~GlBuffer() override;
};

struct GlTexture : TextureImpl {
    GLuint name = 0;
    GLenum target = GL_TEXTURE_2D;
    GlFormat format;
    ~GlTexture() override;
};

struct GlView : TextureViewImpl {};

struct GlSampler : SamplerImpl {
    GLuint name = 0;
    ~GlSampler() override;
};

struct GlQuerySet : QuerySetImpl {};

struct GlBindGroupLayout : BindGroupLayoutImpl {};

struct GlBindGroup : BindGroupImpl {};

// Where each entry of each group lands in GL, fixed by the layout.
struct GlPipelineLayout : PipelineLayoutImpl {
    std::vector<LayoutEntry> entries;                   // for the translation
    std::vector<std::vector<std::int32_t>> uniform_points;  // [group][entry]: -1 when not a uniform buffer
    std::vector<std::vector<std::int32_t>> storage_points;  // [group][entry]: -1 when not a storage buffer
    std::string key;                                    // identifies the binding shape in the program cache
};

struct GlShaderModule : ShaderModuleImpl {
    std::uint64_t id = 0;  // unique per module for the program cache
    std::vector<std::uint32_t> spirv;
};

struct GlProgram {
    GLuint name = 0;
    // One texture unit: the texture at (group, entry index) read through the
    // sampler at (group, entry index); no sampler: texelFetch.
    struct Unit {
        std::uint32_t unit = 0;
        std::uint32_t texture_group = 0, texture_entry = 0;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> sampler;
    };
    std::vector<Unit> units;
    GLint base_instance_location = -1;
    GLint base_instance_value = 0;  // what the uniform holds now
    GlDevice* device = nullptr;
    ~GlProgram();
};

struct GlPipeline : RenderPipelineImpl {
    std::shared_ptr<GlProgram> program;
    GLuint vao = 0;
    GLenum topology = GL_TRIANGLES;
    GlRasterState raster;
    std::vector<std::uint32_t> strides;  // per vertex buffer slot
    ~GlPipeline() override;
};

// ---- Recording ------------------------------------------------------------

namespace cmd {
struct CopyBufferToBuffer { GlBuffer* src; std::uint64_t src_offset; GlBuffer* dst; std::uint64_t dst_offset, size; };
struct CopyBufferToTexture { GlBuffer* src; GlTexture* dst; TexelCopy copy; };
struct CopyTextureToBuffer { GlTexture* src; GlBuffer* dst; TexelCopy copy; };
struct ResolveQueries { const QuerySetImpl* set; std::uint32_t first, count; GlBuffer* dst; std::uint64_t offset; };
struct BeginPass { std::uint32_t index; };  // into GlRecording::passes
struct EndPass {};
struct SetPipeline { GlPipeline* pipeline; };
struct BindGroup { std::uint32_t index; GlBindGroup* group; const GlPipelineLayout* layout; std::uint32_t offsets_at, offset_count; };
struct SetVertexBuffer { std::uint32_t slot; GlBuffer* buffer; std::uint64_t offset; };
struct SetIndexBuffer { GlBuffer* buffer; IndexFormat format; std::uint64_t offset; };
struct SetViewport { float x, y, w, h, min_depth, max_depth; };
struct SetScissor { std::uint32_t x, y, w, h; };
struct SetBlendConstant { float rgba[4]; };
struct Draw { std::uint32_t vertex_count, instance_count, first_vertex, first_instance; };
struct DrawIndexed { std::uint32_t index_count, instance_count, first_index; std::int32_t base_vertex; std::uint32_t first_instance; };
using Any = std::variant<CopyBufferToBuffer, CopyBufferToTexture, CopyTextureToBuffer, ResolveQueries, BeginPass,
                         EndPass, SetPipeline, BindGroup, SetVertexBuffer, SetIndexBuffer, SetViewport, SetScissor,
                         SetBlendConstant, Draw, DrawIndexed>;
}  // namespace cmd

struct GlRecording : CommandRecording {
    std::vector<cmd::Any> commands;
    // The first passes_used are this recording's; the rest keep their lists'
    // capacity for the next recordings.
    std::vector<PassBegin> passes;
    std::size_t passes_used = 0;
    std::vector<std::uint32_t> offsets;

    void clear();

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
    void finish() override {}
};

// ---- Device -----------------------------------------------------------------

// A large buffer object that holds many buffers nobody writes after creation.
struct Block {
    GLuint name = 0;
    RangeAllocator ranges;
    explicit Block(std::uint64_t size) : ranges(size) {}
};

struct GlDevice : DeviceCore {
    const Egl* egl = nullptr;
    Gl gl;
    GlCaps caps;
    GlDisplay* display = nullptr;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface draw_surface = EGL_NO_SURFACE;  // the configured window's
    std::thread::id owner;
    bool debug_output = false;  // KHR_debug reports errors through the callback
    bool labels = false;        // GL objects carry the layer's labels

    GlState state{gl, caps.depth_clamp};
    struct Submission {
        std::uint64_t serial = 0;
        GLsync sync = nullptr;
    };
    // Oldest first. Never more than a few: a vector, as a deque would take a
    // new block from the heap every few submissions.
    std::vector<Submission> in_flight;

    std::mutex deferred_mutex;
    std::vector<std::pair<GlKind, GLuint>> deferred;  // released on another thread

    std::vector<std::unique_ptr<Block>> blocks;
    std::vector<std::unique_ptr<GlRecording>> free_recordings;
    std::map<std::string, std::weak_ptr<GlProgram>> programs;
    std::uint64_t next_module_id = 1;
    GLuint copy_fbo = 0;   // attachments set per copy, clear and present
    GLuint copy_fbo2 = 0;  // the second framebuffer of a blit
    struct FboKey {
        std::array<std::uint64_t, kMaxColorAttachments + 1> parts{};  // the colour attachments, then depth
        friend bool operator==(const FboKey&, const FboKey&) = default;
    };
    struct FboKeyHash {
        std::size_t operator()(const FboKey& k) const;
    };
    std::unordered_map<FboKey, GLuint, FboKeyHash> fbos;
    std::vector<GLuint> free_queries;
    std::vector<std::uint32_t> query_refs;  // by query name; 0: free or not made
    std::vector<std::byte> zeros;  // a zero-filled scratch area for clears of buffers
    // A replay's scratch, kept for its capacity.
    struct WrittenQuery {
        const QuerySetImpl* set = nullptr;
        std::uint32_t index = 0;
        GLuint name = 0;
    };
    std::vector<WrittenQuery> replay_written;
    std::vector<std::uint64_t> resolve_values;

    ~GlDevice() override;

    // Makes the context current on this thread; false (reported) on a thread
    // other than the one that made the device.
    bool make_current(const char* call);
    bool on_owner_thread() const { return std::this_thread::get_id() == owner; }
    // Deletes a GL object now, or later on the owner thread.
    void release(GlKind kind, GLuint name);
    void release_deferred();
    void delete_now(GlKind kind, GLuint name);
    void label_object(GLenum identifier, GLuint name, const std::string& label);
    // Reports GL errors raised since the last check (without a debug callback).
    void check_errors(const char* call);

    GLuint framebuffer_for(const PassBegin& pass);
    void attach(GLenum target, GLenum attachment, const TextureViewImpl& view);
    void attach_texture(GLenum fbo_target, GLenum attachment, const GlTexture& t, std::uint32_t mip, std::uint32_t layer);
    // GL query objects, counted: the replay that wrote one and every buffer
    // still owed its result hold it; at zero it is reused.
    GLuint take_query();
    void ref_query(GLuint query) {
        if (query >= query_refs.size()) query_refs.resize(query + 1, 0);
        ++query_refs[query];
    }
    void unref_query(GLuint query);
    // Writes the results of finished timestamp queries into the buffer.
    void settle_queries(GlBuffer& buffer, bool wait);
    void clear_texture(GlTexture& t);
    void replay(GlRecording& recording);
    std::shared_ptr<GlProgram> program_for(const RenderPipelineDescriptor& desc, const GlPipelineLayout& layout,
                                           std::string* error);
    GLuint compile(GLenum stage, const std::string& source, std::string* log);

    std::shared_ptr<BufferImpl> create_buffer(const BufferDescriptor& desc, const char* call, bool zero_fill) override;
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
    bool independent_blend() const override { return true; }
    bool depth_clamp() const override { return caps.depth_clamp; }

    std::unique_ptr<CommandRecording> begin_recording(const std::string& label) override;
    void recycle(std::unique_ptr<CommandRecording> recording) override;
    std::uint64_t submit(std::vector<std::unique_ptr<CommandRecording>>& recordings) override;
    bool has_pending_uploads() const override { return false; }
    void retire(bool wait) override;
    void wait_idle() override;
    void drop_pending() override {}
    std::unique_ptr<Swapchain> create_swapchain(BackendSurface& surface, const SwapchainRequest& request,
                                                std::unique_ptr<Swapchain> old) override;
};

inline GlDevice& gl_core(const std::shared_ptr<DeviceCore>& core) { return static_cast<GlDevice&>(*core); }

}  // namespace engine_rhi::gles
