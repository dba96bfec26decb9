#pragma once

// The one writer of the GL context's cached state. Every change of what the
// cache remembers (program, vertex array, draw framebuffer, fixed-function
// state, texture units, buffer ranges) goes through a method here, which
// calls GL only when the state differs from what it remembers. Other GL
// calls (copy and pack/unpack bindings, framebuffer attachments) are not
// cached and may be made directly.

#include <array>
#include <cstdint>

#include "gles/loader.hpp"
#include "objects.hpp"

namespace engine_rhi::gles {

using detail::kMaxColorAttachments;

enum class GlKind : std::uint8_t { Buffer, Texture, Sampler, Framebuffer, VertexArray, Program, Query };

// The blend state of one colour target.
struct GlTargetState {
    bool blend = false;
    GLenum src_rgb = GL_ONE, dst_rgb = GL_ZERO, src_alpha = GL_ONE, dst_alpha = GL_ZERO;
    GLenum op_rgb = GL_FUNC_ADD, op_alpha = GL_FUNC_ADD;
    std::array<bool, 4> mask{true, true, true, true};
    friend bool operator==(const GlTargetState&, const GlTargetState&) = default;
};

// The fixed-function state of a pipeline, applied as a difference from the
// current GL state.
struct GlRasterState {
    bool cull = false;
    GLenum cull_face = GL_BACK;
    GLenum front_face = GL_CCW;
    bool depth_test = false;
    GLenum depth_func = GL_ALWAYS;
    bool depth_write = false;
    bool depth_clamp = false;
    bool polygon_offset = false;
    float offset_factor = 0, offset_units = 0, offset_clamp = 0;
    bool primitive_restart = false;
    bool alpha_to_coverage = false;
    GLuint sample_mask = ~0u;
    std::uint32_t target_count = 0;
    std::array<GlTargetState, kMaxColorAttachments> targets{};
};

class GlState {
public:
    static constexpr std::uint32_t kUnits = 32;           // texture units remembered
    static constexpr std::uint32_t kUniformPoints = 96;   // uniform buffer binding points remembered
    static constexpr std::uint32_t kStoragePoints = 32;   // storage buffer binding points remembered

    // `gl` is filled in when the context is current; `depth_clamp` tells
    // whether the context has EXT_depth_clamp.
    GlState(const Gl& gl, const bool& depth_clamp) : gl_(gl), depth_clamp_(depth_clamp) {}

    void use_program(GLuint program);
    // Whether the vertex array changed (its buffer bindings then need setting).
    bool bind_vertex_array(GLuint vao);
    void bind_draw_framebuffer(GLuint fbo);
    GLuint draw_framebuffer() const { return draw_fbo_; }
    void scissor_test(bool on);
    void viewport(GLint x, GLint y, GLint w, GLint h);
    void scissor(GLint x, GLint y, GLint w, GLint h);
    void depth_range(float n, float f);
    void blend_color(const std::array<float, 4>& rgba);
    void raster(const GlRasterState& want);
    // Every channel of colour target `target` written (before a clear).
    void write_all_channels(std::uint32_t target);
    void depth_write(bool on);
    // Binds `texture` on `unit` for drawing (the active unit may be another).
    void texture(std::uint32_t unit, GLenum target, GLuint texture);
    // Binds `texture` on unit 0 and makes that unit active, for the calls
    // that act on the bound texture (storage, uploads, parameters).
    void edit_texture(GLenum target, GLuint texture);
    void sampler(std::uint32_t unit, GLuint sampler);
    void uniform_range(std::uint32_t point, GLuint buffer, std::uint64_t offset, std::uint64_t size);
    void storage_range(std::uint32_t point, GLuint buffer, std::uint64_t offset, std::uint64_t size);
    // A GL object is deleted: nothing cached refers to its name any more.
    void forget(GlKind kind, GLuint name);

private:
    struct UnitBinding {
        GLenum target = 0;
        GLuint texture = 0;
        GLuint sampler = 0;
    };
    struct Range {
        GLuint buffer = 0;
        std::uint64_t offset = 0, size = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };

    void enable(GLenum cap, bool on, bool& cached);
    void active_unit(std::uint32_t unit);
    void target_blend(std::uint32_t i, const GlTargetState& want);
    void buffer_range(GLenum target, std::uint32_t point, Range& cached, const Range& want);

    const Gl& gl_;
    const bool& depth_clamp_;
    GLuint program_ = 0;
    GLuint vao_ = 0;
    GLuint draw_fbo_ = 0;
    GlRasterState raster_;
    bool raster_known_ = false;  // false: the first raster() sets everything
    bool scissor_test_ = false;
    std::array<GLint, 4> viewport_{-1, -1, -1, -1};
    std::array<GLint, 4> scissor_{-1, -1, -1, -1};
    std::array<float, 2> depth_range_{-1, -1};
    std::array<float, 4> blend_color_{-1, -1, -1, -1};
    std::array<UnitBinding, kUnits> units_{};
    GLuint active_unit_ = 0xFFFFFFFFu;
    std::array<Range, kUniformPoints> uniform_{};
    std::array<Range, kStoragePoints> storage_{};
};

}  // namespace engine_rhi::gles
