#include "impl.hpp"

namespace engine_rhi {

bool Limits::fits_within(const Limits& a, std::string* failing) const {
    auto fail = [&](const char* name) {
        if (failing) *failing = name;
        return false;
    };
#define QV_MAX(field) \
    if (field > a.field) return fail(#field);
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

std::uint32_t texel_size(TextureFormat f) {
    switch (f) {
        case TextureFormat::R8Unorm: return 1;
        case TextureFormat::Rgba16Float: return 8;
        case TextureFormat::Undefined: return 0;
        default: return 4;
    }
}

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

int adapter_rank(DeviceType type, PowerPreference preference) {
    switch (preference) {
        case PowerPreference::LowPower:
            switch (type) {
                case DeviceType::IntegratedGpu: return 5;
                case DeviceType::DiscreteGpu: return 4;
                case DeviceType::VirtualGpu: return 3;
                case DeviceType::Cpu: return 2;
                case DeviceType::Other: return 1;
            }
            break;
        case PowerPreference::HighPerformance:
        case PowerPreference::None:
            switch (type) {
                case DeviceType::DiscreteGpu: return 5;
                case DeviceType::IntegratedGpu: return 4;
                case DeviceType::VirtualGpu: return 3;
                case DeviceType::Cpu: return 2;
                case DeviceType::Other: return 1;
            }
            break;
    }
    return 0;
}

}  // namespace engine_rhi

namespace engine_rhi::detail {

VkFormat to_vk(TextureFormat f) {
    switch (f) {
        case TextureFormat::Undefined: return VK_FORMAT_UNDEFINED;
        case TextureFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
        case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
        case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
        case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
        case TextureFormat::Rgba16Float: return VK_FORMAT_R16G16B16A16_SFLOAT;
        case TextureFormat::Rgb10a2Unorm: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        case TextureFormat::Depth32Float: return VK_FORMAT_D32_SFLOAT;
    }
    return VK_FORMAT_UNDEFINED;
}

TextureFormat from_vk(VkFormat f) {
    switch (f) {
        case VK_FORMAT_R8_UNORM: return TextureFormat::R8Unorm;
        case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::Rgba8Unorm;
        case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::Rgba8UnormSrgb;
        case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::Bgra8Unorm;
        case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::Bgra8UnormSrgb;
        case VK_FORMAT_R16G16B16A16_SFLOAT: return TextureFormat::Rgba16Float;
        case VK_FORMAT_A2B10G10R10_UNORM_PACK32: return TextureFormat::Rgb10a2Unorm;
        case VK_FORMAT_D32_SFLOAT: return TextureFormat::Depth32Float;
        default: return TextureFormat::Undefined;
    }
}

VkFormat to_vk(VertexFormat f) {
    switch (f) {
        case VertexFormat::Uint8x2: return VK_FORMAT_R8G8_UINT;
        case VertexFormat::Uint8x4: return VK_FORMAT_R8G8B8A8_UINT;
        case VertexFormat::Sint8x2: return VK_FORMAT_R8G8_SINT;
        case VertexFormat::Sint8x4: return VK_FORMAT_R8G8B8A8_SINT;
        case VertexFormat::Unorm8x2: return VK_FORMAT_R8G8_UNORM;
        case VertexFormat::Unorm8x4: return VK_FORMAT_R8G8B8A8_UNORM;
        case VertexFormat::Snorm8x2: return VK_FORMAT_R8G8_SNORM;
        case VertexFormat::Snorm8x4: return VK_FORMAT_R8G8B8A8_SNORM;
        case VertexFormat::Uint16x2: return VK_FORMAT_R16G16_UINT;
        case VertexFormat::Uint16x4: return VK_FORMAT_R16G16B16A16_UINT;
        case VertexFormat::Sint16x2: return VK_FORMAT_R16G16_SINT;
        case VertexFormat::Sint16x4: return VK_FORMAT_R16G16B16A16_SINT;
        case VertexFormat::Unorm16x2: return VK_FORMAT_R16G16_UNORM;
        case VertexFormat::Unorm16x4: return VK_FORMAT_R16G16B16A16_UNORM;
        case VertexFormat::Snorm16x2: return VK_FORMAT_R16G16_SNORM;
        case VertexFormat::Snorm16x4: return VK_FORMAT_R16G16B16A16_SNORM;
        case VertexFormat::Float16x2: return VK_FORMAT_R16G16_SFLOAT;
        case VertexFormat::Float16x4: return VK_FORMAT_R16G16B16A16_SFLOAT;
        case VertexFormat::Float32: return VK_FORMAT_R32_SFLOAT;
        case VertexFormat::Float32x2: return VK_FORMAT_R32G32_SFLOAT;
        case VertexFormat::Float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
        case VertexFormat::Float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
        case VertexFormat::Uint32: return VK_FORMAT_R32_UINT;
        case VertexFormat::Uint32x2: return VK_FORMAT_R32G32_UINT;
        case VertexFormat::Uint32x3: return VK_FORMAT_R32G32B32_UINT;
        case VertexFormat::Uint32x4: return VK_FORMAT_R32G32B32A32_UINT;
        case VertexFormat::Sint32: return VK_FORMAT_R32_SINT;
        case VertexFormat::Sint32x2: return VK_FORMAT_R32G32_SINT;
        case VertexFormat::Sint32x3: return VK_FORMAT_R32G32B32_SINT;
        case VertexFormat::Sint32x4: return VK_FORMAT_R32G32B32A32_SINT;
    }
    return VK_FORMAT_UNDEFINED;
}

VkCompareOp to_vk(CompareFunction f) {
    switch (f) {
        case CompareFunction::Never: return VK_COMPARE_OP_NEVER;
        case CompareFunction::Less: return VK_COMPARE_OP_LESS;
        case CompareFunction::Equal: return VK_COMPARE_OP_EQUAL;
        case CompareFunction::LessEqual: return VK_COMPARE_OP_LESS_OR_EQUAL;
        case CompareFunction::Greater: return VK_COMPARE_OP_GREATER;
        case CompareFunction::NotEqual: return VK_COMPARE_OP_NOT_EQUAL;
        case CompareFunction::GreaterEqual: return VK_COMPARE_OP_GREATER_OR_EQUAL;
        case CompareFunction::Always: return VK_COMPARE_OP_ALWAYS;
    }
    return VK_COMPARE_OP_ALWAYS;
}

VkImageAspectFlags aspect_of(TextureFormat f) {
    return is_depth(f) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

void full_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
}

}  // namespace engine_rhi::detail
