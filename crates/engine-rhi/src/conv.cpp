/*
 * Value helpers for the RHI types, with no shared state: a field-by-field check of one Limits
 * against another, byte sizes of texture and vertex formats, names of enum values for logs, a cap
 * of a few limits at fixed constants, and a score for an adapter from its device type and the
 * power preference.
 */
#include <algorithm>

#include "objects.hpp"

namespace engine_rhi {

// Passes when each count or size here is at most a's and each alignment minimum here is at least
// a's, since a smaller alignment minimum asks more. Checks run in the listed order and stop at the
// first failure, whose field name goes to failing when it is non-null. For example,
// max_bind_groups 8 against a's 4 returns false with failing set to "max_bind_groups".
bool Limits::fits_within(const Limits& a, std::string* failing) const {
    auto fail = [&](const char* name) {
        if (failing) *failing = name;
        return false;
    };
// #field turns the member name into the string that is reported.
#define QV_MAX(field) \
    if (field > a.field) return fail(#field);
// The comparison is reversed from QV_MAX because a lower alignment minimum is the stricter
// request.
#define QV_ALIGN(field) \
    if (field < a.field) return fail(#field);
    QV_MAX(max_texture_dimension_1d)
    QV_MAX(max_texture_dimension_2d)
    QV_MAX(max_texture_dimension_3d)
    QV_MAX(max_texture_array_layers)
    QV_MAX(max_bind_groups)
    QV_MAX(max_bindings_per_bind_group)
    QV_MAX(max_dynamic_uniform_buffers_per_pipeline_layout)
    QV_MAX(max_dynamic_storage_buffers_per_pipeline_layout)
    QV_MAX(max_sampled_textures_per_shader_stage)
    QV_MAX(max_samplers_per_shader_stage)
    QV_MAX(max_storage_buffers_per_shader_stage)
    QV_MAX(max_storage_textures_per_shader_stage)
    QV_MAX(max_uniform_buffers_per_shader_stage)
    QV_MAX(max_uniform_buffer_binding_size)
    QV_MAX(max_storage_buffer_binding_size)
    QV_ALIGN(min_uniform_buffer_offset_alignment)
    QV_ALIGN(min_storage_buffer_offset_alignment)
    QV_MAX(max_vertex_buffers)
    QV_MAX(max_buffer_size)
    QV_MAX(max_vertex_attributes)
    QV_MAX(max_vertex_buffer_array_stride)
    QV_MAX(max_inter_stage_shader_components)
    QV_MAX(max_color_attachments)
    QV_MAX(max_color_attachment_bytes_per_sample)
#undef QV_MAX
#undef QV_ALIGN
    return true;
}

bool is_srgb(TextureFormat f) {
    return f == TextureFormat::Rgba8UnormSrgb || f == TextureFormat::Bgra8UnormSrgb;
}

bool is_depth(TextureFormat f) { return f == TextureFormat::Depth32Float; }

// Bytes per texel. The default of 4 covers every other format, including Depth32Float and
// Rgb10a2Unorm (10+10+10+2 bits). Undefined has no size and gives 0.
std::uint32_t texel_size(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm: return 1;
        case TextureFormat::Rgba16Float: return 8;
        case TextureFormat::Undefined: return 0;
        default: return 4;
    }
}

// The switch lists every enumerator with no default. A value that matches no case, such as an
// integer cast to the enum, falls through to "?".
std::string_view to_string(TextureFormat f) {
    switch (f) {
        case TextureFormat::Undefined: return "Undefined";
        case TextureFormat::R8Unorm: return "R8Unorm";
        case TextureFormat::Rgba8Unorm: return "Rgba8Unorm";
        case TextureFormat::Rgba8UnormSrgb: return "Rgba8UnormSrgb";
        case TextureFormat::Bgra8Unorm: return "Bgra8Unorm";
        case TextureFormat::Bgra8UnormSrgb: return "Bgra8UnormSrgb";
        case TextureFormat::Rgba16Float: return "Rgba16Float";
        case TextureFormat::Rgb10a2Unorm: return "Rgb10a2Unorm";
        case TextureFormat::Depth32Float: return "Depth32Float";
    }
    return "?";
}

// The size is component count times component bytes: Float16x4 is 4×2 = 8 and Float32x3 is 3×4 =
// 12. A value that matches no case gives 0.
std::uint32_t vertex_format_size(VertexFormat f) {
    switch (f) {
        case VertexFormat::Uint8x2: case VertexFormat::Sint8x2: case VertexFormat::Unorm8x2:
        case VertexFormat::Snorm8x2: return 2;
        case VertexFormat::Uint8x4: case VertexFormat::Sint8x4: case VertexFormat::Unorm8x4:
        case VertexFormat::Snorm8x4: case VertexFormat::Uint16x2: case VertexFormat::Sint16x2:
        case VertexFormat::Unorm16x2: case VertexFormat::Snorm16x2: case VertexFormat::Float16x2:
        case VertexFormat::Float32: case VertexFormat::Uint32: case VertexFormat::Sint32: return 4;
        case VertexFormat::Uint16x4: case VertexFormat::Sint16x4: case VertexFormat::Unorm16x4:
        case VertexFormat::Snorm16x4: case VertexFormat::Float16x4: case VertexFormat::Float32x2:
        case VertexFormat::Uint32x2: case VertexFormat::Sint32x2: return 8;
        case VertexFormat::Float32x3: case VertexFormat::Uint32x3: case VertexFormat::Sint32x3: return 12;
        case VertexFormat::Float32x4: case VertexFormat::Uint32x4: case VertexFormat::Sint32x4: return 16;
    }
    return 0;
}

// Like the texture format names, "?" is returned only for a value outside the listed enumerators.
std::string_view to_string(PresentMode m) {
    switch (m) {
        case PresentMode::AutoVsync: return "AutoVsync";
        case PresentMode::AutoNoVsync: return "AutoNoVsync";
        case PresentMode::Fifo: return "Fifo";
        case PresentMode::FifoRelaxed: return "FifoRelaxed";
        case PresentMode::Immediate: return "Immediate";
        case PresentMode::Mailbox: return "Mailbox";
    }
    return "?";
}

std::string_view to_string(CompositeAlphaMode m) {
    switch (m) {
        case CompositeAlphaMode::Auto: return "Auto";
        case CompositeAlphaMode::Opaque: return "Opaque";
        case CompositeAlphaMode::PreMultiplied: return "PreMultiplied";
        case CompositeAlphaMode::PostMultiplied: return "PostMultiplied";
        case CompositeAlphaMode::Inherit: return "Inherit";
    }
    return "?";
}

std::string_view to_string(SurfaceError e) {
    switch (e) {
        case SurfaceError::Timeout: return "Timeout";
        case SurfaceError::Outdated: return "Outdated";
        case SurfaceError::Lost: return "Lost";
        case SurfaceError::OutOfMemory: return "OutOfMemory";
        case SurfaceError::DeviceLost: return "DeviceLost";
        case SurfaceError::Other: return "Other";
    }
    return "?";
}

namespace detail {

// Only lowers a value. A reported limit already at or below its constant is unchanged, and a
// larger one is replaced by the constant.
void clamp_to_hard_limits(Limits& limits) {
    limits.max_bind_groups = std::min(limits.max_bind_groups, kMaxBindGroups);
    limits.max_vertex_buffers = std::min(limits.max_vertex_buffers, kMaxVertexBuffers);
    limits.max_color_attachments = std::min(limits.max_color_attachments, kMaxColorAttachments);
}

}  // namespace detail

int adapter_rank(DeviceType type, PowerPreference preference) {
    // By what the adapter is: a GPU of either kind, then other hardware
    // (virtual, or a GL ES driver that does not say which kind it drives),
    // then a software rasteriser.
    bool low_power = preference == PowerPreference::LowPower;
    // The preference only swaps the top two. LowPower gives integrated 4 and discrete 3, and any
    // other preference gives discrete 4 and integrated 3. A type that matches no case gets 0,
    // below Cpu's 1.
    switch (type) {
        case DeviceType::DiscreteGpu: return low_power ? 3 : 4;
        case DeviceType::IntegratedGpu: return low_power ? 4 : 3;
        case DeviceType::VirtualGpu:
        case DeviceType::Other: return 2;
        case DeviceType::Cpu: return 1;
    }
    return 0;
}

}  // namespace engine_rhi
