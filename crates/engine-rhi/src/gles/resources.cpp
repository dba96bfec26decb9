/*
 * Creates, writes, maps and destroys the GL ES objects behind the device's buffers, textures,
 * samplers and query sets. The create calls fill in the object before any check, so a refused
 * descriptor or a failed make_current still returns an object, one whose valid flag stays unset. A
 * buffer takes one of three forms: a host-only vector for MapWrite, a range of a shared 8 MiB GL
 * buffer for a small buffer written only at creation, or a GL buffer of its own. Destructors
 * return GL names through the core's release and undo the live-memory counters, except that a
 * shared buffer only returns its range.
 */
#include <algorithm>
#include <cstring>

#include <spdlog/spdlog.h>

#include "gles/gl.hpp"
#include "object_helpers.hpp"

namespace engine_rhi::gles {

namespace {

// 8 MiB per shared buffer object. shares_block admits at most a quarter of this, 2 MiB, so a
// freshly made block always has room for the buffer that caused it.
constexpr std::uint64_t BLOCK_SIZE = 8ull << 20;
constexpr std::uint64_t BLOCK_ALIGNMENT = 256;

// Buffers nobody writes after creation (meshes) share large buffer objects,
// so that thousands of them cost a handful of allocations; every other buffer
// has its own, so that a write never waits for draws of unrelated data.
bool shares_block(const BufferDescriptor& desc) {
    // CopyDst, the map usages, QueryResolve and Storage all allow writes after creation, so any
    // one of them gives the buffer its own object; size 0 and mapped_at_creation are kept out too.
    // Example: a 1.5 MiB vertex buffer with no other usage shares a block, while a 3 MiB one does
    // not, since 3 MiB exceeds BLOCK_SIZE / 4 = 2 MiB.
    return !any(desc.usage & (BufferUsages::CopyDst | BufferUsages::MapRead | BufferUsages::MapWrite |
                              BufferUsages::QueryResolve | BufferUsages::Storage)) &&
           desc.size > 0 && desc.size <= BLOCK_SIZE / 4 && !desc.mapped_at_creation;
}

void swap_red_blue(std::byte* texels, std::size_t count) {
    // count is a number of texels: bytes 0 and 2 of each 4-byte texel change places, so the array
    // must hold 4 * count bytes.
    for (std::size_t i = 0; i < count; ++i) std::swap(texels[i * 4], texels[i * 4 + 2]);
}

}  // namespace

// ---- Buffers ----------------------------------------------------------------

GlBuffer::~GlBuffer() {
    // A shared buffer only gives back its range. The GL object belongs to the block, not to this
    // buffer, and the block's allocation was counted once when it was made, so nothing is deleted
    // or uncounted here.
    auto& core = gl_core(this->core);
    if (block) {
        std::lock_guard lock(core.mutex);
        block->ranges.release(range);
        return;
    }
    // Unmapping needs the context current on this thread, so it happens only on the core's owner
    // thread and only when make_current succeeds.
    if (mapped && core.on_owner_thread() && core.make_current("unmap")) {
        core.gl.BindBuffer(GL_COPY_READ_BUFFER, name);
        core.gl.UnmapBuffer(GL_COPY_READ_BUFFER);
    }
    // A nonzero name means create_buffer counted this buffer. Host-only buffers keep name 0 and
    // were never counted, so the counters drop by exactly what was added, desc.size included.
    if (name) {
        core.memory_blocks_live--;
        core.bytes_allocated -= size;
    }
    for (auto& q : pending_queries) core.release(GlKind::Query, q.second);
    core.release(GlKind::Buffer, name);
}

std::shared_ptr<BufferImpl> GlDevice::create_buffer(const BufferDescriptor& desc, const char* call, bool zero_fill) {
    auto b = std::make_shared<GlBuffer>();
    b->core = shared_from_this();
    b->label = desc.label;
    b->size = desc.size;
    b->usage = desc.usage;
    // The descriptor fields are already set, so a buffer whose context could not be made current
    // still carries its label and size but stays invalid.
    if (!make_current(call)) return b;
    if (any(desc.usage & BufferUsages::MapWrite)) {
        // Written by the host, read by copies: host memory is all it needs.
        b->host.assign(desc.size, std::byte{0});
        // Such a buffer keeps name 0, which write_buffer, mapped_memory and on_mapped test so that
        // they use host instead of GL.
        b->valid = true;
        return b;
    }
    if (shares_block(desc)) {
        Block* home = nullptr;
        // First fit: blocks are tried in the order they were made, and the first whose allocator
        // returns a range takes the buffer.
        for (auto& blk : blocks) {
            if (auto r = blk->ranges.allocate(desc.size, BLOCK_ALIGNMENT)) {
                home = blk.get();
                b->range = *r;
                break;
            }
        }
        if (!home) {
            auto blk = std::make_unique<Block>(BLOCK_SIZE);
            gl.GenBuffers(1, &blk->name);
            gl.BindBuffer(GL_COPY_WRITE_BUFFER, blk->name);
            gl.BufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(BLOCK_SIZE), nullptr, GL_STATIC_DRAW);
            objects_created++;
            memory_allocations++;
            memory_blocks_live++;
            bytes_allocated += BLOCK_SIZE;
            // This cannot come back empty: the block is new and the request is at most BLOCK_SIZE
            // / 4.
            b->range = *blk->ranges.allocate(desc.size, BLOCK_ALIGNMENT);
            home = blk.get();
            blocks.push_back(std::move(blk));
        }
        b->block = home;
        b->name = home->name;
        // base is the buffer's byte offset within the shared GL object, and every later GL offset
        // for this buffer adds it. Example: a range at 512 turns a write at offset 16 into
        // glBufferSubData at 528.
        b->base = b->range.offset;
    } else {
        gl.GenBuffers(1, &b->name);
        objects_created++;
        memory_allocations++;
        memory_blocks_live++;
        bytes_allocated += desc.size;
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, b->name);
        GLenum hint = any(desc.usage & BufferUsages::MapRead) ? GL_STREAM_READ : GL_DYNAMIC_DRAW;
        // A zero-size buffer still gets 4 bytes of storage; on_mapped maps the same rounded
        // length, so the two agree.
        gl.BufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(std::max<std::uint64_t>(desc.size, 4)), nullptr,
                      hint);
        label_object(GL_BUFFER, b->name, desc.label);
    }
    b->valid = true;
    if (zero_fill && desc.size > 0) {
        // zeros is device scratch, grown to at most 1 MiB and kept for later calls, so a large
        // buffer is cleared in steps of up to 1 MiB: a 2.5 MiB buffer gets writes of 1, 1 and 0.5
        // MiB. If zeros is already 1 MiB and the buffer is 300 bytes, n caps the single write at
        // 300.
        if (zeros.size() < std::min<std::uint64_t>(desc.size, 1ull << 20)) zeros.assign(std::min<std::uint64_t>(desc.size, 1ull << 20), std::byte{0});
        gl.BindBuffer(GL_COPY_WRITE_BUFFER, b->name);
        for (std::uint64_t at = 0; at < desc.size; at += zeros.size()) {
            std::uint64_t n = std::min<std::uint64_t>(zeros.size(), desc.size - at);
            gl.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(b->base + at), static_cast<GLsizeiptr>(n),
                             zeros.data());
        }
    }
    check_errors(call);
    return b;
}

void GlDevice::fill_new_buffer(BufferImpl& buffer, std::span<const std::byte> contents) {
    write_buffer(buffer, 0, contents);
}

void GlDevice::write_buffer(BufferImpl& buffer, std::uint64_t offset, std::span<const std::byte> data) {
    auto& b = static_cast<GlBuffer&>(buffer);
    if (!b.name) {
        // Host-only buffer: a plain copy, which relies on offset + data.size() staying within the
        // buffer's size.
        std::memcpy(b.host.data() + offset, data.data(), data.size());
        return;
    }
    if (!make_current("write_buffer")) return;
    // Results still owed to this range would land after the write.
    std::erase_if(b.pending_queries, [&](const auto& q) {
        // q.first is a byte offset into the buffer. Queries whose offset lies in [offset, offset +
        // size) are unreferenced and dropped. Example: a 16-byte write at 16 drops queries at 16
        // and 24 and keeps one at 32.
        bool hit = q.first >= offset && q.first < offset + data.size();
        if (hit) unref_query(q.second);
        return hit;
    });
    gl.BindBuffer(GL_COPY_WRITE_BUFFER, b.name);
    gl.BufferSubData(GL_COPY_WRITE_BUFFER, static_cast<GLintptr>(b.base + offset), static_cast<GLsizeiptr>(data.size()),
                     data.data());
}

std::byte* GlDevice::mapped_memory(BufferImpl& buffer) {
    auto& b = static_cast<GlBuffer&>(buffer);
    if (!b.name) return b.host.data();
    return b.mapped;
}

void GlDevice::on_mapped(BufferImpl& buffer) {
    auto& b = static_cast<GlBuffer&>(buffer);
    if (!b.name || b.mapped || !make_current("map_async")) return;
    gl.BindBuffer(GL_COPY_READ_BUFFER, b.name);
    // Mapping from offset 0 matches the buffer's data because MapRead buffers never share a block,
    // so the GL object is the buffer's own.
    void* p = gl.MapBufferRange(GL_COPY_READ_BUFFER, 0, static_cast<GLsizeiptr>(std::max<std::uint64_t>(b.size, 4)),
                                GL_MAP_READ_BIT);
    b.mapped = static_cast<std::byte*>(p);
    if (!b.mapped) {
        report(ErrorType::Internal, fmt::format("map_async \"{}\": glMapBufferRange failed", b.label));
        return;
    }
    // The submission is done, so every timestamp owed to the buffer is there.
    settle_queries(b, true);
}

void GlDevice::on_unmap(BufferImpl& buffer, std::uint64_t, std::uint64_t) {
    auto& b = static_cast<GlBuffer&>(buffer);
    if (!b.mapped || !make_current("unmap")) return;
    gl.BindBuffer(GL_COPY_READ_BUFFER, b.name);
    gl.UnmapBuffer(GL_COPY_READ_BUFFER);
    b.mapped = nullptr;
}

// ---- Textures -----------------------------------------------------------------

GlTexture::~GlTexture() {
    auto& core = gl_core(this->core);
    if (name) {
        core.memory_blocks_live--;
        core.release(GlKind::Texture, name);
    }
}

void GlDevice::clear_texture(GlTexture& t) {
    // New textures read as zero, as on every back end.
    state.bind_draw_framebuffer(copy_fbo);
    // glClearBuffer honours the scissor test and the write masks, so the scissor is turned off and
    // depth or all colour channels are made writable before clearing.
    state.scissor_test(false);
    bool depth = is_depth(t.desc.format);
    if (depth)
        state.depth_write(true);
    else
        state.write_all_channels(0);
    const GLenum none = GL_NONE, color0 = GL_COLOR_ATTACHMENT0;
    // A depth texture is cleared through its depth attachment only, so no colour draw buffer is
    // selected.
    gl.DrawBuffers(1, depth ? &none : &color0);
    const float zero[4] = {0, 0, 0, 0};
    // One clear per mip level and layer: a 3-mip texture with 6 layers is attached and cleared 18
    // times.
    for (std::uint32_t mip = 0; mip < t.desc.mip_level_count; ++mip) {
        for (std::uint32_t layer = 0; layer < t.desc.size.depth_or_array_layers; ++layer) {
            attach_texture(GL_DRAW_FRAMEBUFFER, depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0, t, mip, layer);
            gl.ClearBufferfv(depth ? GL_DEPTH : GL_COLOR, 0, zero);
        }
    }
    // Detaches the texture from copy_fbo by attaching name 0 at the same point.
    gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, depth ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    // An empty framebuffer left bound would be checked (and found incomplete) by later calls.
    state.bind_draw_framebuffer(0);
}

std::shared_ptr<TextureImpl> GlDevice::create_texture(const TextureDescriptor& desc, bool format_pairs) {
    auto t = std::make_shared<GlTexture>();
    t->core = shared_from_this();
    t->label = desc.label;
    t->desc = desc;
    const char* call = "create_texture";
    if (format_pairs) {
        fail(*this, call, desc.label, "the OpenGL ES back end has no views in another format");
        return t;
    }
    t->format = gl_format(desc.format);
    if (desc.format == TextureFormat::Rgba16Float && any(desc.usage & TextureUsages::RenderAttachment) &&
        !caps.color_buffer_float) {
        fail(*this, call, desc.label, "format {} cannot be rendered to on this device", to_string(desc.format));
        return t;
    }
    if (any(desc.usage & TextureUsages::StorageBinding)) {
        fail(*this, call, desc.label, "storage textures are not supported");
        return t;
    }
    if (!make_current(call)) return t;
    const Extent3d& s = desc.size;
    // More than one sample picks the multisample target whatever the layer count; otherwise more
    // than one layer picks a 2D array.
    t->target = desc.sample_count > 1            ? GL_TEXTURE_2D_MULTISAMPLE
                : s.depth_or_array_layers > 1 ? GL_TEXTURE_2D_ARRAY
                                              : GL_TEXTURE_2D;
    gl.GenTextures(1, &t->name);
    objects_created++;
    memory_allocations++;
    memory_blocks_live++;
    state.edit_texture(t->target, t->name);
    if (t->target == GL_TEXTURE_2D_MULTISAMPLE) {
        gl.TexStorage2DMultisample(t->target, static_cast<GLsizei>(desc.sample_count), t->format.internal,
                                   static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height), GL_TRUE);
    } else if (t->target == GL_TEXTURE_2D_ARRAY) {
        gl.TexStorage3D(t->target, static_cast<GLsizei>(desc.mip_level_count), t->format.internal,
                        static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height),
                        static_cast<GLsizei>(s.depth_or_array_layers));
    } else {
        gl.TexStorage2D(t->target, static_cast<GLsizei>(desc.mip_level_count), t->format.internal,
                        static_cast<GLsizei>(s.width), static_cast<GLsizei>(s.height));
    }
    // Multisample storage has no mip levels to limit. Example: 4 mip levels give
    // GL_TEXTURE_MAX_LEVEL 3, the last level that has storage.
    if (t->target != GL_TEXTURE_2D_MULTISAMPLE) {
        // Complete under any sampler, texelFetch included.
        gl.TexParameteri(t->target, GL_TEXTURE_MAX_LEVEL, static_cast<GLint>(desc.mip_level_count - 1));
    }
    label_object(GL_TEXTURE, t->name, desc.label);
    // The clear runs before valid is set, and check_errors below covers it too.
    clear_texture(*t);
    check_errors(call);
    t->valid = true;
    return t;
}

std::shared_ptr<TextureViewImpl> GlDevice::create_view(const std::shared_ptr<TextureImpl>& texture,
                                                       const ViewRange& range, const std::string& view_label) {
    auto v = std::make_shared<GlView>();
    v->texture = texture;
    v->label = view_label;
    v->range = range;
    // GL ES has no texture views: a view is its texture with a range. One
    // that covers the whole texture in the texture's own shape can be
    // sampled, any one-mip, one-layer view rendered into; bind groups refuse
    // views GL cannot sample.
    v->valid = true;
    return v;
}

void GlDevice::write_texture(TextureImpl& texture, std::span<const std::byte> data, const TexelCopy& copy) {
    auto& t = static_cast<GlTexture&>(texture);
    if (!make_current("write_texture")) return;
    const Extent3d& size = copy.size;
    std::uint32_t texel = texel_size(t.desc.format);
    const std::byte* src = data.data() + copy.buffer_offset;
    std::vector<std::byte> swapped;
    std::uint64_t bpr = copy.bytes_per_row, rpi = copy.rows_per_image;
    // Formats stored with red and blue swapped are first repacked into a tightly packed scratch
    // copy. Example: a 10-texel-wide copy of a 4-byte format with bytes_per_row 256 becomes
    // 40-byte rows, the scratch holds 40 * height * layers bytes, and bpr and rpi become 40 and
    // height.
    if (t.format.swap_red_blue) {
        std::uint64_t row = std::uint64_t(texel) * size.width;
        swapped.resize(row * size.height * size.depth_or_array_layers);
        for (std::uint32_t z = 0; z < size.depth_or_array_layers; ++z)
            for (std::uint32_t y = 0; y < size.height; ++y)
                std::memcpy(swapped.data() + (std::uint64_t(z) * size.height + y) * row,
                            src + z * bpr * rpi + y * bpr, row);
        swap_red_blue(swapped.data(), swapped.size() / 4);
        src = swapped.data();
        bpr = row;
        rpi = size.height;
    }
    // With no unpack buffer bound, src is read as a client pointer rather than as an offset into a
    // buffer.
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    // GL takes the row length in texels: bytes_per_row 256 of a 4-byte format gives 64.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bpr / texel));
    gl.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, static_cast<GLint>(rpi));
    state.edit_texture(t.target, t.name);
    if (t.target == GL_TEXTURE_2D_ARRAY) {
        gl.TexSubImage3D(t.target, static_cast<GLint>(copy.mip_level), static_cast<GLint>(copy.origin.x),
                         static_cast<GLint>(copy.origin.y), static_cast<GLint>(copy.origin.z),
                         static_cast<GLsizei>(size.width), static_cast<GLsizei>(size.height),
                         static_cast<GLsizei>(size.depth_or_array_layers), t.format.format, t.format.type, src);
    } else {
        gl.TexSubImage2D(t.target, static_cast<GLint>(copy.mip_level), static_cast<GLint>(copy.origin.x),
                         static_cast<GLint>(copy.origin.y), static_cast<GLsizei>(size.width),
                         static_cast<GLsizei>(size.height), t.format.format, t.format.type, src);
    }
    // Restored to 0, GL's default, so that later uploads are not read with this copy's stride.
    gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_UNPACK_IMAGE_HEIGHT, 0);
}

// ---- Samplers -----------------------------------------------------------------

GlSampler::~GlSampler() { gl_core(core).release(GlKind::Sampler, name); }

std::shared_ptr<SamplerImpl> GlDevice::create_sampler(const SamplerDescriptor& desc) {
    auto s = std::make_shared<GlSampler>();
    s->core = shared_from_this();
    s->label = desc.label;
    if (!make_current("create_sampler")) return s;
    gl.GenSamplers(1, &s->name);
    objects_created++;
    GLuint n = s->name;
    bool mip_linear = desc.mipmap_filter == FilterMode::Linear;
    // GL folds the min and mipmap filters into one enum, and the choice here is always a mipmap
    // mode, so mipmap_filter always takes effect. Example: Linear min with Nearest mipmap gives
    // GL_LINEAR_MIPMAP_NEAREST.
    GLenum min = desc.min_filter == FilterMode::Linear ? (mip_linear ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                                       : (mip_linear ? GL_NEAREST_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST);
    gl.SamplerParameteri(n, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min));
    gl.SamplerParameteri(n, GL_TEXTURE_MAG_FILTER, desc.mag_filter == FilterMode::Linear ? GL_LINEAR : GL_NEAREST);
    gl.SamplerParameteri(n, GL_TEXTURE_WRAP_S, static_cast<GLint>(gl_address(desc.address_mode_u)));
    gl.SamplerParameteri(n, GL_TEXTURE_WRAP_T, static_cast<GLint>(gl_address(desc.address_mode_v)));
    gl.SamplerParameteri(n, GL_TEXTURE_WRAP_R, static_cast<GLint>(gl_address(desc.address_mode_w)));
    gl.SamplerParameterf(n, GL_TEXTURE_MIN_LOD, desc.lod_min_clamp);
    gl.SamplerParameterf(n, GL_TEXTURE_MAX_LOD, desc.lod_max_clamp);
    // Without a compare function the compare mode is not set and stays at GL's default of no
    // comparison.
    if (desc.compare) {
        gl.SamplerParameteri(n, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        gl.SamplerParameteri(n, GL_TEXTURE_COMPARE_FUNC, static_cast<GLint>(gl_compare(*desc.compare)));
    }
    label_object(GL_SAMPLER, n, desc.label);
    check_errors("create_sampler");
    s->valid = true;
    return s;
}

// ---- Query sets -----------------------------------------------------------------

std::shared_ptr<QuerySetImpl> GlDevice::create_query_set(const QuerySetDescriptor& desc) {
    auto q = std::make_shared<GlQuerySet>();
    q->core = shared_from_this();
    if (desc.type != QueryType::Timestamp) {
        fail(*this, "create_query_set", desc.label, "the OpenGL ES back end has only timestamp queries");
        return q;
    }
    // GL query objects are taken per write, at replay, so that a result still
    // owed to a buffer is never overwritten by a later pass.
    q->valid = true;
    return q;
}

}  // namespace engine_rhi::gles
