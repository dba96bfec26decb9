#pragma once

#include <string_view>

#include "ast.hpp"

namespace engine_rhi::wgsl {

// Builds the syntax tree; throws CompileError at the first syntax error.
// The tree keeps string_views into the source, which must outlive it.
ast::Module parse(std::string_view source);

}  // namespace engine_rhi::wgsl
