/*
 * Creates and drives the GL ES device. Creation makes a debug context current on the calling
 * thread, loads the GL entry points, drops extension entry points the caps lack, and sets fixed
 * state. After that, GL work happens on that owner thread with the context current. release()
 * deletes objects at once there and queues them from other threads; submit, retire and the
 * destructor drain that queue through release_deferred. A submit replays its recordings and fences
 * them with a sync object kept in in_flight, until retire sees it signalled and advances
 * completed_serial. Framebuffers are cached per attachment set, and GL query names are
 * reference-counted and reused.
 */
#include <algorithm>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include "gles/current.hpp"
#include "gles/gl.hpp"
#include "object_helpers.hpp"

namespace engine_rhi::gles {

namespace {

// Registered by create_device with the GlDevice as user pointer. Because output is synchronous, it
// runs inside the GL call that raised the message, on the owner thread.
void GL_APIENTRY debug_message(GLenum source, GLenum type, GLuint, GLenum severity, GLsizei, const GLchar* message,
                               const void* user) {
    // user is core.get() from create_device; the cast only removes the const that the callback
    // signature adds.
    auto* device = static_cast<GlDevice*>(const_cast<void*>(user));
    // One message, one line: drivers end some with a line break.
    std::string_view text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    // Errors and high-severity messages count as validation failures, as the
    // Vulkan layer's do; the rest is only logged.
    if (type == GL_DEBUG_TYPE_ERROR || severity == GL_DEBUG_SEVERITY_HIGH) {
        device->adapter->instance->validation_messages.fetch_add(1);
        logger()->error("gl: {}", text);
    } else if (source != GL_DEBUG_SOURCE_APPLICATION) {
        // Messages the application inserted itself are dropped. Performance messages never arrive,
        // because create_device switches them off.
        logger()->debug("gl: {}", text);
    }
}

}  // namespace

// The context must be current before load_gl and any gl.* call, so make_context_current comes
// first. Any failure returns a failure result instead of the device.
Result<std::shared_ptr<DeviceCore>> GlAdapter::create_device(const std::shared_ptr<AdapterImpl>& self,
                                                             const DeviceDescriptor& desc) {
    using R = Result<std::shared_ptr<DeviceCore>>;
    GlInstance& inst = gl_instance();
    // A debug context always: every GL error and high-severity message then
    // reaches the log (Mesa costs nothing for it); object labels only when
    // asked for.
    std::string error;
    EGLContext ctx = create_context(*inst.egl, *display, true, &error);
    if (ctx == EGL_NO_CONTEXT) return R::failure(error);
    auto core = std::make_shared<GlDevice>();
    core->adopt(self, desc);
    core->egl = inst.egl;
    core->caps = caps;
    core->display = display;
    core->context = ctx;
    // owner fixes the one thread on which make_current and the immediate path of release succeed.
    core->owner = std::this_thread::get_id();
    // Labels need the instance's Debug or Validation flag; label_object also requires
    // debug_output.
    core->labels = any(inst.flags & (InstanceFlags::Debug | InstanceFlags::Validation));
    if (!make_context_current(*core->egl, display->display, EGL_NO_SURFACE, ctx))
        return R::failure("the OpenGL ES context cannot be made current");
    std::string missing;
    // The text load_gl puts in missing is appended to the error message.
    if (!load_gl(*core->egl, core->gl, &missing)) return R::failure("OpenGL ES lacks " + missing);
    Gl& gl = core->gl;
    // Extension entry points exist whether or not the context offers them.
    if (!caps.clip_control) gl.ClipControlEXT = nullptr;
    if (!caps.base_instance) {
        gl.DrawArraysInstancedBaseInstanceEXT = nullptr;
        gl.DrawElementsInstancedBaseVertexBaseInstanceEXT = nullptr;
    }
    if (!caps.polygon_offset_clamp) gl.PolygonOffsetClampEXT = nullptr;
    if (!caps.timer_query) {
        gl.QueryCounterEXT = nullptr;
        gl.GetQueryObjectui64vEXT = nullptr;
    }
    if (caps.khr_debug) {
        gl.Enable(GL_DEBUG_OUTPUT);
        // Synchronous output keeps each log line right after the call that caused it.
        gl.Enable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
        gl.DebugMessageCallback(debug_message, core.get());
        // Mesa's performance notes are of no use to the layer's users.
        gl.DebugMessageControl(GL_DONT_CARE, GL_DEBUG_TYPE_PERFORMANCE, GL_DONT_CARE, 0, nullptr, GL_FALSE);
        // With debug_output set, check_errors stops reporting plain GL errors itself, since the
        // callback already logged them.
        core->debug_output = true;
    }
    // WebGPU's conventions: NDC y up with row 0 at the top, depth 0..1.
    if (gl.ClipControlEXT) gl.ClipControlEXT(GL_UPPER_LEFT_EXT, GL_ZERO_TO_ONE_EXT);
    // Enabled through the state cache, so the cache and GL agree from the start.
    core->state.scissor_test(true);
    // An alignment of 1 lets rows of any byte length move without padding to 4. For example, an R8
    // row of 3 texels is 3 bytes, not 4.
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.GenFramebuffers(1, &core->copy_fbo);
    gl.GenFramebuffers(1, &core->copy_fbo2);
    core->objects_created += 2;
    // Catches any error raised by the setup calls above.
    core->check_errors("request_device");
    return std::shared_ptr<DeviceCore>(core);
}

GlDevice::~GlDevice() {
    if (context == EGL_NO_CONTEXT) return;
    // Objects are deleted only with the context current on the owner thread. From any other thread
    // they are left to go away with the context.
    if (on_owner_thread() && make_context_current(*egl, display->display, EGL_NO_SURFACE, context)) {
        release_deferred();
        for (auto& s : in_flight) gl.DeleteSync(s.sync);
        for (auto& [key, fbo] : fbos) gl.DeleteFramebuffers(1, &fbo);
        fbos.clear();
        gl.DeleteFramebuffers(1, &copy_fbo);
        gl.DeleteFramebuffers(1, &copy_fbo2);
        for (auto& b : blocks) gl.DeleteBuffers(1, &b->name);
        // Names still held join the free ones, so the single DeleteQueries call covers names in
        // use and names awaiting reuse.
        for (GLuint q = 0; q < query_refs.size(); ++q)
            if (query_refs[q] > 0) free_queries.push_back(q);
        if (!free_queries.empty()) gl.DeleteQueries(static_cast<GLsizei>(free_queries.size()), free_queries.data());
        // Waits for the GPU to finish before the context is released and destroyed below.
        gl.Finish();
    }
    // Unbinding and then forget_current stop a later make_context_current from skipping
    // eglMakeCurrent on the belief that this context is still current.
    make_context_current(*egl, display->display, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    forget_current(context);
    egl->DestroyContext(display->display, context);
}

bool GlDevice::make_current(const char* call) {
    if (!on_owner_thread()) {
        report(ErrorType::Validation,
               fmt::format("{} \"{}\": an OpenGL ES device is used only on the thread that created it", call, label));
        return false;
    }
    // draw_surface is EGL_NO_SURFACE until a window is configured, so headless work runs
    // surfaceless.
    if (!make_context_current(*egl, display->display, draw_surface, context)) {
        report(ErrorType::Internal, fmt::format("{} \"{}\": eglMakeCurrent failed (0x{:x})", call, label,
                                                static_cast<unsigned>(egl->GetError())));
        return false;
    }
    return true;
}

void GlDevice::delete_now(GlKind kind, GLuint name) {
    // Forgetting first stops the state cache from treating a name GL may reuse as still bound.
    state.forget(kind, name);
    switch (kind) {
        case GlKind::Buffer: gl.DeleteBuffers(1, &name); break;
        case GlKind::Texture:
            // Framebuffers made for the texture go with it.
            for (auto it = fbos.begin(); it != fbos.end();) {
                bool uses = false;
                for (std::size_t i = 0; i < it->first.parts.size(); ++i)
                    if ((it->first.parts[i] >> 32) == name && (it->first.parts[i] & 0xFFFFFFFFu) != 0) uses = true;
                if (uses) {
                    state.forget(GlKind::Framebuffer, it->second);
                    gl.DeleteFramebuffers(1, &it->second);
                    // erase returns the next iterator, so the loop does not advance here.
                    it = fbos.erase(it);
                } else {
                    ++it;
                }
            }
            gl.DeleteTextures(1, &name);
            break;
        case GlKind::Sampler: gl.DeleteSamplers(1, &name); break;
        case GlKind::Framebuffer: gl.DeleteFramebuffers(1, &name); break;
        case GlKind::VertexArray: gl.DeleteVertexArrays(1, &name); break;
        case GlKind::Program: gl.DeleteProgram(name); break;
        // Query names are not deleted here; they return to the pool once their count falls to
        // zero.
        case GlKind::Query: unref_query(name); break;
    }
}

void GlDevice::release(GlKind kind, GLuint name) {
    // Name 0 is GL's null object, so there is nothing to delete.
    if (name == 0) return;
    if (on_owner_thread() && make_context_current(*egl, display->display, draw_surface, context)) {
        std::lock_guard lock(mutex);
        delete_now(kind, name);
        return;
    }
    std::lock_guard lock(deferred_mutex);
    // Off the owner thread, or when the context cannot be made current, the name waits in deferred
    // until the next submit, retire or device destruction.
    deferred.emplace_back(kind, name);
}

void GlDevice::release_deferred() {
    std::vector<std::pair<GlKind, GLuint>> list;
    {
        std::lock_guard lock(deferred_mutex);
        // Swapping under the lock and deleting outside it keeps other threads' release calls from
        // waiting on GL.
        list.swap(deferred);
    }
    for (auto& [kind, name] : list) delete_now(kind, name);
}

void GlDevice::label_object(GLenum identifier, GLuint name, const std::string& text) {
    if (labels && debug_output && !text.empty())
        gl.ObjectLabel(identifier, name, static_cast<GLsizei>(text.size()), text.data());
}

void GlDevice::check_errors(const char* call) {
    // With the debug callback every error is reported as it happens.
    for (GLenum e = gl.GetError(); e != GL_NO_ERROR; e = gl.GetError()) {
        if (e == GL_OUT_OF_MEMORY) {
            report(ErrorType::OutOfMemory, fmt::format("{} \"{}\": out of memory", call, label));
        } else if (e == GL_CONTEXT_LOST) {
            // lost makes later submits recycle their recordings without replaying them.
            lost = true;
            report(ErrorType::DeviceLost, fmt::format("{} \"{}\": the OpenGL ES context is lost", call, label));
            return;
        } else if (!debug_output) {
            report(ErrorType::Internal, fmt::format("{} \"{}\": GL error 0x{:04x}", call, label, e));
        }
    }
}

std::size_t GlDevice::FboKeyHash::operator()(const FboKey& k) const {
    std::size_t h = 1469598103934665603ull;
    // Each part is folded in with an xor followed by a multiply, so the order of attachments
    // changes the hash.
    for (auto p : k.parts) h = (h ^ p) * 1099511628211ull;
    return h;
}

void GlDevice::attach_texture(GLenum fbo_target, GLenum attachment, const GlTexture& t, std::uint32_t mip,
                              std::uint32_t layer) {
    // Array textures attach a single layer; other targets ignore layer.
    if (t.target == GL_TEXTURE_2D_ARRAY)
        gl.FramebufferTextureLayer(fbo_target, attachment, t.name, static_cast<GLint>(mip), static_cast<GLint>(layer));
    else
        gl.FramebufferTexture2D(fbo_target, attachment, t.target, t.name, static_cast<GLint>(mip));
}

void GlDevice::attach(GLenum target, GLenum attachment, const TextureViewImpl& view) {
    // Only the view's base mip and base layer are attached, so a view spanning more renders into
    // its first level and layer.
    attach_texture(target, attachment, static_cast<const GlTexture&>(*view.texture), view.range.base_mip,
                   view.range.base_layer);
}

GLuint GlDevice::framebuffer_for(const PassBegin& pass) {
    FboKey key;
    auto part = [](const TextureViewImpl* v) -> std::uint64_t {
        if (!v) return 0;
        auto& t = static_cast<const GlTexture&>(*v->texture);
        return (std::uint64_t(t.name) << 32) | (std::uint64_t(v->range.base_mip) << 16) | (v->range.base_layer + 1);
    };
    for (std::size_t i = 0; i < pass.colors.size() && i < kMaxColorAttachments; ++i)
        key.parts[i] = pass.colors[i] ? part(pass.colors[i]->view) : 0;
    // Depth occupies the last slot, after every colour slot.
    key.parts[kMaxColorAttachments] = pass.depth ? part(pass.depth->view) : 0;
    if (auto it = fbos.find(key); it != fbos.end()) return it->second;

    GLuint fbo = 0;
    gl.GenFramebuffers(1, &fbo);
    objects_created++;
    // Binding through the state cache keeps its record of the draw framebuffer in step.
    state.bind_draw_framebuffer(fbo);
    std::vector<GLenum> draw_buffers;
    for (std::size_t i = 0; i < pass.colors.size(); ++i) {
        if (pass.colors[i]) {
            attach(GL_DRAW_FRAMEBUFFER, GLenum(GL_COLOR_ATTACHMENT0 + i), *pass.colors[i]->view);
            draw_buffers.push_back(GLenum(GL_COLOR_ATTACHMENT0 + i));
        } else {
            // Empty colour slots get GL_NONE so later slots keep their index. For example, colours
            // [A, null, B] give COLOR0, NONE, COLOR2.
            draw_buffers.push_back(GL_NONE);
        }
    }
    if (pass.depth) attach(GL_DRAW_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, *pass.depth->view);
    gl.DrawBuffers(static_cast<GLsizei>(draw_buffers.size()), draw_buffers.data());
    GLenum status = gl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
    // An incomplete framebuffer is reported but still cached and returned.
    if (status != GL_FRAMEBUFFER_COMPLETE)
        report(ErrorType::Internal, fmt::format("begin_render_pass \"{}\": the framebuffer is incomplete (0x{:04x})",
                                                label, status));
    fbos.emplace(key, fbo);
    return fbo;
}

GLuint GlDevice::take_query() {
    GLuint q = 0;
    // The most recently freed name is reused before a new one is generated.
    if (!free_queries.empty()) {
        q = free_queries.back();
        free_queries.pop_back();
    } else {
        gl.GenQueries(1, &q);
        objects_created++;
    }
    if (q >= query_refs.size()) query_refs.resize(q + 1, 0);
    // The count starts at 1, the caller's reference.
    query_refs[q] = 1;
    return q;
}

void GlDevice::unref_query(GLuint query) {
    // Names never counted or already at zero are ignored, so a repeated unref cannot put a name on
    // free_queries twice.
    if (query >= query_refs.size() || query_refs[query] == 0) return;
    if (--query_refs[query] == 0) free_queries.push_back(query);
}

void GlDevice::settle_queries(GlBuffer& b, bool wait) {
    if (b.pending_queries.empty()) return;
    // Compacts in place and then resizes. For example, [a ready, b not, c ready] without wait
    // leaves [b].
    std::size_t still = 0;  // those not settled move to the front
    for (std::size_t i = 0; i < b.pending_queries.size(); ++i) {
        auto [offset, query] = b.pending_queries[i];
        GLuint available = GL_FALSE;
        gl.GetQueryObjectuiv(query, GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available && !wait) {
            b.pending_queries[still++] = b.pending_queries[i];
            continue;
        }
        GLuint64 value = 0;
        // Reading GL_QUERY_RESULT blocks until the result exists, which is what a wait relies on.
        gl.GetQueryObjectui64vEXT(query, GL_QUERY_RESULT, &value);
        GLint disjoint = 0;
        gl.GetIntegerv(GL_GPU_DISJOINT_EXT, &disjoint);
        // A disjoint interval (a clock change) makes the measurement meaningless.
        if (disjoint) value = 0;
        if (b.mapped) {
            // Each result is 8 bytes. Without a mapping it is written at base + offset, base being
            // the buffer's place in its shared block.
            std::memcpy(b.mapped + offset, &value, 8);
        } else {
            gl.BindBuffer(GL_COPY_WRITE_BUFFER, b.name);
            gl.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(b.base + offset), 8, &value);
        }
        // Drops the buffer's reference, which may return the name to the pool.
        unref_query(query);
    }
    b.pending_queries.resize(still);
}

std::unique_ptr<CommandRecording> GlDevice::begin_recording(const std::string&) {
    // Reused recordings keep their vectors' capacity.
    if (!free_recordings.empty()) {
        auto r = std::move(free_recordings.back());
        free_recordings.pop_back();
        return r;
    }
    return std::make_unique<GlRecording>();
}

void GlDevice::recycle(std::unique_ptr<CommandRecording> recording) {
    if (!recording) return;
    auto* r = static_cast<GlRecording*>(recording.release());
    std::unique_ptr<GlRecording> own(r);
    own->clear();
    // At most 16 recordings are kept; extra ones are destroyed here.
    if (free_recordings.size() < 16) free_recordings.push_back(std::move(own));
}

std::uint64_t GlDevice::submit(std::vector<std::unique_ptr<CommandRecording>>& recordings) {
    auto recycle_all = [&] {
        for (auto& r : recordings) recycle(std::move(r));
        recordings.clear();
    };
    // In every case the recordings are recycled and the vector emptied; with nothing replayed, the
    // previous serial is returned.
    if (lost || torn_down || recordings.empty() || !make_current("submit")) {
        recycle_all();
        return last_submitted();
    }
    release_deferred();
    for (auto& r : recordings) replay(static_cast<GlRecording&>(*r));
    Submission s;
    s.serial = next_serial++;
    // The fence follows every replayed command. The Flush sends it to the GPU so that a later
    // ClientWaitSync can see it signal.
    s.sync = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.Flush();
    in_flight.push_back(s);
    submissions++;
    check_errors("submit");
    recycle_all();
    // Bound the work queued ahead of the GPU for callers that never poll.
    if (in_flight.size() > 8) {
        // Waits without timeout on the oldest fence only, then retires it and any that have also
        // signalled. A ninth pending submission therefore blocks until the first one finishes.
        gl.ClientWaitSync(in_flight.front().sync, GL_SYNC_FLUSH_COMMANDS_BIT, ~GLuint64(0));
        retire(false);
    }
    return s.serial;
}

void GlDevice::retire(bool wait) {
    // Fences are retired in submission order, stopping at the first unsignalled one, so
    // completed_serial never skips a serial.
    if (in_flight.empty() || !make_current("poll")) return;
    release_deferred();
    // Blocks on the newest fence; the zero-timeout polls below then retire whatever has signalled.
    if (wait) gl.ClientWaitSync(in_flight.back().sync, GL_SYNC_FLUSH_COMMANDS_BIT, ~GLuint64(0));
    while (!in_flight.empty()) {
        Submission& s = in_flight.front();
        GLenum r = gl.ClientWaitSync(s.sync, 0, 0);
        if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) break;
        gl.DeleteSync(s.sync);
        completed_serial = s.serial;
        in_flight.erase(in_flight.begin());
    }
}

void GlDevice::wait_idle() {
    if (!make_current("wait_idle")) return;
    // Finish drains the GPU, so retire(true) finds the fences signalled and can empty in_flight.
    gl.Finish();
    retire(true);
}

}  // namespace engine_rhi::gles
