#pragma once

#include <cstdint>
#include <string>

namespace engine_rhi::wgsl {

struct SourceLoc {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// The compiler stops at the first problem: every stage throws this and the
// public entry points turn it into a Diagnostic.
struct CompileError {
    SourceLoc loc;
    std::string message;
};

[[noreturn]] inline void fail(SourceLoc loc, std::string message) {
    throw CompileError{loc, std::move(message)};
}

}  // namespace engine_rhi::wgsl
