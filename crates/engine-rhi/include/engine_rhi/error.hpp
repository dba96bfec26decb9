#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace engine_rhi {

enum class ErrorType : std::uint8_t {
    Validation,   // the call broke a rule of the API; an invalid object results
    OutOfMemory,  // the driver could not allocate
    Internal,     // the driver failed in another way
    DeviceLost,
};

// One report of the error channel. `message` names the call and the label of
// the object concerned, e.g. `create_texture "texture": width 0 ...`.
struct Error {
    ErrorType type = ErrorType::Validation;
    std::string message{};
};

// Called for every error of a device, after it has been logged (spdlog logger
// "engine_rhi", level error).
using ErrorCallback = std::function<void(const Error&)>;

}  // namespace engine_rhi
