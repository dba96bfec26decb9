#pragma once

// How the front layer starts its back ends and picks one adapter among all of
// theirs. Kept apart from the public Instance so that the choice can be
// exercised on made-up adapter lists.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "objects.hpp"

namespace engine_rhi::detail {

std::string_view backend_name(Backend b);  // "Vulkan", "OpenGL ES"

// Starts every back end the descriptor and QV_GPU_BACKEND allow, Vulkan
// first; the instance may hold none. Those that did not start are in
// `unavailable`.
std::shared_ptr<InstanceImpl> start_instance(const InstanceDescriptor& desc);

struct AdapterChoice {
    std::shared_ptr<AdapterImpl> adapter;  // null: no adapter of any back end fits
    std::vector<BackendRefusal> passed_over;
};

// Ranks the adapters of all back ends together by what they are
// (adapter_rank), the earlier back end (Vulkan) first among equals, then the
// earlier adapter. A back end's adapters are enumerated only while one of
// them could still be taken: once the best so far is of the highest class,
// the later back ends are not even probed (no EGL display is opened for GL).
AdapterChoice choose_adapter(std::span<const std::shared_ptr<BackendInstance>> backends,
                             const RequestAdapterOptions& options);

}  // namespace engine_rhi::detail
