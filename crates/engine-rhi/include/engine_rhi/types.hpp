/*
 * Holds the vocabulary shared by the GPU layer. It has flag enums for back ends, features and
 * shader stages; plain value structs for adapter info, sizes, origins and colours; and the texture
 * and vertex format enums with their size helpers. It also holds the WebGPU limits, which every
 * device starts with and which creation calls check their descriptors against. The as_bytes and
 * bytes_of helpers turn trivially copyable data into byte spans for uploads.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine_rhi/flags.hpp"

namespace engine_rhi {

// ---- Back ends, adapters --------------------------------------------------

enum class Backends : std::uint32_t {
    None = 0,
    Vulkan = 1u << 0,
    Gl = 1u << 1,  // OpenGL ES 3.1+ over EGL
    All = Vulkan | Gl,
};
ENGINE_RHI_FLAGS(Backends)

enum class Backend : std::uint8_t { Vulkan, Gl };

// request_adapter ranks adapters by this type through adapter_rank, according to the power
// preference.
enum class DeviceType : std::uint8_t { Other, IntegratedGpu, DiscreteGpu, VirtualGpu, Cpu };

enum class PowerPreference : std::uint8_t { None, LowPower, HighPerformance };

// A 64-bit flag set; TimestampQuery is the only flag defined.
enum class Features : std::uint64_t {
    None = 0,
    TimestampQuery = 1u << 0,
};
ENGINE_RHI_FLAGS(Features)

// The WebGPU limits. `Limits{}` holds the WebGPU defaults, which is what every
// device is created with unless asked otherwise.
struct Limits {
    std::uint32_t max_texture_dimension_1d = 8192;
    std::uint32_t max_texture_dimension_2d = 8192;
    std::uint32_t max_texture_dimension_3d = 2048;
    std::uint32_t max_texture_array_layers = 256;
    std::uint32_t max_bind_groups = 4;
    // Binding numbers must be below this, so with 1000 the highest allowed is 999.
    std::uint32_t max_bindings_per_bind_group = 1000;
    std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
    std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
    std::uint32_t max_sampled_textures_per_shader_stage = 16;
    std::uint32_t max_samplers_per_shader_stage = 16;
    std::uint32_t max_storage_buffers_per_shader_stage = 8;
    std::uint32_t max_storage_textures_per_shader_stage = 4;
    std::uint32_t max_uniform_buffers_per_shader_stage = 12;
    // 64u << 10 is 65536 bytes (64 KiB), the largest uniform range a bind group entry may bind.
    std::uint64_t max_uniform_buffer_binding_size = 64u << 10;
    // 128u << 20 is 134217728 bytes (128 MiB).
    std::uint64_t max_storage_buffer_binding_size = 128u << 20;
    // Binding offsets must be multiples of these. With 256, an offset of 512 passes and 300 fails.
    std::uint32_t min_uniform_buffer_offset_alignment = 256;
    std::uint32_t min_storage_buffer_offset_alignment = 256;
    std::uint32_t max_vertex_buffers = 8;
    // 256u << 20 is 268435456 bytes (256 MiB).
    std::uint64_t max_buffer_size = 256u << 20;
    std::uint32_t max_vertex_attributes = 16;
    // Strides must also be multiples of 4, so with this default the largest accepted stride is
    // 2048.
    std::uint32_t max_vertex_buffer_array_stride = 2048;
    std::uint32_t max_inter_stage_shader_components = 60;
    std::uint32_t max_color_attachments = 8;
    std::uint32_t max_color_attachment_bytes_per_sample = 32;

    // Whether every limit of `this` is within what `available` offers
    // (maxima not above, alignments not below). Names the first failing limit.
    bool fits_within(const Limits& available, std::string* failing = nullptr) const;
};

// Its device_type and backend are what request_adapter ranks adapters by.
struct AdapterInfo {
    std::string name{};
    std::uint32_t vendor = 0;
    std::uint32_t device = 0;
    DeviceType device_type = DeviceType::Other;
    std::string driver{};
    std::string driver_info{};
    Backend backend = Backend::Vulkan;
};

// ---- Sizes and colours ----------------------------------------------------

struct Extent3d {
    // Defaults of 1 make a default extent a single texel.
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    std::uint32_t depth_or_array_layers = 1;
};

struct Origin3d {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
};

struct Color {
    double r = 0.0;
    double g = 0.0;
    double b = 0.0;
    // All four channels, alpha included, default to zero: transparent black.
    double a = 0.0;
};

// ---- Formats --------------------------------------------------------------

enum class TextureFormat : std::uint8_t {
    Undefined,
    R8Unorm,
    Rgba8Unorm,
    Rgba8UnormSrgb,
    Bgra8Unorm,
    Bgra8UnormSrgb,
    Rgba16Float,
    Rgb10a2Unorm,
    Depth32Float,
};

// Colour values stored with the sRGB transfer function.
bool is_srgb(TextureFormat f);
bool is_depth(TextureFormat f);
// Bytes of one texel (all supported formats are uncompressed).
std::uint32_t texel_size(TextureFormat f);
std::string_view to_string(TextureFormat f);

enum class VertexFormat : std::uint8_t {
    Uint8x2, Uint8x4, Sint8x2, Sint8x4, Unorm8x2, Unorm8x4, Snorm8x2, Snorm8x4,
    Uint16x2, Uint16x4, Sint16x2, Sint16x4, Unorm16x2, Unorm16x4, Snorm16x2, Snorm16x4,
    Float16x2, Float16x4,
    Float32, Float32x2, Float32x3, Float32x4,
    Uint32, Uint32x2, Uint32x3, Uint32x4,
    Sint32, Sint32x2, Sint32x3, Sint32x4,
};
// Bytes of one attribute. Pipeline creation adds this to the attribute's offset to check that the
// attribute fits in its stride.
std::uint32_t vertex_format_size(VertexFormat f);

enum class IndexFormat : std::uint8_t { Uint16, Uint32 };

// ---- Shared enums ---------------------------------------------------------

enum class CompareFunction : std::uint8_t {
    Never, Less, Equal, LessEqual, Greater, NotEqual, GreaterEqual, Always,
};

enum class ShaderStages : std::uint32_t {
    None = 0,
    Vertex = 1u << 0,
    Fragment = 1u << 1,
    Compute = 1u << 2,
    VertexFragment = Vertex | Fragment,
};
ENGINE_RHI_FLAGS(ShaderStages)

// ---- Bytes ----------------------------------------------------------------

// The bytes of a contiguous range of plain records, for uploads.
template <class T>
std::span<const std::byte> as_bytes(std::span<T> s) {
    // Rejects at compile time any type whose bytes are not a plain copy of its value, such as one
    // holding a std::string.
    static_assert(std::is_trivially_copyable_v<std::remove_const_t<T>>);
    return std::as_bytes(s);
}
template <class R>
auto as_bytes(const R& range) -> decltype(std::span(range), std::span<const std::byte>()) {
    return as_bytes(std::span(range));
}
// The bytes of one plain record.
template <class T>
std::span<const std::byte> bytes_of(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    // Views the object's own sizeof(T) bytes, padding included, without copying; the span is only
    // usable while value lives.
    return {reinterpret_cast<const std::byte*>(&value), sizeof(T)};
}

}  // namespace engine_rhi
