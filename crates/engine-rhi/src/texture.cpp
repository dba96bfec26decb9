/*
 * Creates and inspects textures, texture views, samplers and query sets, and uploads data to
 * textures through the queue. Each create call first checks the descriptor against the device's
 * limits and features. A failed check is reported to the device, and the call still returns a
 * non-null handle to an object that was not built by the device core. Only a request that passes
 * is built by the device core, under the device mutex. Views and queue writes work from the
 * texture's stored descriptor, so the shape checks here decide what ranges the backend ever sees.
 */
#include <algorithm>

#include <spdlog/spdlog.h>

#include "object_helpers.hpp"
#include "objects.hpp"

namespace engine_rhi {

using namespace detail;

QV_OBJECT_BASICS(Texture)
QV_OBJECT_BASICS(TextureView)
QV_OBJECT_BASICS(Sampler)
QV_OBJECT_BASICS(QuerySet)

// ---- Textures -----------------------------------------------------------------

namespace {

// Symmetric: each of the two 8-bit RGBA/BGRA formats pairs only with its own sRGB counterpart, in
// either order.
bool srgb_pair(TextureFormat a, TextureFormat b) {
    return (a == TextureFormat::Rgba8Unorm && b == TextureFormat::Rgba8UnormSrgb) ||
           (a == TextureFormat::Rgba8UnormSrgb && b == TextureFormat::Rgba8Unorm) ||
           (a == TextureFormat::Bgra8Unorm && b == TextureFormat::Bgra8UnormSrgb) ||
           (a == TextureFormat::Bgra8UnormSrgb && b == TextureFormat::Bgra8Unorm);
}

// Checks a texture descriptor; false (reported) when it breaks a rule.
bool check_texture(DeviceCore& core, const TextureDescriptor& desc, bool& format_pairs) {
    const char* call = "create_texture";
    const Limits& lim = core.limits;
    const Extent3d& s = desc.size;
    // The checks run in order and stop at the first broken rule, so each rejected descriptor
    // produces exactly one report.
    if (desc.dimension != TextureDimension::D2) {
        fail(core, call, desc.label, "only two-dimensional textures are supported");
        return false;
    }
    if (desc.format == TextureFormat::Undefined) {
        fail(core, call, desc.label, "the format is undefined");
        return false;
    }
    if (s.width == 0 || s.height == 0 || s.width > lim.max_texture_dimension_2d ||
        s.height > lim.max_texture_dimension_2d) {
        fail(core, call, desc.label, "size {}x{} is outside 1..{} per side", s.width, s.height,
             lim.max_texture_dimension_2d);
        return false;
    }
    if (s.depth_or_array_layers == 0 || s.depth_or_array_layers > lim.max_texture_array_layers) {
        fail(core, call, desc.label, "{} array layers is outside 1..{}", s.depth_or_array_layers,
             lim.max_texture_array_layers);
        return false;
    }
    std::uint32_t max_mips = 1;
    // Counts halvings of the longer side down to 1, plus one. Example: a 300x40 texture goes 300,
    // 150, 75, 37, 18, 9, 4, 2, giving 9 levels, the same as a 256-wide one.
    for (std::uint32_t side = std::max(s.width, s.height); side > 1; side /= 2) ++max_mips;
    if (desc.mip_level_count == 0 || desc.mip_level_count > max_mips) {
        fail(core, call, desc.label, "{} mip levels is outside 1..{}", desc.mip_level_count, max_mips);
        return false;
    }
    if (desc.sample_count != 1 && desc.sample_count != 4) {
        fail(core, call, desc.label, "sample count {} is neither 1 nor 4", desc.sample_count);
        return false;
    }
    // Multisampled textures must also be render attachments and have exactly one mip level and one
    // layer.
    if (desc.sample_count == 4 && (desc.mip_level_count != 1 || s.depth_or_array_layers != 1 ||
                                   !any(desc.usage & TextureUsages::RenderAttachment))) {
        fail(core, call, desc.label, "a multisampled texture needs one mip, one layer and RenderAttachment");
        return false;
    }
    if (desc.usage == TextureUsages::None) {
        fail(core, call, desc.label, "usage is empty");
        return false;
    }
    // Set true only if some view format differs from the texture's own format; equal entries are
    // skipped and any other format fails.
    format_pairs = false;
    for (auto vf : desc.view_formats) {
        if (vf == desc.format) continue;
        if (!srgb_pair(vf, desc.format)) {
            fail(core, call, desc.label, "view format {} is not the sRGB pair of {}", to_string(vf),
                 to_string(desc.format));
            return false;
        }
        format_pairs = true;
    }
    return true;
}

}  // namespace

Texture Device::create_texture(const TextureDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    bool format_pairs = false;
    // On failure the handle still wraps an object holding the label and descriptor, so size and
    // format queries answer, but core.create_texture is never called for it.
    if (!check_texture(core, desc, format_pairs)) {
        auto t = std::make_shared<TextureImpl>();
        t->core = core.shared_from_this();
        t->label = desc.label;
        t->desc = desc;
        return Texture(t);
    }
    std::lock_guard lock(core.mutex);
    return Texture(core.create_texture(desc, format_pairs));
}

// On a null handle these accessors return zero or Undefined/None values instead of failing.
Extent3d Texture::size() const { return impl_ ? impl_->desc.size : Extent3d{0, 0, 0}; }
std::uint32_t Texture::mip_level_count() const { return impl_ ? impl_->desc.mip_level_count : 0; }
std::uint32_t Texture::sample_count() const { return impl_ ? impl_->desc.sample_count : 0; }
TextureFormat Texture::format() const { return impl_ ? impl_->desc.format : TextureFormat::Undefined; }
TextureUsages Texture::usage() const { return impl_ ? impl_->desc.usage : TextureUsages::None; }

TextureView Texture::create_view(const TextureViewDescriptor& desc) const {
    if (!impl_) return {};
    TextureImpl& t = *impl_;
    // A view without its own label inherits the texture's label, including in its error reports.
    std::string label = desc.label.empty() ? t.label : desc.label;
    auto invalid = [&] {
        auto v = std::make_shared<TextureViewImpl>();
        v->texture = impl_;
        v->label = label;
        return TextureView(v);
    };
    // A view of a texture the device did not create is itself left without a device object, and
    // nothing more is reported for it.
    if (!t.valid) return invalid();
    DeviceCore& core = *t.core;
    const char* call = "create_view";

    TextureFormat format = desc.format.value_or(t.desc.format);
    std::uint32_t layers = t.desc.size.depth_or_array_layers;
    // Without an explicit dimension, a texture with more than one layer defaults to a 2-D array
    // view.
    TextureViewDimension dim =
        desc.dimension.value_or(layers > 1 ? TextureViewDimension::D2Array : TextureViewDimension::D2);
    std::uint32_t mips = t.desc.mip_level_count;
    if (desc.base_mip_level >= mips) {
        fail(core, call, label, "base mip level {} is not below {}", desc.base_mip_level, mips);
        return invalid();
    }
    // The mip count defaults to every level from the base up. The base was just checked to be
    // below mips, so the subtraction cannot wrap.
    std::uint32_t mip_count = desc.mip_level_count.value_or(mips - desc.base_mip_level);
    if (desc.base_array_layer >= layers) {
        fail(core, call, label, "base array layer {} is not below {}", desc.base_array_layer, layers);
        return invalid();
    }
    // A 2-D view defaults to one layer; an array view defaults to all layers from the base.
    // Example: 6 layers, base 2, D2Array gives 4.
    std::uint32_t layer_count = desc.array_layer_count.value_or(
        dim == TextureViewDimension::D2 ? 1 : layers - desc.base_array_layer);
    if (mip_count == 0 || mip_count > mips - desc.base_mip_level || layer_count == 0 ||
        layer_count > layers - desc.base_array_layer) {
        fail(core, call, label, "mips {}+{} or layers {}+{} are outside the texture", desc.base_mip_level,
             mip_count, desc.base_array_layer, layer_count);
        return invalid();
    }
    if (dim != TextureViewDimension::D2 && dim != TextureViewDimension::D2Array) {
        fail(core, call, label, "only 2-D and 2-D array views are supported");
        return invalid();
    }
    if (dim == TextureViewDimension::D2 && layer_count != 1) {
        fail(core, call, label, "a 2-D view covers one layer, not {}", layer_count);
        return invalid();
    }
    // A format other than the texture's own is allowed only if it was listed in the texture's view
    // formats at creation.
    if (format != t.desc.format &&
        std::find(t.desc.view_formats.begin(), t.desc.view_formats.end(), format) == t.desc.view_formats.end()) {
        fail(core, call, label, "format {} is not among the texture's view formats", to_string(format));
        return invalid();
    }
    // StencilOnly is refused for every format, and DepthOnly only for formats that are not depth
    // formats.
    if (desc.aspect == TextureAspect::StencilOnly || (desc.aspect == TextureAspect::DepthOnly && !is_depth(format))) {
        fail(core, call, label, "aspect does not exist in format {}", to_string(format));
        return invalid();
    }

    // Default means every optional field was left unset, including the label, so the view matches
    // the texture exactly.
    bool is_default = !desc.format && !desc.dimension && desc.aspect == TextureAspect::All &&
                      desc.base_mip_level == 0 && !desc.mip_level_count && desc.base_array_layer == 0 &&
                      !desc.array_layer_count && desc.label.empty();
    // While an earlier default view of this swapchain image is still alive it is shared; once it
    // expires a new one is made below.
    if (t.swapchain && is_default) {
        // The frame's view of a surface image is made once per image.
        if (auto cached = t.default_view.lock()) return TextureView(cached);
    }
    ViewRange range{format, dim, desc.aspect, desc.base_mip_level, mip_count, desc.base_array_layer, layer_count};
    std::lock_guard lock(core.mutex);
    return TextureView(core.create_view(impl_, range, label));
}

Texture TextureView::texture() const { return impl_ ? Texture(impl_->texture) : Texture(); }

// ---- Samplers -----------------------------------------------------------------

bool Sampler::is_comparison() const { return impl_ && impl_->comparison; }
bool Sampler::is_filtering() const { return impl_ && impl_->filtering; }

Sampler Device::create_sampler(const SamplerDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_sampler";
    auto invalid = [&] {
        auto s = std::make_shared<SamplerImpl>();
        s->core = core.shared_from_this();
        s->label = desc.label;
        return Sampler(s);
    };
    // Written as negated comparisons so a NaN in either clamp also fails, since every comparison
    // with NaN is false.
    if (!(desc.lod_min_clamp >= 0.0f) || !(desc.lod_max_clamp >= desc.lod_min_clamp)) {
        fail(core, call, desc.label, "LOD clamp {}..{} is not a range from 0 up", desc.lod_min_clamp,
             desc.lod_max_clamp);
        return invalid();
    }
    if (desc.anisotropy_clamp < 1) {
        fail(core, call, desc.label, "anisotropy clamp 0 is below 1");
        return invalid();
    }
    // Any anisotropy above 1 requires all three filters to be Linear.
    if (desc.anisotropy_clamp > 1 && (desc.mag_filter != FilterMode::Linear || desc.min_filter != FilterMode::Linear ||
                                      desc.mipmap_filter != FilterMode::Linear)) {
        fail(core, call, desc.label, "anisotropic filtering needs linear filters");
        return invalid();
    }
    std::lock_guard lock(core.mutex);
    auto s = core.create_sampler(desc);
    s->desc = desc;
    s->comparison = desc.compare.has_value();
    // A sampler counts as filtering if any one of its three filters is Linear.
    s->filtering = desc.mag_filter == FilterMode::Linear || desc.min_filter == FilterMode::Linear ||
                   desc.mipmap_filter == FilterMode::Linear;
    return Sampler(s);
}

// ---- Query sets -----------------------------------------------------------------

QueryType QuerySet::type() const { return impl_ ? impl_->type : QueryType::Timestamp; }
std::uint32_t QuerySet::count() const { return impl_ ? impl_->count : 0; }

QuerySet Device::create_query_set(const QuerySetDescriptor& desc) const {
    auto* core_p = core_of(owner_);
    if (!core_p) return {};
    DeviceCore& core = *core_p;
    const char* call = "create_query_set";
    auto invalid = [&] {
        auto q = std::make_shared<QuerySetImpl>();
        q->core = core.shared_from_this();
        q->label = desc.label;
        q->type = desc.type;
        q->count = desc.count;
        return QuerySet(q);
    };
    // The count must be between 1 and 4096; the invalid object still records the requested type
    // and count.
    if (desc.count == 0 || desc.count > 4096) {
        fail(core, call, desc.label, "count {} is outside 1..4096", desc.count);
        return invalid();
    }
    if (desc.type == QueryType::Timestamp && !any(core.features & Features::TimestampQuery)) {
        fail(core, call, desc.label, "the device was created without TimestampQuery");
        return invalid();
    }
    std::lock_guard lock(core.mutex);
    auto q = core.create_query_set(desc);
    q->label = desc.label;
    q->type = desc.type;
    q->count = desc.count;
    return QuerySet(q);
}

// ---- Queue writes -----------------------------------------------------------------

void Queue::write_texture(const ImageCopyTexture& dst, std::span<const std::byte> data,
                          const TextureDataLayout& layout, Extent3d size) const {
    auto* core_p = core_of(owner_);
    // Writes to a missing or invalid texture are dropped without a report.
    if (!core_p || !dst.texture || !dst.texture.impl()->valid) return;
    DeviceCore& core = *core_p;
    TextureImpl& t = *dst.texture.impl();
    std::lock_guard lock(core.mutex);
    const char* call = "write_texture";
    if (!any(t.desc.usage & TextureUsages::CopyDst)) {
        fail(core, call, t.label, "the texture lacks the usage CopyDst");
        return;
    }
    if (is_depth(t.desc.format)) {
        fail(core, call, t.label, "depth textures cannot be written from the queue");
        return;
    }
    if (dst.mip_level >= t.desc.mip_level_count) {
        fail(core, call, t.label, "mip level {} does not exist", dst.mip_level);
        return;
    }
    // Mip sizes halve per level but never drop below 1. Example: width 100 is 12 at mip 3 and 1 at
    // mip 7, where the shift gives 0.
    std::uint32_t mw = std::max(t.desc.size.width >> dst.mip_level, 1u);
    std::uint32_t mh = std::max(t.desc.size.height >> dst.mip_level, 1u);
    // Sums are taken in 64 bits so a large origin plus size cannot wrap past the bound.
    if (dst.origin.x + std::uint64_t(size.width) > mw || dst.origin.y + std::uint64_t(size.height) > mh ||
        dst.origin.z + std::uint64_t(size.depth_or_array_layers) > t.desc.size.depth_or_array_layers) {
        fail(core, call, t.label, "region {}x{}x{} at ({}, {}, {}) is outside the {}x{}x{} texture", size.width,
             size.height, size.depth_or_array_layers, dst.origin.x, dst.origin.y, dst.origin.z, mw, mh,
             t.desc.size.depth_or_array_layers);
        return;
    }
    std::uint64_t texel = texel_size(t.desc.format);
    std::uint64_t row = texel * size.width;
    // Defaults apply only where one row, or one image, is written, which the check below enforces
    // for bytes_per_row.
    std::uint64_t bpr = layout.bytes_per_row.value_or(static_cast<std::uint32_t>(row));
    std::uint64_t rpi = layout.rows_per_image.value_or(size.height);
    if ((size.height > 1 || size.depth_or_array_layers > 1) && !layout.bytes_per_row) {
        fail(core, call, t.label, "bytes_per_row is needed for more than one row");
        return;
    }
    if (bpr < row || (size.depth_or_array_layers > 1 && rpi < size.height)) {
        fail(core, call, t.label, "bytes_per_row {} or rows_per_image {} is too small", bpr, rpi);
        return;
    }
    std::uint64_t needed = 0;
    if (size.width && size.height && size.depth_or_array_layers) {
        // The last row needs only its own bytes, not a full bytes_per_row. Example: 4 texels of 4
        // bytes (row 16), bpr 256, height 2, one layer, offset 0 gives 256 + 16 = 272 bytes.
        needed = layout.offset + bpr * rpi * (size.depth_or_array_layers - 1) + bpr * (size.height - 1) + row;
    }
    if (data.size() < needed) {
        fail(core, call, t.label, "{} bytes of data, {} needed for {}x{}x{}", data.size(), needed, size.width,
             size.height, size.depth_or_array_layers);
        return;
    }
    // A region with a zero side passes validation but copies nothing, so the backend is never
    // called for it.
    if (needed == 0 || core.torn_down) return;
    core.write_texture(t, data, TexelCopy{layout.offset, bpr, rpi, dst.mip_level, dst.origin, size});
}

}  // namespace engine_rhi
