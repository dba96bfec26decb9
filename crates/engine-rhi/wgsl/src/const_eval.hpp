#pragma once

// Folding of constant expressions. Every function returns null when it cannot
// fold the operation (the caller then evaluates it at run time) and throws a
// CompileError where WGSL makes the constant expression an error.

#include <vector>

#include "ir.hpp"

namespace engine_rhi::wgsl::cexpr {

// Largest constant folded, in scalars; keeps constant data bounded.
constexpr std::uint32_t kMaxScalars = 1u << 16;

ir::ConstPtr scalar(const Type* t, double f, std::int64_t i);
ir::ConstPtr zero(const Type* t, SourceLoc loc);
// Conversion of every component to the scalar of `to` (same shape). Abstract
// sources must be representable; concrete conversions follow WGSL (saturating).
ir::ConstPtr convert(const ir::ConstVal& v, const Type* to, SourceLoc loc);
ir::ConstPtr unary(ir::UnOp op, const ir::ConstVal& v, SourceLoc loc);
// Scalar/vector componentwise operations (one side may be a scalar).
ir::ConstPtr binary(ir::BinOp op, const ir::ConstVal& a, const ir::ConstVal& b, const Type* result, SourceLoc loc);
ir::ConstPtr builtin(ir::Fn fn, const std::vector<const ir::ConstVal*>& args, const Type* result, SourceLoc loc);
// Concatenation of the flattened arguments (vector, matrix, array, structure constructors).
ir::ConstPtr construct(const Type* t, const std::vector<const ir::ConstVal*>& args);
ir::ConstPtr splat(const Type* t, const ir::ConstVal& v);
ir::ConstPtr member(const ir::ConstVal& v, std::uint32_t index, const Type* member_type);
ir::ConstPtr swizzle(const ir::ConstVal& v, const std::uint8_t* comps, std::uint8_t n, const Type* result);

}  // namespace engine_rhi::wgsl::cexpr
