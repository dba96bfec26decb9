/*
 * Implements the cached GL state writer. Each setter compares the wanted value with the remembered
 * one, calls GL only when they differ, and then records the new value. The fixed-function setters
 * consult raster_known_, so the first raster() call writes every piece once, whatever defaults the
 * cache holds, and later calls send only differences. Texture binds go through active_unit, which
 * remembers the active unit as well. forget() clears the cached names of deleted objects, so a
 * later object that reuses a name is bound anew.
 */
#include "gles/state.hpp"

namespace engine_rhi::gles {

void GlState::use_program(GLuint program) {
    if (program_ == program) return;
    gl_.UseProgram(program);
    program_ = program;
}

bool GlState::bind_vertex_array(GLuint vao) {
    // The true result tells the caller the vertex array changed, so its buffer bindings must be
    // set again.
    if (vao_ == vao) return false;
    gl_.BindVertexArray(vao);
    vao_ = vao;
    return true;
}

void GlState::bind_draw_framebuffer(GLuint fbo) {
    if (draw_fbo_ == fbo) return;
    gl_.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    draw_fbo_ = fbo;
}

void GlState::scissor_test(bool on) {
    if (scissor_test_ == on) return;
    if (on)
        gl_.Enable(GL_SCISSOR_TEST);
    else
        gl_.Disable(GL_SCISSOR_TEST);
    scissor_test_ = on;
}

void GlState::viewport(GLint x, GLint y, GLint w, GLint h) {
    // The cache starts at -1 in every field, so a first call with an ordinary rectangle reaches
    // GL.
    std::array<GLint, 4> v{x, y, w, h};
    if (viewport_ == v) return;
    gl_.Viewport(x, y, w, h);
    viewport_ = v;
}

void GlState::scissor(GLint x, GLint y, GLint w, GLint h) {
    std::array<GLint, 4> v{x, y, w, h};
    if (scissor_ == v) return;
    gl_.Scissor(x, y, w, h);
    scissor_ = v;
}

void GlState::depth_range(float n, float f) {
    std::array<float, 2> v{n, f};
    if (depth_range_ == v) return;
    gl_.DepthRangef(n, f);
    depth_range_ = v;
}

void GlState::blend_color(const std::array<float, 4>& v) {
    if (blend_color_ == v) return;
    gl_.BlendColor(v[0], v[1], v[2], v[3]);
    blend_color_ = v;
}

void GlState::write_all_channels(std::uint32_t target) {
    auto& mask = raster_.targets[target].mask;
    // Before the first raster() the cached mask is only the struct default, not what GL holds, so
    // the call always goes through.
    if (raster_known_ && mask == std::array<bool, 4>{true, true, true, true}) return;
    gl_.ColorMaski(target, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    mask = {true, true, true, true};
}

void GlState::depth_write(bool on) {
    if (raster_known_ && raster_.depth_write == on) return;
    gl_.DepthMask(on ? GL_TRUE : GL_FALSE);
    raster_.depth_write = on;
}

void GlState::enable(GLenum cap, bool on, bool& cached) {
    if (raster_known_ && cached == on) return;
    if (on)
        gl_.Enable(cap);
    else
        gl_.Disable(cap);
    cached = on;
}

void GlState::target_blend(std::uint32_t i, const GlTargetState& w) {
    GlTargetState& h = raster_.targets[i];
    const bool known = raster_known_;
    // The blend functions and equations below are sent only while blending is on. When it is off,
    // both the cache and GL keep the old values, so re-enabling blending with the same functions
    // skips those calls.
    if (!known || h.blend != w.blend) {
        if (w.blend)
            gl_.Enablei(GL_BLEND, i);
        else
            gl_.Disablei(GL_BLEND, i);
        h.blend = w.blend;
    }
    if (w.blend && (!known || h.src_rgb != w.src_rgb || h.dst_rgb != w.dst_rgb || h.src_alpha != w.src_alpha ||
                    h.dst_alpha != w.dst_alpha)) {
        gl_.BlendFuncSeparatei(i, w.src_rgb, w.dst_rgb, w.src_alpha, w.dst_alpha);
        h.src_rgb = w.src_rgb;
        h.dst_rgb = w.dst_rgb;
        h.src_alpha = w.src_alpha;
        h.dst_alpha = w.dst_alpha;
    }
    if (w.blend && (!known || h.op_rgb != w.op_rgb || h.op_alpha != w.op_alpha)) {
        gl_.BlendEquationSeparatei(i, w.op_rgb, w.op_alpha);
        h.op_rgb = w.op_rgb;
        h.op_alpha = w.op_alpha;
    }
    if (!known || h.mask != w.mask) {
        gl_.ColorMaski(i, w.mask[0], w.mask[1], w.mask[2], w.mask[3]);
        h.mask = w.mask;
    }
}

void GlState::raster(const GlRasterState& want) {
    GlRasterState& have = raster_;
    const bool known = raster_known_;
    enable(GL_CULL_FACE, want.cull, have.cull);
    // The assignment inside the call stores the new value and passes it to GL in one step.
    if (!known || have.cull_face != want.cull_face) gl_.CullFace(have.cull_face = want.cull_face);
    if (!known || have.front_face != want.front_face) gl_.FrontFace(have.front_face = want.front_face);
    enable(GL_DEPTH_TEST, want.depth_test, have.depth_test);
    if (!known || have.depth_func != want.depth_func) gl_.DepthFunc(have.depth_func = want.depth_func);
    depth_write(want.depth_write);
    // Without EXT_depth_clamp the capability is never touched and the cached depth_clamp keeps its
    // old value.
    if (depth_clamp_) enable(GL_DEPTH_CLAMP_EXT, want.depth_clamp, have.depth_clamp);
    enable(GL_POLYGON_OFFSET_FILL, want.polygon_offset, have.polygon_offset);
    if (want.polygon_offset &&
        (!known || have.offset_factor != want.offset_factor || have.offset_units != want.offset_units ||
         have.offset_clamp != want.offset_clamp)) {
        // The EXT entry point is null when the extension is absent; the clamp is then dropped but
        // still cached, so it is not resent.
        if (gl_.PolygonOffsetClampEXT)
            gl_.PolygonOffsetClampEXT(want.offset_factor, want.offset_units, want.offset_clamp);
        else
            gl_.PolygonOffset(want.offset_factor, want.offset_units);
        have.offset_factor = want.offset_factor;
        have.offset_units = want.offset_units;
        have.offset_clamp = want.offset_clamp;
    }
    enable(GL_PRIMITIVE_RESTART_FIXED_INDEX, want.primitive_restart, have.primitive_restart);
    enable(GL_SAMPLE_ALPHA_TO_COVERAGE, want.alpha_to_coverage, have.alpha_to_coverage);
    if (!known || have.sample_mask != want.sample_mask) {
        // An all-ones mask covers every sample, so GL_SAMPLE_MASK is disabled instead. For
        // example, 0x1 enables the mask and sets word 0 to 1, keeping only sample 0.
        if (want.sample_mask != ~0u) {
            gl_.Enable(GL_SAMPLE_MASK);
            gl_.SampleMaski(0, want.sample_mask);
        } else {
            gl_.Disable(GL_SAMPLE_MASK);
        }
        have.sample_mask = want.sample_mask;
    }
    // Targets past the pipeline's keep their state once it is known: nothing draws there.
    for (std::uint32_t i = 0; i < kMaxColorAttachments && (i < want.target_count || !known); ++i)
        target_blend(i, want.targets[i]);
    // On the first call every target up to kMaxColorAttachments was written; after that a
    // target_count of 2 writes only targets 0 and 1.
    have.target_count = want.target_count;
    // This is set last, so the first call writes every field before later calls start comparing.
    raster_known_ = true;
}

void GlState::active_unit(std::uint32_t unit) {
    if (active_unit_ == unit) return;
    // active_unit_ starts at 0xFFFFFFFF, so the first call always reaches glActiveTexture.
    gl_.ActiveTexture(GL_TEXTURE0 + unit);
    active_unit_ = unit;
}

void GlState::texture(std::uint32_t unit, GLenum target, GLuint texture) {
    UnitBinding& u = units_[unit];
    // Both name and target must match; the same name on another target is bound again.
    if (u.texture == texture && u.target == target) return;
    active_unit(unit);
    gl_.BindTexture(target, texture);
    u.texture = texture;
    u.target = target;
}

void GlState::edit_texture(GLenum target, GLuint texture) {
    // texture() switches units only when it actually binds, so unit 0 is made active first even
    // when its binding is already cached.
    active_unit(0);
    this->texture(0, target, texture);
}

void GlState::sampler(std::uint32_t unit, GLuint sampler) {
    UnitBinding& u = units_[unit];
    if (u.sampler == sampler) return;
    // glBindSampler takes the unit directly, so the active unit is left as it is.
    gl_.BindSampler(unit, sampler);
    u.sampler = sampler;
}

void GlState::buffer_range(GLenum target, std::uint32_t point, Range& cached, const Range& want) {
    if (cached == want) return;
    gl_.BindBufferRange(target, point, want.buffer, static_cast<GLintptr>(want.offset),
                        static_cast<GLsizeiptr>(want.size));
    cached = want;
}

void GlState::uniform_range(std::uint32_t point, GLuint buffer, std::uint64_t offset, std::uint64_t size) {
    // point indexes the cache directly and must stay below kUniformPoints (96); storage_range
    // likewise below kStoragePoints (32).
    buffer_range(GL_UNIFORM_BUFFER, point, uniform_[point], {buffer, offset, size});
}

void GlState::storage_range(std::uint32_t point, GLuint buffer, std::uint64_t offset, std::uint64_t size) {
    buffer_range(GL_SHADER_STORAGE_BUFFER, point, storage_[point], {buffer, offset, size});
}

void GlState::forget(GlKind kind, GLuint name) {
    switch (kind) {
        case GlKind::Program:
            if (program_ == name) program_ = 0;
            break;
        case GlKind::VertexArray:
            if (vao_ == name) vao_ = 0;
            break;
        case GlKind::Framebuffer:
            if (draw_fbo_ == name) draw_fbo_ = 0;
            break;
        case GlKind::Texture:
            for (auto& u : units_)
                if (u.texture == name) u = {u.target, 0, u.sampler};
            break;
        case GlKind::Sampler:
            for (auto& u : units_)
                if (u.sampler == name) u.sampler = 0;
            break;
        case GlKind::Buffer:
            for (auto& r : uniform_)
                if (r.buffer == name) r = {};
            for (auto& r : storage_)
                if (r.buffer == name) r = {};
            break;
        // Queries have no cached binding, so there is nothing to clear.
        case GlKind::Query: break;
    }
}

}  // namespace engine_rhi::gles
