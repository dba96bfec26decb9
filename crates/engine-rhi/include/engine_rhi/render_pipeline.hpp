/*
 * Describes a render pipeline as plain value structs that nest into RenderPipelineDescriptor:
 * vertex input layouts, primitive assembly, optional depth/stencil, multisampling and an optional
 * fragment stage with per-target blending. Device::create_render_pipeline checks the descriptor
 * and records the colour and depth formats, the sample count and the vertex buffer strides on the
 * pipeline it returns. The RenderPipeline handle itself exposes only its validity and its label.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/shader_module.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class VertexStepMode : std::uint8_t { Vertex, Instance };

// One shader input read from a vertex buffer. Pipeline creation requires the offset to be a
// multiple of 4 and the location to be below max_vertex_attributes and unique across all buffers
// of the pipeline. When the stride is not 0, offset plus format size must also fit within the
// stride.
struct VertexAttribute {
    VertexFormat format = VertexFormat::Float32;
    std::uint64_t offset = 0;
    std::uint32_t shader_location = 0;
};

struct VertexBufferLayout {
    // Must be a multiple of 4 and at most max_vertex_buffer_array_stride; a layout with no
    // attributes is recorded as an unused slot.
    std::uint64_t array_stride = 0;
    VertexStepMode step_mode = VertexStepMode::Vertex;
    std::vector<VertexAttribute> attributes{};
};

struct VertexState {
    ShaderModule module{};
    std::string entry_point{};
    std::vector<VertexBufferLayout> buffers{};  // slot 0, 1, ...
};

enum class PrimitiveTopology : std::uint8_t { PointList, LineList, LineStrip, TriangleList, TriangleStrip };

enum class FrontFace : std::uint8_t { Ccw, Cw };

enum class CullMode : std::uint8_t { None, Front, Back };

struct PrimitiveState {
    PrimitiveTopology topology = PrimitiveTopology::TriangleList;
    std::optional<IndexFormat> strip_index_format{};
    FrontFace front_face = FrontFace::Ccw;
    CullMode cull_mode = CullMode::None;
    // Pipeline creation fails unless the device supports depth clamping.
    bool unclipped_depth = false;
};

enum class StencilOperation : std::uint8_t {
    Keep, Zero, Replace, Invert, IncrementClamp, DecrementClamp, IncrementWrap, DecrementWrap,
};

struct StencilFaceState {
    CompareFunction compare = CompareFunction::Always;
    StencilOperation fail_op = StencilOperation::Keep;
    StencilOperation depth_fail_op = StencilOperation::Keep;
    StencilOperation pass_op = StencilOperation::Keep;
};

struct StencilState {
    StencilFaceState front{};
    StencilFaceState back{};
    // Both masks start at 0; set them so that the stencil test can see or change any bit.
    std::uint32_t read_mask = 0;
    std::uint32_t write_mask = 0;
};

struct DepthBiasState {
    std::int32_t constant = 0;
    float slope_scale = 0.0f;
    float clamp = 0.0f;
};

struct DepthStencilState {
    // Must be a depth format or pipeline creation fails; with writes off and compare Always, the
    // defaults neither test nor write depth.
    TextureFormat format = TextureFormat::Depth32Float;
    bool depth_write_enabled = false;
    CompareFunction depth_compare = CompareFunction::Always;
    StencilState stencil{};
    DepthBiasState bias{};
};

struct MultisampleState {
    // Only 1 or 4 is accepted; the mask of all ones enables every sample.
    std::uint32_t count = 1;
    std::uint32_t mask = ~0u;
    bool alpha_to_coverage_enabled = false;
};

enum class BlendFactor : std::uint8_t {
    Zero, One, Src, OneMinusSrc, SrcAlpha, OneMinusSrcAlpha, Dst, OneMinusDst,
    DstAlpha, OneMinusDstAlpha, SrcAlphaSaturated, Constant, OneMinusConstant,
};

enum class BlendOperation : std::uint8_t { Add, Subtract, ReverseSubtract, Min, Max };

struct BlendComponent {
    // The defaults equal REPLACE_COMPONENT, so a default-constructed BlendState copies the source
    // unchanged.
    BlendFactor src_factor = BlendFactor::One;
    BlendFactor dst_factor = BlendFactor::Zero;
    BlendOperation operation = BlendOperation::Add;

    // Compared member by member; BlendState's == builds on it when a device cannot blend its
    // targets differently.
    friend bool operator==(const BlendComponent&, const BlendComponent&) = default;
};

struct BlendState {
    BlendComponent color{};
    BlendComponent alpha{};

    // source replaces destination
    static constexpr BlendComponent REPLACE_COMPONENT{BlendFactor::One, BlendFactor::Zero, BlendOperation::Add};
    static BlendState replace() { return {REPLACE_COMPONENT, REPLACE_COMPONENT}; }
    // colour: src × src.a + dst × (1 − src.a); alpha: src + dst × (1 − src.a)
    static BlendState alpha_blending() {
        return {{BlendFactor::SrcAlpha, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
    }
    // For colours whose RGB is already multiplied by alpha: both colour and alpha are src + dst ×
    // (1 − src.a).
    static BlendState premultiplied_alpha_blending() {
        return {{BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add},
                {BlendFactor::One, BlendFactor::OneMinusSrcAlpha, BlendOperation::Add}};
    }

    friend bool operator==(const BlendState&, const BlendState&) = default;
};

enum class ColorWrites : std::uint32_t {
    None = 0,
    Red = 1u << 0,
    Green = 1u << 1,
    Blue = 1u << 2,
    Alpha = 1u << 3,
    // Color is 7 (red, green and blue without alpha); All is 15.
    Color = Red | Green | Blue,
    All = Red | Green | Blue | Alpha,
};
ENGINE_RHI_FLAGS(ColorWrites)

struct ColorTargetState {
    TextureFormat format = TextureFormat::Undefined;
    std::optional<BlendState> blend{};  // empty: no blending
    ColorWrites write_mask = ColorWrites::All;
};

struct FragmentState {
    ShaderModule module{};
    std::string entry_point{};
    // An empty slot is recorded with format Undefined so that later slots keep their attachment
    // index. At most max_color_attachments slots are allowed.
    std::vector<std::optional<ColorTargetState>> targets{};
};

struct RenderPipelineDescriptor {
    std::string label{};
    PipelineLayout layout{};
    VertexState vertex{};
    PrimitiveState primitive{};
    std::optional<DepthStencilState> depth_stencil{};
    MultisampleState multisample{};
    // Empty: the pipeline has no fragment stage, and no colour formats are recorded.
    std::optional<FragmentState> fragment{};
};

// A failed creation still returns a non-empty handle that carries the descriptor's label.
class RenderPipeline : public Handle<detail::RenderPipelineImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
};

}  // namespace engine_rhi
