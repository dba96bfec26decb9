#pragma once

// The back ends the front layer can start.

#include <memory>
#include <string>

#include "objects.hpp"

namespace engine_rhi::detail {

// Null with `error` when the back end cannot start here (library or driver
// missing, instance refused).
std::shared_ptr<BackendInstance> create_vulkan_instance(InstanceFlags flags, std::string* error);
std::shared_ptr<BackendInstance> create_gl_instance(InstanceFlags flags, std::string* error);

}  // namespace engine_rhi::detail
