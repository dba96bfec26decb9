#include "backends.hpp"

namespace engine_rhi::detail {

std::shared_ptr<BackendInstance> create_gl_instance(InstanceFlags, std::string* error) {
    *error = "not available";
    return nullptr;
}

}  // namespace engine_rhi::detail
