#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_rhi/handle.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class TextureUsages : std::uint32_t {
    None = 0,
    CopySrc = 1u << 0,
    CopyDst = 1u << 1,
    TextureBinding = 1u << 2,
    StorageBinding = 1u << 3,
    RenderAttachment = 1u << 4,
};
ENGINE_RHI_FLAGS(TextureUsages)

enum class TextureDimension : std::uint8_t { D1, D2, D3 };

enum class TextureViewDimension : std::uint8_t { D1, D2, D2Array, Cube, CubeArray, D3 };

enum class TextureAspect : std::uint8_t { All, StencilOnly, DepthOnly };

struct TextureDescriptor {
    std::string label{};
    Extent3d size{};
    std::uint32_t mip_level_count = 1;
    std::uint32_t sample_count = 1;
    TextureDimension dimension = TextureDimension::D2;
    TextureFormat format = TextureFormat::Undefined;
    TextureUsages usage = TextureUsages::None;
    std::vector<TextureFormat> view_formats{};
};

struct TextureViewDescriptor {
    std::string label{};
    std::optional<TextureFormat> format{};             // empty: the texture's
    std::optional<TextureViewDimension> dimension{};   // empty: D2, or D2Array for several layers
    TextureAspect aspect = TextureAspect::All;
    std::uint32_t base_mip_level = 0;
    std::optional<std::uint32_t> mip_level_count{};    // empty: the rest
    std::uint32_t base_array_layer = 0;
    std::optional<std::uint32_t> array_layer_count{};  // empty: the rest
};

class TextureView;

class Texture : public Handle<detail::TextureImpl> {
public:
    using Handle::Handle;

    bool is_valid() const;
    std::string_view label() const;
    Extent3d size() const;
    std::uint32_t width() const { return size().width; }
    std::uint32_t height() const { return size().height; }
    std::uint32_t depth_or_array_layers() const { return size().depth_or_array_layers; }
    std::uint32_t mip_level_count() const;
    std::uint32_t sample_count() const;
    TextureFormat format() const;
    TextureUsages usage() const;

    TextureView create_view(const TextureViewDescriptor& desc = {}) const;
};

// A view keeps its texture alive.
class TextureView : public Handle<detail::TextureViewImpl> {
public:
    using Handle::Handle;

    bool is_valid() const;
    std::string_view label() const;
    Texture texture() const;
};

// Where a copy reads or writes in a texture.
struct ImageCopyTexture {
    Texture texture{};
    std::uint32_t mip_level = 0;
    Origin3d origin{};
    TextureAspect aspect = TextureAspect::All;
};

// The layout of texel data in a buffer or in memory. bytes_per_row and
// rows_per_image are needed when the copy has more than one row / image.
struct TextureDataLayout {
    std::uint64_t offset = 0;
    std::optional<std::uint32_t> bytes_per_row{};
    std::optional<std::uint32_t> rows_per_image{};
};

class Buffer;

struct ImageCopyBuffer;

}  // namespace engine_rhi
