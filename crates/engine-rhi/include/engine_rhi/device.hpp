#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine_rhi/bind_group.hpp"
#include "engine_rhi/buffer.hpp"
#include "engine_rhi/command_encoder.hpp"
#include "engine_rhi/error.hpp"
#include "engine_rhi/handle.hpp"
#include "engine_rhi/query_set.hpp"
#include "engine_rhi/render_pipeline.hpp"
#include "engine_rhi/sampler.hpp"
#include "engine_rhi/shader_module.hpp"
#include "engine_rhi/texture.hpp"
#include "engine_rhi/types.hpp"

namespace engine_rhi {

enum class MemoryHints : std::uint8_t { Performance, MemoryUsage };

struct DeviceDescriptor {
    std::string label{};
    Features required_features = Features::None;
    Limits required_limits{};  // the WebGPU defaults unless changed
    MemoryHints memory_hints = MemoryHints::Performance;
};

enum class Maintain : std::uint8_t {
    Poll,  // run what has completed, never wait
    Wait,  // wait until all submitted work has completed, then run it
};

enum class PollStatus : std::uint8_t {
    QueueEmpty,  // no submitted work is outstanding
    Pending,     // some submitted work is still running on the GPU
    Lost,        // the device is lost (reported on the error channel)
};

// Counters for checking that steady frames create nothing.
struct DeviceCounters {
    std::uint64_t objects_created = 0;       // driver objects made (any kind)
    std::uint64_t memory_allocations = 0;    // device memory or buffer/texture storage allocations
    std::uint64_t memory_blocks_live = 0;    // device memory allocations alive now
    std::uint64_t bytes_allocated = 0;       // device memory held now
    std::uint64_t submissions = 0;
    std::uint64_t render_passes = 0;         // begin_render_pass calls on a live encoder
    std::uint64_t errors = 0;                // reports on the error channel
};

class Queue;

class Device {
public:
    Device() = default;

    explicit operator bool() const noexcept { return owner_ != nullptr; }
    friend bool operator==(const Device& a, const Device& b) noexcept { return a.owner_ == b.owner_; }

    std::string_view label() const;
    Features features() const;
    bool has_feature(Features f) const { return contains(features(), f); }
    // The limits the device was created with and enforces.
    const Limits& limits() const;

    Buffer create_buffer(const BufferDescriptor& desc) const;
    Buffer create_buffer_init(const BufferInitDescriptor& desc) const;
    Texture create_texture(const TextureDescriptor& desc) const;
    Sampler create_sampler(const SamplerDescriptor& desc = {}) const;
    BindGroupLayout create_bind_group_layout(const BindGroupLayoutDescriptor& desc) const;
    BindGroup create_bind_group(const BindGroupDescriptor& desc) const;
    PipelineLayout create_pipeline_layout(const PipelineLayoutDescriptor& desc) const;
    ShaderModule create_shader_module(const ShaderModuleDescriptor& desc) const;
    RenderPipeline create_render_pipeline(const RenderPipelineDescriptor& desc) const;
    CommandEncoder create_command_encoder(const CommandEncoderDescriptor& desc = {}) const;
    QuerySet create_query_set(const QuerySetDescriptor& desc) const;

    // Retires finished GPU work: runs completed map callbacks, releases objects
    // the GPU no longer uses and recycles staging memory.
    PollStatus poll(Maintain maintain = Maintain::Poll) const;

    // The error channel. Every error is logged ("engine_rhi", error) and
    // counted; the callback, when set, sees each one too.
    void on_uncaptured_error(ErrorCallback callback) const;
    std::uint64_t error_count() const;
    DeviceCounters counters() const;

    const std::shared_ptr<detail::DeviceOwner>& impl() const noexcept { return owner_; }
    explicit Device(std::shared_ptr<detail::DeviceOwner> owner) : owner_(std::move(owner)) {}

private:
    std::shared_ptr<detail::DeviceOwner> owner_{};
};

// The device's single queue (graphics, transfers and presentation).
class Queue {
public:
    Queue() = default;

    explicit operator bool() const noexcept { return owner_ != nullptr; }

    // Copies `data` now; the write reaches the buffer before the commands of
    // any later submit. offset and size must be multiples of 4.
    void write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) const;
    void write_texture(const ImageCopyTexture& texture, std::span<const std::byte> data,
                       const TextureDataLayout& layout, Extent3d size) const;

    void submit(std::span<const CommandBuffer> command_buffers) const;
    void submit(std::initializer_list<CommandBuffer> command_buffers) const {
        submit(std::span<const CommandBuffer>(command_buffers.begin(), command_buffers.size()));
    }
    void submit(const CommandBuffer& command_buffer) const { submit(std::span<const CommandBuffer>(&command_buffer, 1)); }

    // Nanoseconds per timestamp tick.
    float get_timestamp_period() const;

    const std::shared_ptr<detail::DeviceOwner>& impl() const noexcept { return owner_; }
    explicit Queue(std::shared_ptr<detail::DeviceOwner> owner) : owner_(std::move(owner)) {}

private:
    std::shared_ptr<detail::DeviceOwner> owner_{};
};

}  // namespace engine_rhi
