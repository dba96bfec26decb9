#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/query_set.hpp"
#include "engine_rhi/render_pipeline.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class LoadOp : std::uint8_t { Clear, Load };
enum class StoreOp : std::uint8_t { Store, Discard };

struct RenderPassColorAttachment {
    TextureView view{};
    std::optional<TextureView> resolve_target{};
    LoadOp load_op = LoadOp::Clear;
    StoreOp store_op = StoreOp::Store;
    Color clear_value{};
};

struct RenderPassDepthStencilAttachment {
    TextureView view{};
    LoadOp depth_load_op = LoadOp::Clear;
    StoreOp depth_store_op = StoreOp::Store;
    float depth_clear_value = 0.0f;
    bool depth_read_only = false;
};

// The two indices, when both are given, must differ.
struct RenderPassTimestampWrites {
    QuerySet query_set{};
    std::optional<std::uint32_t> beginning_of_pass_write_index{};
    std::optional<std::uint32_t> end_of_pass_write_index{};
};

struct RenderPassDescriptor {
    std::string label{};
    std::vector<std::optional<RenderPassColorAttachment>> color_attachments{};
    std::optional<RenderPassDepthStencilAttachment> depth_stencil_attachment{};
    std::optional<RenderPassTimestampWrites> timestamp_writes{};
};

// Records one render pass. The pass ends with end() or when the last handle
// goes; its encoder accepts no other command meanwhile. Framebuffer
// coordinates have their origin at the top left; NDC y points up.
class RenderPassEncoder : public Handle<detail::RenderPassImpl> {
public:
    using Handle::Handle;

    void set_pipeline(const RenderPipeline& pipeline);
    void set_bind_group(std::uint32_t index, const BindGroup& group,
                        std::span<const std::uint32_t> dynamic_offsets = {});
    void set_bind_group(std::uint32_t index, const BindGroup& group,
                        std::initializer_list<std::uint32_t> dynamic_offsets) {
        set_bind_group(index, group, std::span<const std::uint32_t>(dynamic_offsets.begin(), dynamic_offsets.size()));
    }
    void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0,
                           std::optional<std::uint64_t> size = std::nullopt);
    void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0,
                          std::optional<std::uint64_t> size = std::nullopt);
    // x, y, width, height in pixels from the top left; depth range within 0..1.
    void set_viewport(float x, float y, float width, float height, float min_depth, float max_depth);
    void set_scissor_rect(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);
    void set_blend_constant(const Color& color);

    void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1, std::uint32_t first_vertex = 0,
              std::uint32_t first_instance = 0);
    void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1, std::uint32_t first_index = 0,
                      std::int32_t base_vertex = 0, std::uint32_t first_instance = 0);

    void end();
};

struct CommandBufferDescriptor {
    std::string label{};
};

class CommandBuffer : public Handle<detail::CommandBufferImpl> {
public:
    using Handle::Handle;
    bool is_valid() const;
    std::string_view label() const;
};

struct ImageCopyBuffer {
    Buffer buffer{};
    TextureDataLayout layout{};
};

struct CommandEncoderDescriptor {
    std::string label{};
};

class CommandEncoder : public Handle<detail::CommandEncoderImpl> {
public:
    using Handle::Handle;

    bool is_valid() const;
    std::string_view label() const;

    RenderPassEncoder begin_render_pass(const RenderPassDescriptor& desc);

    void copy_buffer_to_buffer(const Buffer& source, std::uint64_t source_offset, const Buffer& destination,
                               std::uint64_t destination_offset, std::uint64_t size);
    // bytes_per_row must be a multiple of 256 for buffer <-> texture copies.
    void copy_buffer_to_texture(const ImageCopyBuffer& source, const ImageCopyTexture& destination,
                                Extent3d copy_size);
    void copy_texture_to_buffer(const ImageCopyTexture& source, const ImageCopyBuffer& destination,
                                Extent3d copy_size);
    // Writes queries [first_query, first_query + query_count) as u64 values at
    // destination_offset (a multiple of 256). Queries that no pass of this
    // encoder has written so far are written as 0.
    void resolve_query_set(const QuerySet& query_set, std::uint32_t first_query, std::uint32_t query_count,
                           const Buffer& destination, std::uint64_t destination_offset);

    // Ends recording. The encoder is spent afterwards.
    CommandBuffer finish(const CommandBufferDescriptor& desc = {});
};

}  // namespace engine_rhi
