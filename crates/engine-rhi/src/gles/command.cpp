/*
 * Records rendering and copy commands into a list of variants, then replays them in order against
 * the device's GL state cache. Recording only appends: pass descriptions are kept in a slot array
 * reused across clears, and dynamic offsets go into one flat array that each bind-group command
 * indexes by start and count. In replay, a begin-pass command binds the pass framebuffer and runs
 * its clears. Bind-group, vertex and index commands store state and mark it dirty, and prepare
 * binds textures, samplers, vertex and index buffers just before each draw. Timestamp results live
 * on buffers as pending (offset, query) pairs that are reference-counted through the device. These
 * pairs move with buffer copies, are dropped when overwritten, and are settled before a buffer
 * serves as a texture upload source, bind-group buffer, vertex buffer or index buffer.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include <spdlog/spdlog.h>

#include "gles/gl.hpp"

namespace engine_rhi::gles {

// ---- Recording ------------------------------------------------------------

namespace {
// Plain static casts: every buffer and texture handed to this recording is treated as the GL type.
GlBuffer* gl_buffer(BufferImpl& b) { return static_cast<GlBuffer*>(&b); }
GlTexture* gl_texture(TextureImpl& t) { return static_cast<GlTexture*>(&t); }
}  // namespace

// passes is not cleared, so its elements are reused by later begin_pass calls instead of being
// reallocated.
void GlRecording::clear() {
    commands.clear();
    passes_used = 0;
    offsets.clear();
    reset_common();
}

void GlRecording::copy_buffer_to_buffer(BufferImpl& s, std::uint64_t so, BufferImpl& d, std::uint64_t dof,
                                        std::uint64_t size) {
    commands.emplace_back(cmd::CopyBufferToBuffer{gl_buffer(s), so, gl_buffer(d), dof, size});
}

void GlRecording::copy_buffer_to_texture(BufferImpl& source, TextureImpl& destination, const TexelCopy& copy) {
    commands.emplace_back(cmd::CopyBufferToTexture{gl_buffer(source), gl_texture(destination), copy});
}

void GlRecording::copy_texture_to_buffer(TextureImpl& source, BufferImpl& destination, const TexelCopy& copy) {
    commands.emplace_back(cmd::CopyTextureToBuffer{gl_texture(source), gl_buffer(destination), copy});
}

void GlRecording::resolve_query_set(QuerySetImpl& set, std::uint32_t first, std::uint32_t count,
                                    BufferImpl& destination, std::uint64_t offset) {
    commands.emplace_back(cmd::ResolveQueries{&set, first, count, gl_buffer(destination), offset});
}

// The command stores the pass's index rather than a pointer, so a later push_back that reallocates
// passes cannot leave it dangling.
void GlRecording::begin_pass(const PassBegin& pass) {
    commands.emplace_back(cmd::BeginPass{static_cast<std::uint32_t>(passes_used)});
    if (passes_used == passes.size())
        passes.push_back(pass);
    else
        passes[passes_used] = pass;
    ++passes_used;
}

void GlRecording::end_pass() { commands.emplace_back(cmd::EndPass{}); }

void GlRecording::set_pipeline(RenderPipelineImpl& pipeline) {
    commands.emplace_back(cmd::SetPipeline{static_cast<GlPipeline*>(&pipeline)});
}

// Dynamic offsets from all bind calls share one array. Example: a first bind with two offsets
// records at 0 and count 2, and a next bind with one offset records at 2 and count 1.
void GlRecording::bind_group(std::uint32_t index, BindGroupImpl& group, std::span<const std::uint32_t> dyn,
                             const PipelineLayoutImpl& layout) {
    auto at = static_cast<std::uint32_t>(offsets.size());
    offsets.insert(offsets.end(), dyn.begin(), dyn.end());
    commands.emplace_back(cmd::BindGroup{index, static_cast<GlBindGroup*>(&group),
                                         static_cast<const GlPipelineLayout*>(&layout), at,
                                         static_cast<std::uint32_t>(dyn.size())});
}

// The size argument is ignored; the binding runs from the offset onward. The index buffer setter
// below does the same.
void GlRecording::set_vertex_buffer(std::uint32_t slot, BufferImpl& buffer, std::uint64_t offset, std::uint64_t) {
    commands.emplace_back(cmd::SetVertexBuffer{slot, gl_buffer(buffer), offset});
}

void GlRecording::set_index_buffer(BufferImpl& buffer, IndexFormat format, std::uint64_t offset, std::uint64_t) {
    commands.emplace_back(cmd::SetIndexBuffer{gl_buffer(buffer), format, offset});
}

void GlRecording::set_viewport(float x, float y, float w, float h, float min_depth, float max_depth) {
    commands.emplace_back(cmd::SetViewport{x, y, w, h, min_depth, max_depth});
}

void GlRecording::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
    commands.emplace_back(cmd::SetScissor{x, y, w, h});
}

void GlRecording::set_blend_constant(const Color& c) {
    commands.emplace_back(cmd::SetBlendConstant{
        {static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)}});
}

void GlRecording::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                       std::uint32_t first_instance) {
    commands.emplace_back(cmd::Draw{vertex_count, instance_count, first_vertex, first_instance});
}

void GlRecording::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                               std::int32_t base_vertex, std::uint32_t first_instance) {
    commands.emplace_back(cmd::DrawIndexed{index_count, instance_count, first_index, base_vertex, first_instance});
}

// ---- Replay ---------------------------------------------------------------

namespace {

// Swaps bytes 0 and 2 of each texel; count is in texels, and each texel is taken as four bytes.
void swap_red_blue(std::byte* texels, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) std::swap(texels[i * 4], texels[i * 4 + 2]);
}

// Replays one recording against the device's GL state cache.
class Replayer {
public:
    Replayer(GlDevice& d, GlRecording& r) : d_(d), gl_(d.gl), r_(r) {}

    // Commands are visited strictly in recording order. written_ lives in the device and is
    // emptied at both ends, so its capacity survives between replays without carrying old entries.
    void run() {
        written_.clear();
        for (const auto& c : r_.commands) std::visit([this](const auto& op) { (*this)(op); }, c);
        // The replay's own hold on the queries it wrote.
        for (const auto& w : written_) d_.unref_query(w.name);
        written_.clear();
    }

    // Pending query results are moved first, so query slots in the destination follow the copied
    // bytes. A source with no GL name keeps its data in host memory and is uploaded directly into
    // the destination.
    void operator()(const cmd::CopyBufferToBuffer& c) {
        move_pending_queries(*c.src, c.src_offset, *c.dst, c.dst_offset, c.size);
        if (!c.src->name) {
            gl_.BindBuffer(GL_COPY_WRITE_BUFFER, c.dst->name);
            gl_.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(c.dst->base + c.dst_offset),
                              static_cast<GLsizeiptr>(c.size), c.src->host.data() + c.src_offset);
            return;
        }
        gl_.BindBuffer(GL_COPY_READ_BUFFER, c.src->name);
        gl_.BindBuffer(GL_COPY_WRITE_BUFFER, c.dst->name);
        gl_.CopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(c.src->base + c.src_offset),
                              static_cast<GLintptr>(c.dst->base + c.dst_offset), static_cast<GLsizeiptr>(c.size));
    }

    // Pending queries in the source are settled first, so the values read or uploaded are the
    // resolved results. The data then reaches GL in one of three ways: a swapped client copy, host
    // memory, or the source bound as the unpack buffer.
    void operator()(const cmd::CopyBufferToTexture& c) {
        GlTexture& t = *c.dst;
        const TexelCopy& copy = c.copy;
        std::uint32_t texel = texel_size(t.desc.format);
        d_.settle_queries(*c.src, true);
        const std::byte* pointer = nullptr;
        std::vector<std::byte> swapped;
        std::uint64_t bpr = copy.bytes_per_row, rpi = copy.rows_per_image;
        if (t.format.swap_red_blue) {
            // Read the texels back to swap their bytes: the one copy that waits.
            std::uint64_t row = std::uint64_t(texel) * copy.size.width;
            // The byte count from the buffer start to the end of the last row, because the read
            // starts at 0. Example: offset 256, bytes_per_row 512, rows_per_image 4, 2 layers,
            // height 4 and width 100 at 4 bytes give row 400 and span 256 + 2048 + 1536 + 400 =
            // 4240.
            std::uint64_t span = copy.buffer_offset + bpr * rpi * (copy.size.depth_or_array_layers - 1) +
                                 bpr * (copy.size.height - 1) + row;
            std::vector<std::byte> raw(span);
            read_buffer(*c.src, 0, raw);
            // The swapped copy is tightly packed, which is why bpr and rpi are then reset to one
            // row and the copy height.
            swapped.resize(row * copy.size.height * copy.size.depth_or_array_layers);
            for (std::uint32_t z = 0; z < copy.size.depth_or_array_layers; ++z)
                for (std::uint32_t y = 0; y < copy.size.height; ++y)
                    std::memcpy(swapped.data() + (std::uint64_t(z) * copy.size.height + y) * row,
                                raw.data() + copy.buffer_offset + z * bpr * rpi + y * bpr, row);
            swap_red_blue(swapped.data(), swapped.size() / 4);
            pointer = swapped.data();
            bpr = row;
            rpi = copy.size.height;
            // Unbinding the unpack buffer makes GL treat pointer as client memory rather than an
            // offset.
            gl_.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else if (!c.src->name) {
            pointer = c.src->host.data() + copy.buffer_offset;
            gl_.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            gl_.BindBuffer(GL_PIXEL_UNPACK_BUFFER, c.src->name);
            // With an unpack buffer bound, GL reads the pointer argument as a byte offset into
            // that buffer, here the sub-allocation base plus the copy offset.
            pointer = reinterpret_cast<const std::byte*>(static_cast<std::uintptr_t>(c.src->base + copy.buffer_offset));
        }
        // GL wants the row length in texels: for example, 512 bytes per row of a 4-byte format
        // gives 128.
        gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bpr / texel));
        gl_.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, static_cast<GLint>(rpi));
        d_.state.edit_texture(t.target, t.name);
        if (t.target == GL_TEXTURE_2D_ARRAY)
            gl_.TexSubImage3D(t.target, static_cast<GLint>(copy.mip_level), static_cast<GLint>(copy.origin.x),
                              static_cast<GLint>(copy.origin.y), static_cast<GLint>(copy.origin.z),
                              static_cast<GLsizei>(copy.size.width), static_cast<GLsizei>(copy.size.height),
                              static_cast<GLsizei>(copy.size.depth_or_array_layers), t.format.format, t.format.type,
                              pointer);
        else
            gl_.TexSubImage2D(t.target, static_cast<GLint>(copy.mip_level), static_cast<GLint>(copy.origin.x),
                              static_cast<GLint>(copy.origin.y), static_cast<GLsizei>(copy.size.width),
                              static_cast<GLsizei>(copy.size.height), t.format.format, t.format.type, pointer);
        // Unpack parameters are reset so later uploads elsewhere see tight rows again.
        gl_.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl_.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
        gl_.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    }

    // Each layer in turn is attached to the copy framebuffer and read with ReadPixels. Pending
    // queries are dropped from the copy offset to the end of the buffer, not just over the copied
    // rows.
    void operator()(const cmd::CopyTextureToBuffer& c) {
        GlTexture& t = *c.src;
        const TexelCopy& copy = c.copy;
        std::uint32_t texel = texel_size(t.desc.format);
        bool depth = is_depth(t.desc.format);
        drop_pending_queries(*c.dst, copy.buffer_offset, c.dst->size - copy.buffer_offset);
        gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, d_.copy_fbo);
        gl_.PixelStorei(GL_PACK_ROW_LENGTH, static_cast<GLint>(copy.bytes_per_row / texel));
        std::uint64_t row = std::uint64_t(texel) * copy.size.width;
        for (std::uint32_t z = 0; z < copy.size.depth_or_array_layers; ++z) {
            GLenum attachment = depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
            d_.attach_texture(GL_READ_FRAMEBUFFER, attachment, t, copy.mip_level, copy.origin.z + z);
            // A depth attachment has no color read buffer to select.
            gl_.ReadBuffer(depth ? GL_NONE : GL_COLOR_ATTACHMENT0);
            std::uint64_t at = copy.buffer_offset + z * copy.bytes_per_row * copy.rows_per_image;
            if (t.format.swap_red_blue) {
                // Pack row length spaces the rows bytes_per_row apart in client memory, so the
                // swap loop steps by bytes_per_row and the upload writes the same layout the
                // buffer expects.
                std::vector<std::byte> texels(copy.bytes_per_row * (copy.size.height - 1) + row);
                gl_.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
                gl_.ReadPixels(static_cast<GLint>(copy.origin.x), static_cast<GLint>(copy.origin.y),
                               static_cast<GLsizei>(copy.size.width), static_cast<GLsizei>(copy.size.height),
                               t.format.format, t.format.type, texels.data());
                for (std::uint32_t y = 0; y < copy.size.height; ++y)
                    swap_red_blue(texels.data() + y * copy.bytes_per_row, copy.size.width);
                gl_.BindBuffer(GL_COPY_WRITE_BUFFER, c.dst->name);
                gl_.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(c.dst->base + at),
                                  static_cast<GLsizeiptr>(texels.size()), texels.data());
            } else {
                gl_.BindBuffer(GL_PIXEL_PACK_BUFFER, c.dst->name);
                gl_.ReadPixels(static_cast<GLint>(copy.origin.x), static_cast<GLint>(copy.origin.y),
                               static_cast<GLsizei>(copy.size.width), static_cast<GLsizei>(copy.size.height),
                               t.format.format, t.format.type,
                               reinterpret_cast<void*>(static_cast<std::uintptr_t>(c.dst->base + at)));
            }
            // Detaches the layer so the copy framebuffer holds no reference to the texture between
            // copies.
            gl_.FramebufferTexture2D(GL_READ_FRAMEBUFFER, attachment, GL_TEXTURE_2D, 0, 0);
        }
        gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl_.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        gl_.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    }

    // Zeros are written over the whole range at once. Each slot with a timestamp written in this
    // replay also gets a pending entry that receives the real value when settled; a slot without
    // one stays 0. Example: offset 16 and count 3 cover slots at 16, 24 and 32.
    void operator()(const cmd::ResolveQueries& c) {
        GlBuffer& b = *c.dst;
        drop_pending_queries(b, c.offset, std::uint64_t(c.count) * 8);
        // A device-owned vector, reused so repeated resolves do not reallocate.
        std::vector<std::uint64_t>& values = d_.resolve_values;
        values.assign(c.count, 0);
        for (std::uint32_t i = 0; i < c.count; ++i) {
            const Written* w = find_written(c.set, c.first + i);
            if (!w) continue;
            std::uint64_t at = c.offset + std::uint64_t(i) * 8;
            // The result is written into the buffer once it is there.
            d_.ref_query(w->name);
            b.pending_queries.emplace_back(at, w->name);
        }
        gl_.BindBuffer(GL_COPY_WRITE_BUFFER, b.name);
        gl_.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(b.base + c.offset),
                          static_cast<GLsizeiptr>(values.size() * 8), values.data());
    }

    // Resets viewport, scissor, depth range and blend color to pass defaults, then clears
    // attachments whose load op is Clear. Bound pipeline, groups, vertex and index buffers are
    // forgotten, so every draw in the pass needs its own bindings.
    void operator()(const cmd::BeginPass& c) {
        const PassBegin& p = r_.passes[c.index];
        pass_ = &p;
        GlState& s = d_.state;
        s.bind_draw_framebuffer(d_.framebuffer_for(p));
        s.scissor_test(true);
        s.viewport(0, 0, static_cast<GLint>(p.width), static_cast<GLint>(p.height));
        s.scissor(0, 0, static_cast<GLint>(p.width), static_cast<GLint>(p.height));
        s.depth_range(0.0f, 1.0f);
        s.blend_color({0, 0, 0, 0});
        for (std::size_t i = 0; i < p.colors.size(); ++i) {
            const auto& a = p.colors[i];
            if (!a || a->load_op != LoadOp::Clear) continue;
            // GL clears obey the color write mask, which a previous pipeline may have narrowed.
            s.write_all_channels(static_cast<std::uint32_t>(i));
            const float rgba[4] = {static_cast<float>(a->clear_value.r), static_cast<float>(a->clear_value.g),
                                   static_cast<float>(a->clear_value.b), static_cast<float>(a->clear_value.a)};
            gl_.ClearBufferfv(GL_COLOR, static_cast<GLint>(i), rgba);
        }
        if (p.depth && p.depth->load_op == LoadOp::Clear) {
            // Depth clears likewise obey the depth write mask.
            s.depth_write(true);
            gl_.ClearBufferfv(GL_DEPTH, 0, &p.depth->clear_value);
        }
        if (p.timestamps && p.timestamp_begin) write_timestamp(p.timestamps, *p.timestamp_begin);
        pipeline_ = nullptr;
        for (auto& g : groups_) g = nullptr;
        for (auto& v : vertex_) v = {};
        index_ = nullptr;
        units_dirty_ = vertex_dirty_ = index_dirty_ = true;
    }

    // Resolves run before invalidation because invalidating first would throw away the samples the
    // blit reads; pass_ must have been set by a matching BeginPass.
    void operator()(const cmd::EndPass&) {
        const PassBegin& p = *pass_;
        // Room for every color attachment plus depth.
        std::array<GLenum, kMaxColorAttachments + 1> discard_list{};
        std::size_t discards = 0;
        auto discard = [&](GLenum attachment) { discard_list[discards++] = attachment; };
        for (std::size_t i = 0; i < p.colors.size(); ++i) {
            const auto& a = p.colors[i];
            if (!a) continue;
            if (a->resolve_target) resolve(static_cast<GLuint>(i), *a->resolve_target, p.width, p.height);
            if (a->store_op == StoreOp::Discard) discard(GLenum(GL_COLOR_ATTACHMENT0 + i));
        }
        if (p.depth && p.depth->store_op == StoreOp::Discard) discard(GL_DEPTH_ATTACHMENT);
        if (discards > 0)
            gl_.InvalidateFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLsizei>(discards), discard_list.data());
        if (p.timestamps && p.timestamp_end) write_timestamp(p.timestamps, *p.timestamp_end);
        pass_ = nullptr;
    }

    void operator()(const cmd::SetPipeline& c) {
        GlPipeline& p = *c.pipeline;
        pipeline_ = &p;
        GlState& s = d_.state;
        s.use_program(p.program->name);
        // Vertex buffer and element array bindings belong to the vertex array, so a changed vertex
        // array means both must be bound again.
        if (s.bind_vertex_array(p.vao)) vertex_dirty_ = index_dirty_ = true;
        s.raster(p.raster);
        units_dirty_ = true;
    }

    // Buffers are bound to their binding points right away; textures and samplers wait for
    // prepare, which needs the pipeline's units. Dynamic offsets are used in entry order by buffer
    // entries marked dynamic. Surplus offsets are ignored, and if offsets run out the entry keeps
    // its static offset. Example: entry offset 64 with dynamic offset 256 binds at base + 320.
    void operator()(const cmd::BindGroup& c) {
        groups_[c.index] = c.group;
        units_dirty_ = true;
        const auto& bound = c.group->bound;
        std::uint32_t dyn = 0;
        for (std::size_t k = 0; k < bound.size(); ++k) {
            const BoundResource& r = bound[k];
            if (!r.buffer) continue;
            std::uint64_t offset = r.offset;
            const auto* bl = std::get_if<BufferBindingLayout>(&r.layout->type);
            if (bl && bl->has_dynamic_offset && dyn < c.offset_count) offset += r_.offsets[c.offsets_at + dyn++];
            auto& b = static_cast<GlBuffer&>(*r.buffer);
            d_.settle_queries(b, true);
            bool uniform = bl && bl->type == BufferBindingType::Uniform;
            // The point comes from the pipeline layout given at record time; a negative point
            // means the layout's entry at this position is not a buffer of that kind, and it is
            // skipped.
            std::int32_t point = uniform ? c.layout->uniform_points[c.index][k] : c.layout->storage_points[c.index][k];
            if (point < 0) continue;
            if (uniform)
                d_.state.uniform_range(static_cast<std::uint32_t>(point), b.name, b.base + offset, r.size);
            else
                d_.state.storage_range(static_cast<std::uint32_t>(point), b.name, b.base + offset, r.size);
        }
    }

    // Only stored here, because the stride comes from the pipeline and may change before the draw.
    void operator()(const cmd::SetVertexBuffer& c) {
        d_.settle_queries(*c.buffer, true);
        vertex_[c.slot] = {c.buffer, c.offset};
        vertex_dirty_ = true;
    }

    void operator()(const cmd::SetIndexBuffer& c) {
        d_.settle_queries(*c.buffer, true);
        index_ = c.buffer;
        index_format_ = c.format;
        index_offset_ = c.offset;
        index_dirty_ = true;
    }

    void operator()(const cmd::SetViewport& c) {
        d_.state.viewport(static_cast<GLint>(c.x), static_cast<GLint>(c.y), static_cast<GLint>(c.w),
                          static_cast<GLint>(c.h));
        d_.state.depth_range(c.min_depth, c.max_depth);
    }

    void operator()(const cmd::SetScissor& c) {
        d_.state.scissor(static_cast<GLint>(c.x), static_cast<GLint>(c.y), static_cast<GLint>(c.w),
                         static_cast<GLint>(c.h));
    }

    void operator()(const cmd::SetBlendConstant& c) {
        d_.state.blend_color({c.rgba[0], c.rgba[1], c.rgba[2], c.rgba[3]});
    }

    void operator()(const cmd::Draw& c) {
        prepare(c.first_instance);
        // The extension entry point is used only when it is loaded and the first instance is
        // non-zero; otherwise prepare has already shifted the instance-rate buffers.
        if (gl_.DrawArraysInstancedBaseInstanceEXT && c.first_instance != 0)
            gl_.DrawArraysInstancedBaseInstanceEXT(pipeline_->topology, static_cast<GLint>(c.first_vertex),
                                                   static_cast<GLsizei>(c.vertex_count),
                                                   static_cast<GLsizei>(c.instance_count), c.first_instance);
        else
            gl_.DrawArraysInstanced(pipeline_->topology, static_cast<GLint>(c.first_vertex),
                                    static_cast<GLsizei>(c.vertex_count), static_cast<GLsizei>(c.instance_count));
    }

    void operator()(const cmd::DrawIndexed& c) {
        prepare(c.first_instance);
        GLenum type = index_format_ == IndexFormat::Uint32 ? GL_UNSIGNED_INT : GL_UNSIGNED_SHORT;
        // Example: Uint16 indices with offset 0 and first_index 10 start 20 bytes into the index
        // buffer.
        std::uint64_t unit = index_format_ == IndexFormat::Uint32 ? 4 : 2;
        auto* at = reinterpret_cast<const void*>(
            static_cast<std::uintptr_t>(index_->base + index_offset_ + std::uint64_t(c.first_index) * unit));
        if (gl_.DrawElementsInstancedBaseVertexBaseInstanceEXT && c.first_instance != 0)
            gl_.DrawElementsInstancedBaseVertexBaseInstanceEXT(pipeline_->topology, static_cast<GLsizei>(c.index_count),
                                                               type, at, static_cast<GLsizei>(c.instance_count),
                                                               c.base_vertex, c.first_instance);
        else
            gl_.DrawElementsInstancedBaseVertex(pipeline_->topology, static_cast<GLsizei>(c.index_count), type, at,
                                                static_cast<GLsizei>(c.instance_count), c.base_vertex);
    }

private:
    using Written = GlDevice::WrittenQuery;

    const Written* find_written(const QuerySetImpl* set, std::uint32_t index) const {
        for (const Written& w : written_)
            if (w.set == set && w.index == index) return &w;
        return nullptr;
    }

    // A new query is taken each time. If this slot was already written in this replay, the older
    // query is released and replaced, so a later resolve sees the newest timestamp.
    void write_timestamp(const QuerySetImpl* set, std::uint32_t index) {
        GLuint q = d_.take_query();
        if (auto* w = const_cast<Written*>(find_written(set, index))) {
            d_.unref_query(w->name);
            w->name = q;
        } else {
            written_.push_back({set, index, q});
        }
        gl_.QueryCounterEXT(q, GL_TIMESTAMP_EXT);
    }

    // A copy of a range owes the copy the results the range is owed.
    void move_pending_queries(GlBuffer& src, std::uint64_t so, GlBuffer& dst, std::uint64_t dof, std::uint64_t size) {
        // The destination range is cleared first. Only queries whose whole 8 bytes lie inside the
        // source range follow the copy. Example: source 0, size 16, destination 64: a query at 8
        // moves to 72, and one at 12 is skipped because 12 + 8 exceeds 16. A copy within one
        // buffer only drops.
        drop_pending_queries(dst, dof, size);
        if (&src == &dst) return;
        for (auto& [offset, query] : src.pending_queries) {
            if (offset < so || offset + 8 > so + size) continue;
            d_.ref_query(query);
            dst.pending_queries.emplace_back(offset - so + dof, query);
        }
    }

    void drop_pending_queries(GlBuffer& b, std::uint64_t offset, std::uint64_t size) {
        // A query is hit when its starting offset falls in [offset, offset + size); its reference
        // is released as it is removed.
        std::erase_if(b.pending_queries, [&](const auto& q) {
            bool hit = q.first >= offset && q.first < offset + size;
            if (hit) d_.unref_query(q.second);
            return hit;
        });
    }

    // A host-backed buffer is copied directly. Otherwise the range is mapped for reading, and if
    // mapping returns null, out keeps its prior contents.
    void read_buffer(GlBuffer& b, std::uint64_t offset, std::vector<std::byte>& out) {
        if (!b.name) {
            std::memcpy(out.data(), b.host.data() + offset, out.size());
            return;
        }
        gl_.BindBuffer(GL_COPY_READ_BUFFER, b.name);
        void* p = gl_.MapBufferRange(GL_COPY_READ_BUFFER, static_cast<GLintptr>(b.base + offset),
                                     static_cast<GLsizeiptr>(out.size()), GL_MAP_READ_BIT);
        if (p) std::memcpy(out.data(), p, out.size());
        gl_.UnmapBuffer(GL_COPY_READ_BUFFER);
    }

    // Blits one pass attachment into the resolve target through the second copy framebuffer. The
    // scissor test is turned off because it limits blits. Afterward the pass framebuffer is bound
    // for drawing again, so EndPass invalidates the pass attachments rather than the resolve
    // target.
    void resolve(GLuint attachment, TextureViewImpl& target, std::uint32_t w, std::uint32_t h) {
        GlState& s = d_.state;
        const GLuint pass_fbo = s.draw_framebuffer();
        gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, pass_fbo);
        gl_.ReadBuffer(GL_COLOR_ATTACHMENT0 + attachment);
        s.bind_draw_framebuffer(d_.copy_fbo2);
        d_.attach(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, target);
        const GLenum color0 = GL_COLOR_ATTACHMENT0;
        gl_.DrawBuffers(1, &color0);
        s.scissor_test(false);
        gl_.BlitFramebuffer(0, 0, static_cast<GLint>(w), static_cast<GLint>(h), 0, 0, static_cast<GLint>(w),
                            static_cast<GLint>(h), GL_COLOR_BUFFER_BIT, GL_NEAREST);
        s.scissor_test(true);
        gl_.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
        gl_.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        s.bind_draw_framebuffer(pass_fbo);
    }

    // Binds what the next draw reads: textures and samplers of the
    // pipeline's units, vertex buffers, the index buffer, the first instance.
    void prepare(std::uint32_t first_instance) {
        GlPipeline& p = *pipeline_;
        GlState& s = d_.state;
        // Units are rebound only after a pipeline or group change, and every unit's group index
        // must have a group bound in this pass.
        if (units_dirty_) {
            for (const auto& u : p.program->units) {
                const BoundResource& tr = groups_[u.texture_group]->bound[u.texture_entry];
                const auto& t = static_cast<const GlTexture&>(*tr.view->texture);
                GLuint sampler = 0;
                if (u.sampler)
                    sampler = static_cast<const GlSampler&>(*groups_[u.sampler->first]->bound[u.sampler->second].sampler)
                                  .name;
                s.texture(u.unit, t.target, t.name);
                s.sampler(u.unit, sampler);
            }
            units_dirty_ = false;
        }
        // Without base-instance draws the instance buffers start at the first instance.
        bool shift = first_instance != 0 && !gl_.DrawArraysInstancedBaseInstanceEXT;
        // shifted_ forces one more rebind on the draw after a shifted one so offsets return to
        // normal. Example: first instance 3 with stride 16 moves an instance-rate buffer 48 bytes
        // forward.
        if (vertex_dirty_ || shift || shifted_) {
            for (std::uint32_t slot = 0; slot < p.strides.size(); ++slot) {
                const auto& info = p.vertex_buffers[slot];
                if (!info.used || !vertex_[slot].buffer) continue;
                std::uint64_t offset = vertex_[slot].buffer->base + vertex_[slot].offset;
                if (shift && info.step == VertexStepMode::Instance) offset += std::uint64_t(first_instance) * info.stride;
                gl_.BindVertexBuffer(slot, vertex_[slot].buffer->name, static_cast<GLintptr>(offset),
                                     static_cast<GLsizei>(info.stride));
            }
            vertex_dirty_ = false;
            shifted_ = shift;
        }
        // The element array binding is vertex-array state, which is why SetPipeline can mark it
        // dirty.
        if (index_dirty_ && index_) {
            gl_.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, index_->name);
            index_dirty_ = false;
        }
        GlProgram& prog = *p.program;
        GLint base = static_cast<GLint>(first_instance);
        // The last value is cached on the program, so the uniform is set only when the first
        // instance changes.
        if (prog.base_instance_location >= 0 && prog.base_instance_value != base) {
            gl_.Uniform1i(prog.base_instance_location, base);
            prog.base_instance_value = base;
        }
    }

    GlDevice& d_;
    Gl& gl_;
    GlRecording& r_;
    const PassBegin* pass_ = nullptr;
    GlPipeline* pipeline_ = nullptr;
    // Indexed by group index; BeginPass resets these entries to null.
    GlBindGroup* groups_[kMaxBindGroups] = {};
    struct Vertex {
        GlBuffer* buffer = nullptr;
        std::uint64_t offset = 0;
    };
    Vertex vertex_[kMaxVertexBuffers] = {};
    GlBuffer* index_ = nullptr;
    IndexFormat index_format_ = IndexFormat::Uint32;
    std::uint64_t index_offset_ = 0;
    // A dirty flag means the next prepare must rebind that state; all start dirty because nothing
    // is known about the context.
    bool units_dirty_ = true, vertex_dirty_ = true, index_dirty_ = true, shifted_ = false;
    // The queries this replay wrote, held in the device for its capacity.
    std::vector<GlDevice::WrittenQuery>& written_ = d_.replay_written;
};

}  // namespace

// A fresh replayer per recording; the GL state cache it relies on lives in the device and persists
// between replays.
void GlDevice::replay(GlRecording& recording) { Replayer(*this, recording).run(); }

}  // namespace engine_rhi::gles
