/*
 * Describes resource bindings in three layers: a layout lists each binding slot with the shader
 * stages that see it and the kind of resource it takes, a bind group fills a layout's slots with
 * buffer ranges, samplers or texture views, and a pipeline layout orders bind group layouts by
 * group index. The descriptors are plain data passed to Device's create calls, and the objects
 * they yield are reference-counted handles whose copies share one object.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine_rhi/buffer.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/sampler.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class BufferBindingType : std::uint8_t { Uniform, Storage, ReadOnlyStorage };

struct BufferBindingLayout {
    BufferBindingType type = BufferBindingType::Uniform;
    bool has_dynamic_offset = false;
    std::uint64_t min_binding_size = 0;  // 0: no minimum
};

enum class SamplerBindingType : std::uint8_t { Filtering, NonFiltering, Comparison };

struct SamplerBindingLayout {
    SamplerBindingType type = SamplerBindingType::Filtering;
};

enum class TextureSampleType : std::uint8_t { Float, UnfilterableFloat, Depth, Sint, Uint };

struct TextureBindingLayout {
    TextureSampleType sample_type = TextureSampleType::Float;
    TextureViewDimension view_dimension = TextureViewDimension::D2;
    bool multisampled = false;
};

using BindingType = std::variant<BufferBindingLayout, SamplerBindingLayout, TextureBindingLayout>;

struct BindGroupLayoutEntry {
    std::uint32_t binding = 0;
    ShaderStages visibility = ShaderStages::None;
    // A default entry holds a uniform BufferBindingLayout, because value-initialising the variant
    // selects its first alternative.
    BindingType type{};
};

struct BindGroupLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayoutEntry> entries{};
};

class BindGroupLayout : public Handle<detail::BindGroupLayoutImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
};

using BindingResource = std::variant<BufferBinding, Sampler, TextureView>;

struct BindGroupEntry {
    std::uint32_t binding = 0;
    // Defaults to an empty BufferBinding, the variant's first alternative.
    BindingResource resource{};
};

struct BindGroupDescriptor {
    std::string label{};
    BindGroupLayout layout{};
    std::vector<BindGroupEntry> entries{};
};

class BindGroup : public Handle<detail::BindGroupImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
};

struct PipelineLayoutDescriptor {
    std::string label{};
    std::vector<BindGroupLayout> bind_group_layouts{};  // group 0, 1, ...
};

class PipelineLayout : public Handle<detail::PipelineLayoutImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
};

}  // namespace engine_rhi
