/*
 * Records GPU work: command encoders, the command buffers they finish into, buffer and texture
 * copies, query resolves, and render passes with their draw state. Each encoder owns a recording
 * from the core; a command is first validated, then added to that recording under the core's
 * mutex, and the objects it touches are passed to keep. A bad command is reported and dropped; an
 * encoder loses its validity only when asked to record outside a pass while one is open. A pass
 * points at its encoder's recording and keeps pipeline, bind group, vertex and index state, where
 * "poisoned" marks a slot whose last set call failed so draws skip it without a second report.
 * Encoder, command buffer and pass impls come from Recycler, and their retire methods reset them
 * for reuse.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "objects.hpp"
#include "recycler.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(CommandEncoder)
QV_OBJECT_BASICS(CommandBuffer)

namespace {

// A command that breaks a rule is reported and left out; the rest of the
// encoder's work goes on, so one bad object does not cost the whole frame.
template <class... A>
void encoder_fail(CommandEncoderImpl& e, const char* call, fmt::format_string<A...> f, A&&... args) {
    fail(*e.core, call, e.label, f, std::forward<A>(args)...);
}

// Whether the encoder may record now (not finished, no open pass).
bool ready(CommandEncoderImpl& e, const char* call) {
    // An invalid encoder refuses quietly, because whatever made it invalid was already reported.
    if (!e.valid) return false;
    if (e.finished) {
        encoder_fail(e, call, "the encoder is finished");
        return false;
    }
    if (e.in_pass) {
        encoder_fail(e, call, "a render pass is open");
        e.valid = false;  // commands would land inside the pass
        return false;
    }
    return true;
}

// Only buffers with MapRead or MapWrite usage are added to the recording's mappable_buffers list.
void track_mappable(CommandRecording& r, BufferImpl* b) {
    if (any(b->usage & (BufferUsages::MapRead | BufferUsages::MapWrite))) r.mappable_buffers.push_back(b);
}

}  // namespace

namespace detail {

// The recording is finished before it goes back to the core's recycler, and the lock is taken
// before core is reset because it belongs to that core.
void CommandEncoderImpl::retire() {
    if (recording) {
        std::lock_guard lock(core->mutex);
        recording->finish();
        core->recycle(std::move(recording));
    }
    core.reset();
    label.clear();
    valid = in_pass = finished = false;
}

// A command buffer's recording was already finished in CommandEncoder::finish, so it is recycled
// as it is.
void CommandBufferImpl::retire() {
    if (recording) {
        std::lock_guard lock(core->mutex);
        core->recycle(std::move(recording));
    }
    core.reset();
    label.clear();
    valid = false;
}

void RenderPassImpl::retire() {
    // finish runs first so a pass dropped without end() still closes in the recording and clears
    // the encoder's in_pass; every field is then set back to its default.
    finish();
    encoder.reset();
    label.clear();
    valid = ended = false;
    recording = nullptr;
    color_formats.clear();
    depth_format = TextureFormat::Undefined;
    depth_read_only = false;
    sample_count = 1;
    width = height = 0;
    pipeline = nullptr;
    pipeline_poisoned = false;
    last_pipeline_ref = nullptr;
    bound_layout = nullptr;
    // Group slots are kept and emptied rather than removed, so a reused pass keeps its slot
    // storage.
    for (auto& g : groups) {
        g.group = nullptr;
        g.offsets.clear();
        g.dirty = g.poisoned = false;
    }
    for (auto& v : vertex) v = {};
    index_buffer = nullptr;
    index_poisoned = false;
    index_format = IndexFormat::Uint32;
    index_offset = index_size = 0;
    begin.colors.clear();
    begin.depth.reset();
    begin.width = begin.height = 0;
    begin.timestamps = nullptr;
    begin.timestamp_begin.reset();
    begin.timestamp_end.reset();
}

}  // namespace detail

CommandEncoder Device::create_command_encoder(const CommandEncoderDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    // The encoder comes from the recycler and gets its core and label before the lock; only a
    // recording from begin_recording makes it valid.
    auto e = Recycler<CommandEncoderImpl>::make();
    e->core = core.shared_from_this();
    e->label = desc.label;
    std::lock_guard lock(core.mutex);
    e->recording = core.begin_recording(desc.label);
    if (!e->recording) {
        core.report(ErrorType::OutOfMemory, fmt::format("create_command_encoder \"{}\": no command buffer", desc.label));
        // Without a recording the encoder is returned with valid left false, so every later call
        // on it does nothing.
        return CommandEncoder(e);
    }
    e->valid = true;
    return CommandEncoder(e);
}

CommandBuffer CommandEncoder::finish(const CommandBufferDescriptor& desc) {
    if (!impl_) return {};
    CommandEncoderImpl& e = *impl_;
    auto cb = Recycler<CommandBufferImpl>::make();
    cb->core = e.core;
    // An empty label in the descriptor falls back to the encoder's label.
    cb->label = desc.label.empty() ? e.label : desc.label;
    // These errors are reported but do not stop the recording from moving into the command buffer
    // below.
    if (e.valid && e.in_pass) encoder_fail(e, "finish", "a render pass is still open");
    if (e.valid && e.finished) encoder_fail(e, "finish", "the encoder is already finished");
    // After a first finish the recording has moved away, so a second finish returns a command
    // buffer with no recording.
    if (!e.recording) return CommandBuffer(cb);
    std::lock_guard lock(e.core->mutex);
    e.recording->finish();
    cb->recording = std::move(e.recording);
    // The command buffer takes the encoder's validity, so one that was made invalid during
    // recording gives an invalid command buffer.
    cb->valid = e.valid;
    e.finished = true;
    return CommandBuffer(cb);
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset,
                                           const Buffer& destination, std::uint64_t destination_offset,
                                           std::uint64_t size) {
    if (!impl_) return;
    CommandEncoderImpl& e = *impl_;
    const char* call = "copy_buffer_to_buffer";
    if (!ready(e, call)) return;
    if (!source || !destination) return encoder_fail(e, call, "a buffer is missing");
    // Invalid buffers make the copy drop without a report, since their own creation already
    // failed.
    if (!source.impl()->valid || !destination.impl()->valid) return;
    BufferImpl& s = *source.impl();
    BufferImpl& d = *destination.impl();
    if (!any(s.usage & BufferUsages::CopySrc)) return encoder_fail(e, call, "buffer \"{}\" lacks CopySrc", s.label);
    if (!any(d.usage & BufferUsages::CopyDst)) return encoder_fail(e, call, "buffer \"{}\" lacks CopyDst", d.label);
    // For example, a size of 6 or a source offset of 2 is refused.
    if (size % 4 || source_offset % 4 || destination_offset % 4)
        return encoder_fail(e, call, "offsets and size must be multiples of 4");
    // Each fit test subtracts from the buffer size, so offset plus size cannot wrap around in 64
    // bits.
    if (source_offset > s.size || size > s.size - source_offset || destination_offset > d.size ||
        size > d.size - destination_offset)
        return encoder_fail(e, call, "{} bytes from \"{}\"+{} to \"{}\"+{} overrun a buffer", size, s.label,
                            source_offset, d.label, destination_offset);
    // The same buffer is refused as both ends even when the two ranges would not overlap.
    if (&s == &d) return encoder_fail(e, call, "source and destination are the same buffer");
    // A zero-sized copy is still fully validated but adds nothing to the recording.
    if (size == 0) return;
    std::lock_guard lock(e.core->mutex);
    e.recording->copy_buffer_to_buffer(s, source_offset, d, destination_offset, size);
    // Both buffers are passed to keep so the encoder holds them with the recorded command.
    e.keep(source.impl());
    e.keep(destination.impl());
    track_mappable(*e.recording, &s);
    track_mappable(*e.recording, &d);
    e.recording->has_commands = true;
}

namespace {

// Validates a buffer <-> texture copy; false when it is refused or empty.
bool image_copy(CommandEncoderImpl& e, const char* call, const ImageCopyBuffer& buf, const ImageCopyTexture& tex,
                const Extent3d& size, bool to_texture, TexelCopy& copy) {
    if (!buf.buffer || !tex.texture) {
        encoder_fail(e, call, "a buffer or texture is missing");
        return false;
    }
    if (!buf.buffer.impl()->valid || !tex.texture.impl()->valid) return false;
    BufferImpl& b = *buf.buffer.impl();
    TextureImpl& t = *tex.texture.impl();
    // A surface texture can be copied only while it is acquired, before it is presented.
    if (t.swapchain && !t.acquired) {
        encoder_fail(e, call, "surface texture \"{}\" was already presented", t.label);
        return false;
    }
    BufferUsages bu = to_texture ? BufferUsages::CopySrc : BufferUsages::CopyDst;
    TextureUsages tu = to_texture ? TextureUsages::CopyDst : TextureUsages::CopySrc;
    if (!any(b.usage & bu) || !any(t.desc.usage & tu)) {
        encoder_fail(e, call, "buffer \"{}\" or texture \"{}\" lacks the copy usage", b.label, t.label);
        return false;
    }
    if (to_texture && is_depth(t.desc.format)) {
        encoder_fail(e, call, "depth texture \"{}\" cannot be a copy destination", t.label);
        return false;
    }
    if (t.desc.sample_count != 1) {
        encoder_fail(e, call, "multisampled texture \"{}\" cannot be copied", t.label);
        return false;
    }
    if (tex.mip_level >= t.desc.mip_level_count) {
        encoder_fail(e, call, "mip level {} of \"{}\" does not exist", tex.mip_level, t.label);
        return false;
    }
    // The mip size halves per level with a floor of 1: width 100 at mip 3 gives 12, and at mip 7
    // gives 1.
    std::uint32_t mw = std::max(t.desc.size.width >> tex.mip_level, 1u);
    std::uint32_t mh = std::max(t.desc.size.height >> tex.mip_level, 1u);
    // Origin plus extent is summed in 64 bits so a large origin cannot wrap past the test.
    if (tex.origin.x + std::uint64_t(size.width) > mw || tex.origin.y + std::uint64_t(size.height) > mh ||
        tex.origin.z + std::uint64_t(size.depth_or_array_layers) > t.desc.size.depth_or_array_layers) {
        encoder_fail(e, call, "region is outside texture \"{}\"", t.label);
        return false;
    }
    std::uint64_t texel = texel_size(t.desc.format);
    std::uint64_t row = texel * size.width;
    const TextureDataLayout& l = buf.layout;
    // A single row may leave bytes_per_row unset; more rows or layers need it.
    if ((size.height > 1 || size.depth_or_array_layers > 1) && !l.bytes_per_row) {
        encoder_fail(e, call, "bytes_per_row is needed for more than one row");
        return false;
    }
    // The default rounds one row up to 256 bytes: a 4-byte texel and width 100 give a row of 400
    // and 512 bytes per row.
    std::uint64_t bpr = l.bytes_per_row.value_or(static_cast<std::uint32_t>(((row + 255) / 256) * 256));
    std::uint64_t rpi = l.rows_per_image.value_or(size.height);
    // The same test also needs rows_per_image to cover the height for multi-layer copies, and the
    // buffer offset to be a multiple of the texel size.
    if (bpr % 256 != 0 || bpr < row || (size.depth_or_array_layers > 1 && rpi < size.height) || l.offset % texel) {
        encoder_fail(e, call, "bytes_per_row {} must be a multiple of 256 and hold a row of {} bytes", bpr, row);
        return false;
    }
    std::uint64_t needed = 0;
    if (size.width && size.height && size.depth_or_array_layers)
        needed = l.offset + bpr * rpi * (size.depth_or_array_layers - 1) + bpr * (size.height - 1) + row;
    if (needed > b.size) {
        encoder_fail(e, call, "buffer \"{}\" of {} bytes is smaller than the {} the copy needs", b.label, b.size,
                     needed);
        return false;
    }
    copy = TexelCopy{l.offset, bpr, rpi, tex.mip_level, tex.origin, size};
    // A copy with any zero dimension passes every check yet returns false, so the caller records
    // nothing and reports nothing.
    return needed > 0;
}

}  // namespace

void CommandEncoder::copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                            Extent3d copy_size) {
    if (!impl_) return;
    CommandEncoderImpl& e = *impl_;
    if (!ready(e, "copy_buffer_to_texture")) return;
    TexelCopy copy;
    if (!image_copy(e, "copy_buffer_to_texture", source, destination, copy_size, true, copy)) return;
    std::lock_guard lock(e.core->mutex);
    e.recording->copy_buffer_to_texture(*source.buffer.impl(), *destination.texture.impl(), copy);
    e.keep(source.buffer.impl());
    e.keep(destination.texture.impl());
    // Only the buffer can be a mappable object here, so only it is tracked.
    track_mappable(*e.recording, source.buffer.impl().get());
    e.recording->has_commands = true;
}

void CommandEncoder::copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                            Extent3d copy_size) {
    if (!impl_) return;
    CommandEncoderImpl& e = *impl_;
    if (!ready(e, "copy_texture_to_buffer")) return;
    TexelCopy copy;
    // The arguments are swapped into image_copy's buffer-then-texture order, with to_texture false
    // for the reversed usage rules.
    if (!image_copy(e, "copy_texture_to_buffer", destination, source, copy_size, false, copy)) return;
    std::lock_guard lock(e.core->mutex);
    e.recording->copy_texture_to_buffer(*source.texture.impl(), *destination.buffer.impl(), copy);
    e.keep(destination.buffer.impl());
    e.keep(source.texture.impl());
    track_mappable(*e.recording, destination.buffer.impl().get());
    e.recording->has_commands = true;
}

void CommandEncoder::resolve_query_set(const QuerySet& query_set, std::uint32_t first_query,
                                       std::uint32_t query_count, const Buffer& destination,
                                       std::uint64_t destination_offset) {
    if (!impl_) return;
    CommandEncoderImpl& e = *impl_;
    const char* call = "resolve_query_set";
    if (!ready(e, call)) return;
    if (!query_set || !destination) return encoder_fail(e, call, "a query set or buffer is missing");
    if (!query_set.impl()->valid || !destination.impl()->valid) return;
    QuerySetImpl& q = *query_set.impl();
    BufferImpl& d = *destination.impl();
    if (!any(d.usage & BufferUsages::QueryResolve))
        return encoder_fail(e, call, "buffer \"{}\" lacks QueryResolve", d.label);
    // The subtraction keeps first_query plus query_count from wrapping; first_query equal to count
    // with a count of 0 is allowed.
    if (first_query > q.count || query_count > q.count - first_query)
        return encoder_fail(e, call, "queries {}+{} are outside \"{}\" of {}", first_query, query_count, q.label,
                            q.count);
    // Each result takes 8 bytes and the offset must be a multiple of 256: 4 queries at offset 256
    // need a buffer of at least 288 bytes.
    if (destination_offset % 256 != 0 || destination_offset > d.size ||
        std::uint64_t(query_count) * 8 > d.size - destination_offset)
        return encoder_fail(e, call, "{} results at offset {} do not fit buffer \"{}\"", query_count,
                            destination_offset, d.label);
    // An empty resolve is validated but not recorded.
    if (query_count == 0) return;
    std::lock_guard lock(e.core->mutex);
    e.recording->resolve_query_set(q, first_query, query_count, d, destination_offset);
    e.keep(query_set.impl());
    e.keep(destination.impl());
    e.recording->has_commands = true;
}

// ---- Render passes ---------------------------------------------------------------

RenderPassEncoder CommandEncoder::begin_render_pass(const RenderPassDescriptor& desc) {
    // The pass object is made first so every return, failed or not, gives a handle; it only
    // becomes valid at the very end.
    auto pass = Recycler<RenderPassImpl>::make();
    if (!impl_) return RenderPassEncoder(pass);
    CommandEncoderImpl& e = *impl_;
    pass->encoder = impl_;
    pass->label = desc.label;
    const char* call = "begin_render_pass";
    if (!ready(e, call)) return RenderPassEncoder(pass);
    DeviceCore& core = *e.core;
    // The device's pass count goes up before any attachment is checked.
    core.render_passes++;
    // Pass-level errors are reported as Validation errors naming the pass; an invalid pass then
    // ignores every later command.
    auto pass_fail = [&](const std::string& message) {
        core.report(ErrorType::Validation, fmt::format("{} \"{}\": {}", call, desc.label, message));
        return RenderPassEncoder(pass);
    };
    if (desc.color_attachments.size() > core.limits.max_color_attachments)
        return pass_fail(fmt::format("{} colour attachments exceed the limit", desc.color_attachments.size()));

    PassBegin& begin = pass->begin;
    // A sample count of 0 means no attachment has been seen; the first one sets the pass size and
    // sample count, and later ones must match it.
    std::uint32_t samples = 0;
    auto check_view = [&](const TextureView& view, const char* what) -> TextureViewImpl* {
        if (!view) {
            fail(core, call, desc.label, "{} attachment has no view", what);
            return nullptr;
        }
        TextureViewImpl* v = view.impl().get();
        if (!v->valid) return nullptr;
        const TextureImpl& t = *v->texture;
        if (t.swapchain && !t.acquired) {
            fail(core, call, desc.label, "surface texture \"{}\" was already presented", t.label);
            return nullptr;
        }
        if (!any(t.desc.usage & TextureUsages::RenderAttachment)) {
            fail(core, call, desc.label, "texture \"{}\" lacks RenderAttachment", t.label);
            return nullptr;
        }
        if (v->range.mip_count != 1 || v->range.layer_count != 1) {
            fail(core, call, desc.label, "view \"{}\" must cover one mip level and one layer", v->label);
            return nullptr;
        }
        // Attachment size is taken at the view's base mip with a floor of 1, the same way as for
        // copies.
        std::uint32_t w = std::max(t.desc.size.width >> v->range.base_mip, 1u);
        std::uint32_t h = std::max(t.desc.size.height >> v->range.base_mip, 1u);
        if (samples == 0) {
            begin.width = w;
            begin.height = h;
            samples = t.desc.sample_count;
        } else if (w != begin.width || h != begin.height || samples != t.desc.sample_count) {
            fail(core, call, desc.label, "attachment \"{}\" differs in size or sample count", v->label);
            return nullptr;
        }
        return v;
    };

    for (const auto& ca : desc.color_attachments) {
        // An empty colour slot keeps its position with an Undefined format, so pipeline formats
        // are compared slot by slot.
        if (!ca) {
            begin.colors.emplace_back();
            pass->color_formats.push_back(TextureFormat::Undefined);
            continue;
        }
        TextureViewImpl* v = check_view(ca->view, "a colour");
        // check_view has already reported why the view was refused, or the view was invalid, so
        // the pass is returned invalid without another message.
        if (!v) return RenderPassEncoder(pass);
        if (is_depth(v->range.format)) return pass_fail(fmt::format("view \"{}\" is not a colour format", v->label));
        PassColor c{v, nullptr, ca->load_op, ca->store_op, ca->clear_value};
        if (ca->resolve_target) {
            TextureViewImpl* r = ca->resolve_target->impl().get();
            // A resolve needs a multisampled source, a single-sampled target and the same format
            // on both.
            if (!r || !r->valid || r->texture->desc.sample_count != 1 || v->texture->desc.sample_count == 1 ||
                r->range.format != v->range.format)
                return pass_fail(
                    fmt::format("resolve target of \"{}\" is not a single-sampled view of the same format", v->label));
            c.resolve_target = r;
            e.keep(ca->resolve_target->impl());
        }
        begin.colors.push_back(c);
        pass->color_formats.push_back(v->range.format);
        e.keep(ca->view.impl());
    }
    if (desc.depth_stencil_attachment) {
        const auto& da = *desc.depth_stencil_attachment;
        TextureViewImpl* v = check_view(da.view, "the depth");
        if (!v) return RenderPassEncoder(pass);
        if (!is_depth(v->range.format)) return pass_fail(fmt::format("view \"{}\" is not a depth format", v->label));
        // The test is written with a negation so a NaN clear value is also refused.
        if (!(da.depth_clear_value >= 0.0f && da.depth_clear_value <= 1.0f))
            return pass_fail(fmt::format("depth clear value {} is outside 0..1", da.depth_clear_value));
        PassDepth d{v, da.depth_load_op, da.depth_store_op, da.depth_clear_value, da.depth_read_only};
        // A read-only depth attachment always loads and stores, whatever ops were asked for.
        if (da.depth_read_only) {
            d.load_op = LoadOp::Load;
            d.store_op = StoreOp::Store;
        }
        begin.depth = d;
        pass->depth_format = v->range.format;
        pass->depth_read_only = da.depth_read_only;
        e.keep(da.view.impl());
    }
    // An attachment supplies the pass size, so a pass without any is refused.
    if (samples == 0) return pass_fail(fmt::format("the pass has no attachment"));
    if (desc.timestamp_writes) {
        const auto& tw = *desc.timestamp_writes;
        if (!tw.query_set) return pass_fail(fmt::format("timestamp writes without a query set"));
        QuerySetImpl& q = *tw.query_set.impl();
        // An invalid query set makes the pass invalid without a report of its own.
        if (!q.valid) return RenderPassEncoder(pass);
        if (q.type != QueryType::Timestamp) return pass_fail(fmt::format("query set \"{}\" is not of timestamps", q.label));
        auto bad = [&](const std::optional<std::uint32_t>& i) { return i && *i >= q.count; };
        if (bad(tw.beginning_of_pass_write_index) || bad(tw.end_of_pass_write_index))
            return pass_fail(fmt::format("timestamp index outside query set \"{}\"", q.label));
        // One query cannot take both timestamps: the second write would hit a
        // query that is already available.
        if (tw.beginning_of_pass_write_index && tw.beginning_of_pass_write_index == tw.end_of_pass_write_index)
            return pass_fail(fmt::format("the beginning and end timestamps share index {} of \"{}\"",
                                         *tw.beginning_of_pass_write_index, q.label));
        begin.timestamps = &q;
        begin.timestamp_begin = tw.beginning_of_pass_write_index;
        begin.timestamp_end = tw.end_of_pass_write_index;
        // Each query index is added to queries_written once, even if several passes write it.
        auto note_written = [&](std::optional<std::uint32_t> i) {
            if (i && !e.recording->written(&q, *i)) e.recording->queries_written.emplace_back(&q, *i);
        };
        note_written(tw.beginning_of_pass_write_index);
        note_written(tw.end_of_pass_write_index);
        e.keep(tw.query_set.impl());
    }

    std::lock_guard lock(core.mutex);
    e.recording->begin_pass(begin);
    // The pass keeps a raw pointer into the encoder's recording; in_pass then blocks encoder
    // commands until the pass ends.
    pass->recording = e.recording.get();
    pass->width = begin.width;
    pass->height = begin.height;
    pass->sample_count = samples;
    pass->valid = true;
    e.in_pass = true;
    e.recording->has_commands = true;
    return RenderPassEncoder(pass);
}

namespace detail {

void RenderPassImpl::finish() {
    // ended is set before the validity test, so an invalid pass is also closed once and later
    // calls do nothing; only a valid pass ends the recording and clears in_pass.
    if (ended || !encoder) return;
    ended = true;
    if (!valid) return;
    std::lock_guard lock(encoder->core->mutex);
    recording->end_pass();
    encoder->in_pass = false;
}

}  // namespace detail

void RenderPassEncoder::end() {
    if (impl_) impl_->finish();
}

namespace {

bool usable(RenderPassImpl& p) { return p.valid && !p.ended; }

template <class... A>
void pass_error(RenderPassImpl& p, const char* call, fmt::format_string<A...> f, A&&... args) {
    fail(*p.encoder->core, call, p.label, f, std::forward<A>(args)...);
}

}  // namespace

// The pipeline is cleared and poisoned first, so if this call fails, later draws skip quietly
// instead of reporting a missing pipeline.
void RenderPassEncoder::set_pipeline(const RenderPipeline& pipeline) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    p.pipeline = nullptr;
    p.pipeline_poisoned = true;
    if (!pipeline || !pipeline.impl()->valid) return;
    RenderPipelineImpl& rp = *pipeline.impl();
    // The formats must match exactly, including Undefined for empty colour slots and the sample
    // count.
    bool formats_match = rp.color_formats == p.color_formats && rp.depth_format == p.depth_format &&
                         rp.sample_count == p.sample_count;
    if (!formats_match) {
        pass_error(p, "set_pipeline", "pipeline \"{}\" does not match the pass's attachments", rp.label);
        return;
    }
    if (p.depth_read_only && rp.writes_depth) {
        pass_error(p, "set_pipeline", "pipeline \"{}\" writes depth in a read-only depth pass", rp.label);
        return;
    }
    p.pipeline = &rp;
    p.pipeline_poisoned = false;
    // keep is called only when the pipeline changes, so binding the same pipeline again does not
    // keep it twice.
    if (p.last_pipeline_ref != &rp) {
        p.encoder->keep(pipeline.impl());
        p.last_pipeline_ref = &rp;
    }
    p.recording->set_pipeline(rp);
    if (p.bound_layout != rp.layout.get()) {
        // A different layout: bind every group again before the next draw.
        for (auto& g : p.groups) g.dirty = g.group != nullptr;
        p.bound_layout = rp.layout.get();
    }
}

void RenderPassEncoder::set_bind_group(std::uint32_t index, const BindGroup& group,
                                       std::span<const std::uint32_t> dynamic_offsets) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    const char* call = "set_bind_group";
    DeviceCore& core = *p.encoder->core;
    if (index >= core.limits.max_bind_groups) {
        pass_error(p, call, "group index {} exceeds the limit {}", index, core.limits.max_bind_groups);
        return;
    }
    auto& slot = p.groups[index];
    // The slot is emptied and poisoned before any check, so a failed set leaves the group unset
    // for draws without a second error.
    slot.group = nullptr;
    slot.dirty = false;
    slot.poisoned = true;
    if (!group || !group.impl()->valid) return;
    BindGroupImpl& g = *group.impl();
    if (dynamic_offsets.size() != g.dynamics.size()) {
        pass_error(p, call, "bind group \"{}\" needs {} dynamic offsets, {} given", g.label, g.dynamics.size(),
                   dynamic_offsets.size());
        return;
    }
    for (std::size_t i = 0; i < dynamic_offsets.size(); ++i) {
        const auto& d = g.dynamics[i];
        std::uint64_t off = dynamic_offsets[i];
        // For example, with an alignment of 256, a 64-byte range at 0 and a 512-byte buffer,
        // offset 448 fits (448 + 64 = 512) while offset 512 does not.
        if (off % core.limits.min_uniform_buffer_offset_alignment != 0 || d.offset + off + d.size > d.buffer_size) {
            pass_error(p, call, "dynamic offset {} of bind group \"{}\" is misaligned or out of range", off, g.label);
            return;
        }
    }
    slot.group = &g;
    slot.poisoned = false;
    slot.offsets.assign(dynamic_offsets.begin(), dynamic_offsets.end());
    // Groups are not recorded here; prepare_draw binds dirty slots at the next draw that passes
    // its checks.
    slot.dirty = true;
    p.encoder->keep(group.impl());
}

void RenderPassEncoder::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset,
                                          std::optional<std::uint64_t> size) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    const char* call = "set_vertex_buffer";
    DeviceCore& core = *p.encoder->core;
    if (slot >= core.limits.max_vertex_buffers) {
        pass_error(p, call, "slot {} exceeds the limit {}", slot, core.limits.max_vertex_buffers);
        return;
    }
    auto& vb = p.vertex[slot];
    vb.buffer = nullptr;
    vb.poisoned = true;
    if (!buffer || !buffer.impl()->valid) return;
    BufferImpl& b = *buffer.impl();
    // Without a size the binding runs to the end of the buffer; an offset past the end gives 0 so
    // the range test reports it.
    std::uint64_t sz = size.value_or(offset <= b.size ? b.size - offset : 0);
    if (!any(b.usage & BufferUsages::Vertex) || offset % 4 != 0 || offset > b.size || sz > b.size - offset) {
        pass_error(p, call, "buffer \"{}\" lacks Vertex or range {}+{} is outside its {} bytes", b.label, offset, sz,
                   b.size);
        return;
    }
    vb.buffer = &b;
    vb.poisoned = false;
    vb.offset = offset;
    vb.size = sz;
    p.encoder->keep(buffer.impl());
    // Unlike bind groups, vertex buffers are recorded at once.
    p.recording->set_vertex_buffer(slot, b, offset, sz);
}

void RenderPassEncoder::set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset,
                                         std::optional<std::uint64_t> size) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    p.index_buffer = nullptr;
    p.index_poisoned = true;
    if (!buffer || !buffer.impl()->valid) return;
    BufferImpl& b = *buffer.impl();
    std::uint64_t sz = size.value_or(offset <= b.size ? b.size - offset : 0);
    // Uint32 indices take 4 bytes and any other format 2, and the offset must be a multiple of
    // that size.
    std::uint64_t unit = format == IndexFormat::Uint32 ? 4 : 2;
    if (!any(b.usage & BufferUsages::Index) || offset % unit != 0 || offset > b.size || sz > b.size - offset) {
        pass_error(p, "set_index_buffer", "buffer \"{}\" lacks Index or range {}+{} is not allowed", b.label, offset,
                   sz);
        return;
    }
    p.index_buffer = &b;
    p.index_poisoned = false;
    p.index_format = format;
    p.index_offset = offset;
    p.index_size = sz;
    p.encoder->keep(buffer.impl());
    p.recording->set_index_buffer(b, format, offset, sz);
}

void RenderPassEncoder::set_viewport(float x, float y, float width, float height, float min_depth,
                                     float max_depth) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    // The negated form also refuses NaN values; on an 800x600 pass, x 100 with width 750 fails
    // because it ends at 850.
    if (!(width >= 0 && height >= 0 && min_depth >= 0 && max_depth <= 1 && min_depth <= max_depth) ||
        x < 0 || y < 0 || x + width > p.width || y + height > p.height) {
        pass_error(p, "set_viewport", "viewport {}x{} at ({}, {}) is outside the {}x{} pass", width, height, x, y,
                   p.width, p.height);
        return;
    }
    p.recording->set_viewport(x, y, width, height, min_depth, max_depth);
}

void RenderPassEncoder::set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                         std::uint32_t height) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    // Sums are widened to 64 bits so a large x plus width cannot wrap below the pass size.
    if (std::uint64_t(x) + width > p.width || std::uint64_t(y) + height > p.height) {
        pass_error(p, "set_scissor_rect", "scissor {}x{} at ({}, {}) is outside the {}x{} pass", width, height, x, y,
                   p.width, p.height);
        return;
    }
    p.recording->set_scissor_rect(x, y, width, height);
}

void RenderPassEncoder::set_blend_constant(const Color& c) {
    if (!impl_ || !usable(*impl_)) return;
    impl_->recording->set_blend_constant(c);
}

namespace {

// Checks the state a draw needs and binds pending groups. False: skip the draw.
bool prepare_draw(RenderPassImpl& p, const char* call, std::uint64_t vertex_end, std::uint64_t instance_end,
                  bool indexed) {
    // With no pipeline, a poisoned state skips the draw quietly because set_pipeline already
    // reported why.
    if (!p.pipeline) {
        if (!p.pipeline_poisoned) pass_error(p, call, "no pipeline is set");
        return false;
    }
    RenderPipelineImpl& rp = *p.pipeline;
    const auto& groups = rp.layout->groups;
    // Only the groups the pipeline's layout declares are checked; extra slots are ignored.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto& slot = p.groups[i];
        if (!slot.group) {
            if (slot.poisoned) return false;
            pass_error(p, call, "pipeline \"{}\" needs bind group {}, which is not set", rp.label, i);
            return false;
        }
        if (!same_layout(*slot.group->layout, *groups[i])) {
            pass_error(p, call, "bind group \"{}\" at {} does not match pipeline \"{}\"", slot.group->label, i,
                       rp.label);
            return false;
        }
    }
    for (std::size_t i = 0; i < rp.vertex_buffers.size(); ++i) {
        const auto& info = rp.vertex_buffers[i];
        if (!info.used) continue;
        const auto& vb = p.vertex[i];
        if (!vb.buffer) {
            if (vb.poisoned) return false;
            pass_error(p, call, "pipeline \"{}\" needs vertex buffer {}, which is not set", rp.label, i);
            return false;
        }
        std::uint64_t end = info.step == VertexStepMode::Instance ? instance_end : vertex_end;
        if (info.step == VertexStepMode::Vertex && indexed) continue;  // robust access covers stray indices
        if (end == 0) continue;
        // The last element needs only last_stride: 10 vertices with stride 16 and last_stride 12
        // need 9 * 16 + 12 = 156 bytes.
        std::uint64_t need = (end - 1) * info.stride + info.last_stride;
        if (need > vb.size) {
            pass_error(p, call, "{} {} need {} bytes of vertex buffer \"{}\" in slot {}, which has {}", end,
                       info.step == VertexStepMode::Instance ? "instances" : "vertices", need, vb.buffer->label, i,
                       vb.size);
            return false;
        }
    }
    // Dirty groups are bound only after every check has passed, so a refused draw leaves them
    // dirty for the next one.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        auto& slot = p.groups[i];
        if (!slot.dirty) continue;
        p.recording->bind_group(static_cast<std::uint32_t>(i), *slot.group, slot.offsets, *rp.layout);
        slot.dirty = false;
    }
    return true;
}

}  // namespace

void RenderPassEncoder::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                             std::uint32_t first_instance) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    // Ends are summed in 64 bits so first_vertex plus vertex_count cannot wrap.
    if (!prepare_draw(p, "draw", std::uint64_t(first_vertex) + vertex_count,
                      std::uint64_t(first_instance) + instance_count, false))
        return;
    // Draws with zero vertices or instances are validated but not recorded.
    if (vertex_count == 0 || instance_count == 0) return;
    p.recording->draw(vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPassEncoder::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count,
                                     std::uint32_t first_index, std::int32_t base_vertex,
                                     std::uint32_t first_instance) {
    if (!impl_ || !usable(*impl_)) return;
    RenderPassImpl& p = *impl_;
    const char* call = "draw_indexed";
    if (!p.index_buffer) {
        if (!p.index_poisoned) pass_error(p, call, "no index buffer is set");
        return;
    }
    std::uint64_t unit = p.index_format == IndexFormat::Uint32 ? 4 : 2;
    // With Uint16 indices, first_index 10 and 20 indices need 60 bytes of the bound range.
    if ((std::uint64_t(first_index) + index_count) * unit > p.index_size) {
        pass_error(p, call, "indices {}+{} overrun index buffer \"{}\" of {} indices", first_index, index_count,
                   p.index_buffer->label, p.index_size / unit);
        return;
    }
    // Vertex ends are passed as 0 because indexed draws skip the per-vertex buffer size checks.
    if (!prepare_draw(p, call, 0, std::uint64_t(first_instance) + instance_count, true)) return;
    if (index_count == 0 || instance_count == 0) return;
    p.recording->draw_indexed(index_count, instance_count, first_index, base_vertex, first_instance);
}

}  // namespace engine_rhi
