/*
 * Translates the layer's texture, vertex and compare enums into Vulkan values, and translates
 * supported VkFormats back. It also holds two helpers: one picks an image aspect and one records a
 * barrier over every stage and memory access. Every switch has a fallback value, so out-of-range
 * input still returns a defined Vulkan value.
 */
#include "vulkan/vk.hpp"

namespace engine_rhi::vk {

// A value with no case falls out of the switch and maps to VK_FORMAT_UNDEFINED.
VkFormat to_vk(TextureFormat f) {
    switch (f) {
        case TextureFormat::Undefined: return VK_FORMAT_UNDEFINED;
        case TextureFormat::R8Unorm: return VK_FORMAT_R8_UNORM;
        case TextureFormat::Rgba8Unorm: return VK_FORMAT_R8G8B8A8_UNORM;
        case TextureFormat::Rgba8UnormSrgb: return VK_FORMAT_R8G8B8A8_SRGB;
        case TextureFormat::Bgra8Unorm: return VK_FORMAT_B8G8R8A8_UNORM;
        case TextureFormat::Bgra8UnormSrgb: return VK_FORMAT_B8G8R8A8_SRGB;
        case TextureFormat::Rgba16Float: return VK_FORMAT_R16G16B16A16_SFLOAT;
        // In this packed format red sits in the lowest 10 bits and alpha in the top 2.
        case TextureFormat::Rgb10a2Unorm: return VK_FORMAT_A2B10G10R10_UNORM_PACK32;
        case TextureFormat::Depth32Float: return VK_FORMAT_D32_SFLOAT;
    }
    return VK_FORMAT_UNDEFINED;
}

// Reverse of the texture mapping. For each listed format, to_vk(from_vk(x)) gives back x; every
// other VkFormat maps to Undefined.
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

// Normalized, integer and float variants of one size map to different VkFormats; Unorm8x4 gives
// the same VkFormat as the Rgba8Unorm texture format. An out-of-range value yields
// VK_FORMAT_UNDEFINED.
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

// An out-of-range value falls back to ALWAYS, so the test passes instead of producing an undefined
// compare op.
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

// Depth formats get only the depth aspect and every other format gets color; no stencil aspect is
// ever chosen here.
VkImageAspectFlags aspect_of(TextureFormat f) {
    return is_depth(f) ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
}

// Makes all writes from earlier commands visible to all reads and writes after it, across every
// pipeline stage. This gives correct ordering at the cost of serializing the work.
void full_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier b{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // Only a global memory barrier is recorded, with no buffer or image barriers, so no image
    // layout changes here.
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &b, 0,
                         nullptr, 0, nullptr);
}

}  // namespace engine_rhi::vk
