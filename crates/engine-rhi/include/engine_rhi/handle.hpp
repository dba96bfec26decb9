#pragma once

#include <memory>

namespace engine_rhi {

namespace detail {
struct InstanceImpl;
struct AdapterImpl;
struct DeviceOwner;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct PipelineLayoutImpl;
struct ShaderModuleImpl;
struct RenderPipelineImpl;
struct QuerySetImpl;
struct CommandEncoderImpl;
struct RenderPassImpl;
struct CommandBufferImpl;
struct SurfaceImpl;
}  // namespace detail

// Every GPU object is a reference-counted handle: copies share the object, and
// the object's GPU resources are released once the last handle is gone and the
// GPU has finished the work that used it. A default-constructed handle is
// empty; an object that failed validation is "invalid": every call accepts it
// and does nothing.
template <class Impl>
class Handle {
public:
    Handle() = default;
    explicit Handle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }
    const std::shared_ptr<Impl>& impl() const noexcept { return impl_; }
    friend bool operator==(const Handle& a, const Handle& b) noexcept { return a.impl_ == b.impl_; }

protected:
    std::shared_ptr<Impl> impl_{};
};

}  // namespace engine_rhi
