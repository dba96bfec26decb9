/*
 * Implements the OpenGL ES backend's instance on EGL: EGL is loaded once, EGL displays are opened
 * and cached per (platform, native connection) pair, and each open display is probed for an
 * adapter through a throwaway surfaceless ES 3.x context. create_surface only records a window's
 * platform and connection, and the display for that connection is opened lazily by display_for,
 * called from enumerate_adapters or GlSurface::display. The display list, each display's probe
 * result and the window connection list are shared state guarded by the instance mutex. Probed
 * adapters are cached on their display and copied on every enumeration with the instance attached
 * again.
 */
#include <algorithm>
#include <cstring>

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include "backends.hpp"
#include "gles/current.hpp"
#include "gles/gl.hpp"
#include "gles/native.hpp"

namespace engine_rhi::gles {

namespace {

// Matches word only as a whole entry of a space-separated list, checking every occurrence for a
// space or the list's edge on both sides. Example: in "EGL_KHR_platform_x11_foo
// EGL_KHR_platform_x11" the hit at 0 fails the end check and the hit at 25 passes.
bool has_word(const std::string& list, const char* word) {
    std::size_t n = std::strlen(word);
    for (std::size_t at = list.find(word); at != std::string::npos; at = list.find(word, at + 1)) {
        bool start = at == 0 || list[at - 1] == ' ';
        bool end = at + n == list.size() || list[at + n] == ' ';
        if (start && end) return true;
    }
    return false;
}

}  // namespace

// Returns Cpu when the renderer string contains one of the listed software rasteriser names or EGL
// flags a software device, and Other in every remaining case.
DeviceType gl_device_type(std::string_view renderer, bool egl_software_device) {
    for (const char* rasteriser : {"llvmpipe", "softpipe", "swrast"})
        if (renderer.find(rasteriser) != std::string_view::npos) return DeviceType::Cpu;
    // Neither EGL nor the renderer string tells an integrated GPU from a dedicated one.
    return egl_software_device ? DeviceType::Cpu : DeviceType::Other;
}

// Whole-word lookup in the display's EGL extension string, which is filled only after the display
// opened.
bool GlDisplay::has(const char* extension) const { return has_word(extensions, extension); }

GlDisplay::~GlDisplay() {
    // EGL hands every instance the same surfaceless display, so it stays
    // initialised for the process; a window system's display goes with the
    // instance that opened it (its connection may close after).
    if (display != EGL_NO_DISPLAY && platform != EGL_PLATFORM_SURFACELESS_MESA) instance->egl->Terminate(display);
}

GlInstance::~GlInstance() = default;

// The caller must pass a non-null error, which is written on the query failure. A null client
// string means EGL cannot list client extensions without a display, and display_for needs that
// list to pick a platform.
std::shared_ptr<GlInstance> GlInstance::create(InstanceFlags flags, std::string* error) {
    const Egl* egl = load_egl(error);
    if (!egl) return nullptr;
    const char* client = egl->QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!client) {
        *error = "EGL offers no client extensions";
        return nullptr;
    }
    auto inst = std::make_shared<GlInstance>();
    inst->flags = flags;
    inst->egl = egl;
    return inst;
}

// Opens a display at most once per instance: a cached success or failure is handed back for the
// same pair, with the stored failure text. Opening needs the platform extension in the client list
// (the EXT names also count for X11 and Wayland), a successful eglInitialize and EGL 1.5 or later.
// The mutex is held for the whole call.
GlDisplay* GlInstance::display_for(EGLenum platform, void* native, std::string* error) {
    std::lock_guard lock(mutex);
    for (auto& d : displays) {
        if (d->platform != platform || d->native != native) continue;
        if (d->display != EGL_NO_DISPLAY) return d.get();
        if (error) *error = d->open_error;
        return nullptr;
    }
    auto d = std::make_unique<GlDisplay>();
    d->instance = this;
    d->platform = platform;
    d->native = native;
    std::string client = egl->QueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    // Any platform other than surfaceless and X11 is checked as Wayland.
    const char* needed = platform == EGL_PLATFORM_SURFACELESS_MESA ? "EGL_MESA_platform_surfaceless"
                         : platform == EGL_PLATFORM_X11_KHR         ? "EGL_KHR_platform_x11"
                                                                    : "EGL_KHR_platform_wayland";
    EGLDisplay display = EGL_NO_DISPLAY;
    if (!has_word(client, needed) && !(platform == EGL_PLATFORM_X11_KHR && has_word(client, "EGL_EXT_platform_x11")) &&
        !(platform == EGL_PLATFORM_WAYLAND_KHR && has_word(client, "EGL_EXT_platform_wayland"))) {
        if (error) *error = std::string("EGL lacks ") + needed;
    } else {
        display = egl->GetPlatformDisplay(platform, native, nullptr);
        EGLint major = 0, minor = 0;
        if (display == EGL_NO_DISPLAY || !egl->Initialize(display, &major, &minor)) {
            if (error) *error = "eglInitialize failed";
            display = EGL_NO_DISPLAY;
        } else if (major == 1 && minor < 5) {
            if (error) *error = "EGL 1.5 is needed";
            egl->Terminate(display);
            display = EGL_NO_DISPLAY;
        }
    }
    d->display = display;
    // The failure text is kept only when the caller passed an error string, and later lookups of
    // this pair return that text.
    if (display == EGL_NO_DISPLAY && error) d->open_error = *error;
    GlDisplay* out = nullptr;
    if (display != EGL_NO_DISPLAY) {
        d->extensions = egl->QueryString(display, EGL_EXTENSIONS);
        d->gl_colorspace = d->has("EGL_KHR_gl_colorspace");
        // With either extension a context needs no config, so create_context skips
        // eglChooseConfig.
        d->no_config_context = d->has("EGL_KHR_no_config_context") || d->has("EGL_MESA_configless_context");
        pin_loaded_libraries();
        out = d.get();
    }
    // A display that failed stays listed, so that it is not tried again.
    displays.push_back(std::move(d));
    return out;
}

// Each open display is probed once, and its adapter or error is cached on it. The result holds a
// fresh copy of each cached adapter. no_adapter_reason gets the surfaceless open error if there is
// one, or else the first probe error, and is cleared once any adapter is found.
std::vector<std::shared_ptr<AdapterImpl>> GlInstance::enumerate_adapters() {
    std::vector<std::shared_ptr<AdapterImpl>> out;
    std::string error;
    // The surfaceless display always; the displays of windows once a surface knows them.
    std::string first_error;
    // Window display errors land in error and are dropped, so only a surfaceless failure can
    // become the reported reason here.
    display_for(EGL_PLATFORM_SURFACELESS_MESA, nullptr, &first_error);
    std::vector<std::pair<EGLenum, void*>> connections;
    {
        std::lock_guard lock(mutex);
        // display_for locks the same mutex, so the list is copied and the lock released before
        // those calls.
        connections = window_connections;
    }
    for (auto [platform, native] : connections) display_for(platform, native, &error);
    std::vector<GlDisplay*> list;
    {
        std::lock_guard lock(mutex);
        for (auto& d : displays)
            if (d->display != EGL_NO_DISPLAY) list.push_back(d.get());
    }
    for (GlDisplay* d : list) {
        if (!d->probe_done) {
            // Marked before probing so that a failed probe is not retried and its message stays in
            // probe_error.
            d->probe_done = true;
            auto probed = probe_adapter(*this, *d, &d->probe_error);
            if (probed) {
                // The cached adapter drops its instance reference because the instance owns the
                // display that owns this adapter; keeping the reference would make a cycle that
                // never frees the instance.
                probed->instance.reset();
                d->probed = std::move(probed);
            } else {
                logger()->debug("OpenGL ES: {}", d->probe_error);
            }
        }
        if (d->probed) {
            auto a = std::make_shared<GlAdapter>(*d->probed);
            a->instance = shared_from_this();
            out.push_back(std::move(a));
        } else if (first_error.empty()) {
            first_error = d->probe_error;
        }
    }
    no_adapter_reason = out.empty() ? first_error : std::string();
    return out;
}

// Binds the ES API, picks an ES 3 renderable config unless the display allows configless contexts,
// then tries ES 3.2 and 3.1 in that order and returns the first context created. error must be
// non-null.
EGLContext create_context(const Egl& egl, GlDisplay& display, bool debug, std::string* error) {
    if (!egl.BindAPI(EGL_OPENGL_ES_API)) {
        *error = "eglBindAPI(EGL_OPENGL_ES_API) failed";
        return EGL_NO_CONTEXT;
    }
    // Stays EGL_NO_CONFIG_KHR on displays with configless contexts.
    EGLConfig config = EGL_NO_CONFIG_KHR;
    if (!display.no_config_context) {
        const EGLint want[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_NONE};
        EGLint n = 0;
        if (!egl.ChooseConfig(display.display, want, &config, 1, &n) || n == 0) {
            *error = "no EGL config renders OpenGL ES 3";
            return EGL_NO_CONTEXT;
        }
    }
    for (EGLint minor : {2, 1}) {
        const EGLint attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, minor,
                                  EGL_CONTEXT_OPENGL_DEBUG, debug ? EGL_TRUE : EGL_FALSE, EGL_NONE};
        EGLContext ctx = egl.CreateContext(display.display, config, EGL_NO_CONTEXT, attribs);
        if (ctx != EGL_NO_CONTEXT) return ctx;
    }
    *error = "eglCreateContext for OpenGL ES 3.1 failed";
    return EGL_NO_CONTEXT;
}

// A non-debug context is made current with no surface, GL entry points are loaded, and the
// version, extensions, capabilities and limits are read into a new adapter. The adapter keeps a
// pointer to the display but not to the context, which is released and destroyed on every path
// after it was made current.
std::shared_ptr<GlAdapter> probe_adapter(GlInstance& instance, GlDisplay& display, std::string* error) {
    const Egl& egl = *instance.egl;
    EGLContext ctx = create_context(egl, display, false, error);
    if (ctx == EGL_NO_CONTEXT) return nullptr;
    if (!make_context_current(egl, display.display, EGL_NO_SURFACE, ctx)) {
        egl.DestroyContext(display.display, ctx);
        *error = "a surfaceless OpenGL ES context cannot be made current";
        return nullptr;
    }
    Gl gl;
    std::string missing;
    std::shared_ptr<GlAdapter> a;
    if (!load_gl(egl, gl, &missing)) {
        *error = "OpenGL ES lacks " + missing;
    } else {
        a = std::make_shared<GlAdapter>();
        a->instance = instance.shared_from_this();
        a->display = &display;
        GlCaps& c = a->caps;
        gl.GetIntegerv(GL_MAJOR_VERSION, &c.major);
        gl.GetIntegerv(GL_MINOR_VERSION, &c.minor);
        std::string extensions;
        GLint count = 0;
        gl.GetIntegerv(GL_NUM_EXTENSIONS, &count);
        // Every name is followed by a space, for example "GL_A GL_B ", so has_word sees each
        // entry's edges.
        for (GLint i = 0; i < count; ++i) {
            extensions += reinterpret_cast<const char*>(gl.GetStringi(GL_EXTENSIONS, i));
            extensions += ' ';
        }
        auto has = [&](const char* e) { return has_word(extensions, e); };
        // Also needs the entry point, because extension functions may stay null after load_gl.
        c.clip_control = has("GL_EXT_clip_control") && gl.ClipControlEXT;
        c.base_instance = has("GL_EXT_base_instance");
        c.depth_clamp = has("GL_EXT_depth_clamp");
        c.polygon_offset_clamp = has("GL_EXT_polygon_offset_clamp");
        c.color_buffer_float = has("GL_EXT_color_buffer_float");
        // Counts as core from ES 3.2 on, and otherwise needs GL_KHR_debug.
        c.khr_debug = c.major > 3 || c.minor >= 2 || has("GL_KHR_debug");
        c.read_depth = has("GL_NV_read_depth");
        if (has("GL_EXT_disjoint_timer_query")) {
            auto get_query = reinterpret_cast<PFNGLGETQUERYIVEXTPROC>(egl.GetProcAddress("glGetQueryivEXT"));
            if (get_query) get_query(GL_TIMESTAMP_EXT, GL_QUERY_COUNTER_BITS_EXT, &c.timestamp_bits);
            // The timer needs a positive counter width and both entry points.
            c.timer_query = c.timestamp_bits > 0 && gl.QueryCounterEXT && gl.GetQueryObjectui64vEXT;
        }
        gl.GetIntegerv(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT, &c.uniform_offset_alignment);

        std::string renderer = reinterpret_cast<const char*>(gl.GetString(GL_RENDERER));
        std::string vendor = reinterpret_cast<const char*>(gl.GetString(GL_VENDOR));
        std::string version = reinterpret_cast<const char*>(gl.GetString(GL_VERSION));
        a->info.name = renderer;
        a->info.backend = Backend::Gl;
        a->info.driver = vendor;
        a->info.driver_info = version;
        a->info.device_type = gl_device_type(renderer, display.has("EGL_MESA_device_software"));
        a->timestamp_period = 1.0f;  // GL timestamps are nanoseconds
        if (c.timer_query) a->features |= Features::TimestampQuery;

        // Negative answers clamp to 0 before the unsigned conversion, for example -1 becomes 0.
        auto get = [&](GLenum e) {
            GLint v = 0;
            gl.GetIntegerv(e, &v);
            return static_cast<std::uint32_t>(std::max(v, 0));
        };
        Limits& lim = a->limits;
        lim.max_texture_dimension_1d = get(GL_MAX_TEXTURE_SIZE);
        lim.max_texture_dimension_2d = get(GL_MAX_TEXTURE_SIZE);
        lim.max_texture_dimension_3d = get(GL_MAX_3D_TEXTURE_SIZE);
        lim.max_texture_array_layers = get(GL_MAX_ARRAY_TEXTURE_LAYERS);
        lim.max_bind_groups = kMaxBindGroups;  // GL has no groups: as many as the layer allows
        lim.max_bindings_per_bind_group = 1000;
        lim.max_dynamic_uniform_buffers_per_pipeline_layout = 8;
        lim.max_dynamic_storage_buffers_per_pipeline_layout = 4;
        // A per-stage limit takes the smaller of the vertex and fragment counts so it holds in
        // both, for example 16 and 32 give 16.
        std::uint32_t units = std::min(get(GL_MAX_TEXTURE_IMAGE_UNITS), get(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS));
        lim.max_sampled_textures_per_shader_stage = units;
        lim.max_samplers_per_shader_stage = units;
        lim.max_storage_buffers_per_shader_stage =
            std::min(get(GL_MAX_VERTEX_SHADER_STORAGE_BLOCKS), get(GL_MAX_FRAGMENT_SHADER_STORAGE_BLOCKS));
        lim.max_storage_textures_per_shader_stage =
            std::min(get(GL_MAX_VERTEX_IMAGE_UNIFORMS), get(GL_MAX_FRAGMENT_IMAGE_UNIFORMS));
        lim.max_uniform_buffers_per_shader_stage =
            std::min(get(GL_MAX_VERTEX_UNIFORM_BLOCKS), get(GL_MAX_FRAGMENT_UNIFORM_BLOCKS));
        lim.max_uniform_buffer_binding_size = get(GL_MAX_UNIFORM_BLOCK_SIZE);
        lim.max_storage_buffer_binding_size = get(GL_MAX_SHADER_STORAGE_BLOCK_SIZE);
        lim.min_uniform_buffer_offset_alignment = static_cast<std::uint32_t>(c.uniform_offset_alignment);
        lim.min_storage_buffer_offset_alignment = get(GL_SHADER_STORAGE_BUFFER_OFFSET_ALIGNMENT);
        lim.max_vertex_buffers = get(GL_MAX_VERTEX_ATTRIB_BINDINGS);
        lim.max_buffer_size = 1ull << 31;
        // Capped at 16 whatever the driver reports.
        lim.max_vertex_attributes = std::min<std::uint32_t>(get(GL_MAX_VERTEX_ATTRIBS), 16);
        lim.max_vertex_buffer_array_stride = get(GL_MAX_VERTEX_ATTRIB_STRIDE);
        lim.max_inter_stage_shader_components = get(GL_MAX_VARYING_COMPONENTS);
        lim.max_color_attachments = std::min(get(GL_MAX_COLOR_ATTACHMENTS), get(GL_MAX_DRAW_BUFFERS));
        lim.max_color_attachment_bytes_per_sample = 32;
        clamp_to_hard_limits(lim);
        // Example: a 3.0 context is rejected only after the full probe, and the cleanup below
        // still runs.
        if (c.major == 3 && c.minor < 1) {
            *error = "OpenGL ES " + std::to_string(c.major) + "." + std::to_string(c.minor) + " is below 3.1";
            a.reset();
        }
    }
    // The context is released before it is destroyed, whether or not load_gl succeeded.
    make_context_current(egl, display.display, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    egl.DestroyContext(display.display, ctx);
    return a;
}

// No EGL call happens here: only the window's platform, native connection and handles are
// recorded, plus the X11 visual. The connection is added once to window_connections so that the
// next enumerate_adapters opens its display. A handle of any other kind returns null with error
// set.
std::unique_ptr<BackendSurface> GlInstance::create_surface(const std::shared_ptr<Window>& window, std::string* error) {
    auto s = std::make_unique<GlSurface>();
    s->window = window;
    NativeWindowHandle handle = window->native_handle();
    s->instance = this;
    if (const auto* x = std::get_if<XlibWindowHandle>(&handle)) {
        s->platform = EGL_PLATFORM_X11_KHR;
        s->native_display = x->display;
        s->x11_window = x->window;
        s->x11_visual = x11_visual_of(x->display, x->window);
    } else if (const auto* w = std::get_if<WaylandWindowHandle>(&handle)) {
        s->platform = EGL_PLATFORM_WAYLAND_KHR;
        s->native_display = w->display;
        s->wl_surface = w->surface;
    } else {
        *error = "the window offers neither an X11 nor a Wayland handle";
        return nullptr;
    }
    std::lock_guard lock(mutex);
    std::pair<EGLenum, void*> connection{s->platform, s->native_display};
    if (std::find(window_connections.begin(), window_connections.end(), connection) == window_connections.end())
        window_connections.push_back(connection);
    return s;
}

GlDisplay* GlSurface::display() const {
    // A window system EGL cannot reach gives no display: no GL adapter
    // presents to the window, and the adapter search says so.
    std::string error;
    GlDisplay* d = instance->display_for(platform, native_display, &error);
    if (!d) logger()->debug("OpenGL ES: {}", error);
    // Repeated calls return the display cached by display_for rather than opening it again.
    return d;
}

// Null when the surface has no part for this adapter's instance, which supports_surface checks.
const GlSurface* GlAdapter::part_of(const SurfaceImpl& surface) const {
    return static_cast<const GlSurface*>(surface.part(instance.get()));
}

// The surface's window display must be this adapter's own display. Example: an adapter probed on
// the surfaceless display never matches an X11 window's display.
bool GlAdapter::supports_surface(const SurfaceImpl& surface) const {
    const GlSurface* part = part_of(surface);
    return part && part->display() == display && display && choose_window_config(*this, *part, false) != nullptr;
}

}  // namespace engine_rhi::gles

namespace engine_rhi::detail {

std::shared_ptr<BackendInstance> create_gl_instance(InstanceFlags flags, std::string* error) {
    return gles::GlInstance::create(flags, error);
}

}  // namespace engine_rhi::detail
