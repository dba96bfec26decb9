#pragma once

#include "ast.hpp"
#include "ir.hpp"
#include "types.hpp"

namespace engine_rhi::wgsl {

// Binds names, checks types and builds the typed module; throws CompileError
// at the first problem. `types` owns every type the module refers to.
void resolve(const ast::Module& syntax, TypeTable& types, ir::Module& out);

}  // namespace engine_rhi::wgsl
