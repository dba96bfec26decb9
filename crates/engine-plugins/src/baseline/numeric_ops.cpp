// The baseline compiler's numeric operators. Operands are read from their
// slots and the result written over the first one's. Arithmetic NaN results
// are made canonical at once, as the interpreter gives them; operators that
// only move a float's bits (abs, neg, copysign, reinterpretation) leave them.

#include <cmath>
#include <cstring>

#include "func_compiler.hpp"
#include "runtime_calls.hpp"

namespace engine_plugins::wasm::baseline {

namespace calls {

std::int64_t sat_i32_s(double x) {
    if (std::isnan(x)) return 0;
    if (x <= -2147483648.0) return INT32_MIN;
    if (x >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(x);
}
std::int64_t sat_i32_u(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return static_cast<std::int64_t>(UINT32_MAX);
    return static_cast<std::uint32_t>(x);
}
std::int64_t sat_i64_s(double x) {
    if (std::isnan(x)) return 0;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<std::int64_t>(x);
}
std::uint64_t sat_i64_u(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}
std::uint64_t trunc_u64(double x) { return static_cast<std::uint64_t>(x); }
float f32_from_u64(std::uint64_t x) { return static_cast<float>(x); }
double f64_from_u64(std::uint64_t x) { return static_cast<double>(x); }

}  // namespace calls

namespace {

using O = wabt::Opcode;
namespace d = jit::detail;

[[noreturn]] void unsupported(const std::string& what) { throw d::Unsupported(what); }

std::uint64_t bits_of(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    return b;
}
std::uint32_t bits_of(float v) {
    std::uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
}

}  // namespace

void FuncCompiler::float_constant(Xmm x, double value, bool dbl) {
    a_.mov_imm(RAX, dbl ? bits_of(value) : bits_of(static_cast<float>(value)));
    a_.movq_to_xmm(x, RAX, dbl);
}

void FuncCompiler::canonicalise(Xmm x, bool dbl) {
    Label done;
    a_.ucomis(x, x, dbl);
    a_.jcc(kNotParity, done);
    a_.mov_imm(RAX, dbl ? 0x7FF8000000000000ull : 0x7FC00000ull);
    a_.movq_to_xmm(x, RAX, dbl);
    a_.bind(done);
}

void FuncCompiler::int_binary(O op, bool wide) {
    const Mem a = top(1), b = top(0);
    a_.mov(RAX, a, wide);
    switch (op) {
        case O::I32Add: case O::I64Add: a_.alu(Alu::Add, RAX, b, wide); break;
        case O::I32Sub: case O::I64Sub: a_.alu(Alu::Sub, RAX, b, wide); break;
        case O::I32And: case O::I64And: a_.alu(Alu::And, RAX, b, wide); break;
        case O::I32Or: case O::I64Or: a_.alu(Alu::Or, RAX, b, wide); break;
        case O::I32Xor: case O::I64Xor: a_.alu(Alu::Xor, RAX, b, wide); break;
        case O::I32Mul: case O::I64Mul: a_.imul(RAX, b, wide); break;
        default: {
            // The count's low bits, as the hardware masks them.
            a_.mov(RCX, b, false);
            Shift s = Shift::Shl;
            switch (op) {
                case O::I32Shl: case O::I64Shl: s = Shift::Shl; break;
                case O::I32ShrS: case O::I64ShrS: s = Shift::Sar; break;
                case O::I32ShrU: case O::I64ShrU: s = Shift::Shr; break;
                case O::I32Rotl: case O::I64Rotl: s = Shift::Rol; break;
                case O::I32Rotr: case O::I64Rotr: s = Shift::Ror; break;
                default: unsupported(std::string("the operator ") + op.GetName());
            }
            a_.shift_cl(s, RAX, wide);
        }
    }
    pop();
    a_.mov(top(), RAX, wide);
}

void FuncCompiler::int_divide(O op, bool wide) {
    const bool is_signed = op == O::I32DivS || op == O::I64DivS || op == O::I32RemS || op == O::I64RemS;
    const bool rem = op == O::I32RemS || op == O::I64RemS || op == O::I32RemU || op == O::I64RemU;
    a_.mov(RCX, top(0), wide);
    a_.mov(RAX, top(1), wide);
    a_.test(RCX, RCX, wide);
    trap_if(kEqual, d::kDivByZero);
    Label done;
    if (is_signed) {
        Label divide;
        a_.alu_imm(Alu::Cmp, RCX, -1, wide);
        a_.jcc(kNotEqual, divide);
        if (rem) {
            // x rem -1 is 0, and INT_MIN rem -1 must not reach idiv.
            a_.alu(Alu::Xor, RDX, RDX, false);
            a_.jmp(done);
        } else {
            a_.mov_imm(RDX, wide ? 0x8000000000000000ull : 0x80000000ull);
            a_.alu(Alu::Cmp, RAX, RDX, wide);
            trap_if(kEqual, d::kIntOverflow);
        }
        a_.bind(divide);
        a_.sign_extend_ax(wide);
    } else {
        a_.alu(Alu::Xor, RDX, RDX, false);
    }
    a_.div(RCX, is_signed, wide);
    a_.bind(done);
    pop();
    a_.mov(top(), rem ? RDX : RAX, wide);
}

void FuncCompiler::int_compare(Cond c, bool wide) {
    a_.mov(RAX, top(1), wide);
    a_.alu(Alu::Cmp, RAX, top(0), wide);
    a_.setcc(c, RAX);
    a_.movzx8(RAX, RAX);
    pop();
    a_.mov(top(), RAX, false);
}

void FuncCompiler::float_binary(Sse op, bool dbl) {
    a_.movs(XMM0, top(1), dbl);
    a_.movs(XMM1, top(0), dbl);
    a_.sse(op, XMM0, XMM1, dbl);
    canonicalise(XMM0, dbl);
    pop();
    a_.movs(top(), XMM0, dbl);
}

void FuncCompiler::float_min_max(bool is_min, bool dbl) {
    // NaN in, NaN out; -0 below +0.
    Label nan, differ, done;
    a_.movs(XMM0, top(1), dbl);
    a_.movs(XMM1, top(0), dbl);
    a_.ucomis(XMM0, XMM1, dbl);
    a_.jcc(kParity, nan);
    a_.jcc(kNotEqual, differ);
    // Equal: only the zeros' signs can differ.
    a_.mov(RAX, top(1), dbl);
    a_.alu(is_min ? Alu::Or : Alu::And, RAX, top(0), dbl);
    a_.mov(top(1), RAX, dbl);
    a_.jmp(done);
    a_.bind(differ);
    a_.sse(is_min ? Sse::Min : Sse::Max, XMM0, XMM1, dbl);
    a_.movs(top(1), XMM0, dbl);
    a_.jmp(done);
    a_.bind(nan);
    a_.mov_imm(RAX, dbl ? 0x7FF8000000000000ull : 0x7FC00000ull);
    a_.mov(top(1), RAX, dbl);
    a_.bind(done);
    pop();
}

void FuncCompiler::float_compare(O op, bool dbl) {
    a_.movs(XMM0, top(1), dbl);
    a_.movs(XMM1, top(0), dbl);
    switch (op) {
        case O::F32Eq: case O::F64Eq:
            a_.ucomis(XMM0, XMM1, dbl);
            a_.setcc(kEqual, RAX);
            a_.setcc(kNotParity, RCX);
            a_.alu(Alu::And, RAX, RCX, false);
            break;
        case O::F32Ne: case O::F64Ne:
            a_.ucomis(XMM0, XMM1, dbl);
            a_.setcc(kNotEqual, RAX);
            a_.setcc(kParity, RCX);
            a_.alu(Alu::Or, RAX, RCX, false);
            break;
        // Unordered sets the carry and zero flags: "above" is false then.
        case O::F32Lt: case O::F64Lt: a_.ucomis(XMM1, XMM0, dbl); a_.setcc(kAbove, RAX); break;
        case O::F32Gt: case O::F64Gt: a_.ucomis(XMM0, XMM1, dbl); a_.setcc(kAbove, RAX); break;
        case O::F32Le: case O::F64Le: a_.ucomis(XMM1, XMM0, dbl); a_.setcc(kAboveEqual, RAX); break;
        case O::F32Ge: case O::F64Ge: a_.ucomis(XMM0, XMM1, dbl); a_.setcc(kAboveEqual, RAX); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    a_.movzx8(RAX, RAX);
    pop();
    a_.mov(top(), RAX, false);
}

void FuncCompiler::float_unary_round(std::uint8_t mode, bool dbl) {
    a_.movs(XMM0, top(), dbl);
    if (mode == 0xFF) {
        a_.sse(Sse::Sqrt, XMM0, XMM0, dbl);
    } else {
        a_.round(XMM0, XMM0, mode, dbl);
    }
    canonicalise(XMM0, dbl);
    a_.movs(top(), XMM0, dbl);
}

// The trapping truncations: NaN is an invalid conversion, a value outside
// the target's range an overflow, with the exact bounds of each case.
void FuncCompiler::truncate(bool from_dbl, bool to_wide, bool is_signed) {
    a_.movs(XMM0, top(), from_dbl);
    a_.ucomis(XMM0, XMM0, from_dbl);
    trap_if(kParity, d::kInvalidConversion);
    const unsigned bits = to_wide ? 64 : 32;
    double lower, upper;
    bool lower_inclusive;
    if (is_signed) {
        upper = std::ldexp(1.0, static_cast<int>(bits - 1));
        lower = -upper;
        // -2^(bits-1) - 1 is exact as a double only for 32 bits.
        lower_inclusive = !(from_dbl && bits == 32);
        if (!lower_inclusive) lower -= 1.0;
    } else {
        upper = std::ldexp(1.0, static_cast<int>(bits));
        lower = -1.0;
        lower_inclusive = false;
    }
    float_constant(XMM1, lower, from_dbl);
    a_.ucomis(XMM0, XMM1, from_dbl);
    trap_if(lower_inclusive ? kBelow : kBelowEqual, d::kIntOverflow);
    float_constant(XMM1, upper, from_dbl);
    a_.ucomis(XMM0, XMM1, from_dbl);
    trap_if(kAboveEqual, d::kIntOverflow);
    if (is_signed || !to_wide) {
        // An unsigned 32-bit result comes out of the 64-bit conversion.
        a_.cvtt_float_to_int(RAX, XMM0, to_wide || !is_signed, from_dbl);
    } else {
        if (!from_dbl) a_.cvt_float(XMM0, XMM0, false);
        call_helper(reinterpret_cast<const void*>(&calls::trunc_u64));
    }
    a_.mov(top(), RAX, to_wide);
}

void FuncCompiler::saturate(const void* helper, bool from_dbl, bool to_wide) {
    a_.movs(XMM0, top(), from_dbl);
    if (!from_dbl) a_.cvt_float(XMM0, XMM0, false);
    call_helper(helper);
    a_.mov(top(), RAX, to_wide);
}

void FuncCompiler::gen_numeric(O op) {
    // Every numeric operator costs one unit.
    charge(1);
    const bool w = true, n = false;
    switch (op) {
        case O::I32Add: case O::I32Sub: case O::I32Mul: case O::I32And: case O::I32Or: case O::I32Xor:
        case O::I32Shl: case O::I32ShrS: case O::I32ShrU: case O::I32Rotl: case O::I32Rotr:
            return int_binary(op, n);
        case O::I64Add: case O::I64Sub: case O::I64Mul: case O::I64And: case O::I64Or: case O::I64Xor:
        case O::I64Shl: case O::I64ShrS: case O::I64ShrU: case O::I64Rotl: case O::I64Rotr:
            return int_binary(op, w);
        case O::I32DivS: case O::I32DivU: case O::I32RemS: case O::I32RemU: return int_divide(op, n);
        case O::I64DivS: case O::I64DivU: case O::I64RemS: case O::I64RemU: return int_divide(op, w);

        case O::I32Eq: return int_compare(kEqual, n);
        case O::I32Ne: return int_compare(kNotEqual, n);
        case O::I32LtS: return int_compare(kLess, n);
        case O::I32LtU: return int_compare(kBelow, n);
        case O::I32GtS: return int_compare(kGreater, n);
        case O::I32GtU: return int_compare(kAbove, n);
        case O::I32LeS: return int_compare(kLessEqual, n);
        case O::I32LeU: return int_compare(kBelowEqual, n);
        case O::I32GeS: return int_compare(kGreaterEqual, n);
        case O::I32GeU: return int_compare(kAboveEqual, n);
        case O::I64Eq: return int_compare(kEqual, w);
        case O::I64Ne: return int_compare(kNotEqual, w);
        case O::I64LtS: return int_compare(kLess, w);
        case O::I64LtU: return int_compare(kBelow, w);
        case O::I64GtS: return int_compare(kGreater, w);
        case O::I64GtU: return int_compare(kAbove, w);
        case O::I64LeS: return int_compare(kLessEqual, w);
        case O::I64LeU: return int_compare(kBelowEqual, w);
        case O::I64GeS: return int_compare(kGreaterEqual, w);
        case O::I64GeU: return int_compare(kAboveEqual, w);

        case O::I32Eqz: case O::I64Eqz:
            a_.alu_imm(Alu::Cmp, top(), 0, op == O::I64Eqz);
            a_.setcc(kEqual, RAX);
            a_.movzx8(RAX, RAX);
            a_.mov(top(), RAX, false);
            return;
        case O::I32Clz: case O::I64Clz: case O::I32Ctz: case O::I64Ctz: case O::I32Popcnt: case O::I64Popcnt: {
            const bool wide = op == O::I64Clz || op == O::I64Ctz || op == O::I64Popcnt;
            const std::uint8_t code = (op == O::I32Clz || op == O::I64Clz)   ? 0xBD
                                      : (op == O::I32Ctz || op == O::I64Ctz) ? 0xBC
                                                                             : 0xB8;
            a_.bit_count(code, RAX, top(), wide);
            a_.mov(top(), RAX, wide);
            return;
        }
        case O::I32Extend8S: a_.load_sx8(RAX, top(), false); a_.mov(top(), RAX, false); return;
        case O::I32Extend16S: a_.load_sx16(RAX, top(), false); a_.mov(top(), RAX, false); return;
        case O::I64Extend8S: a_.load_sx8(RAX, top(), true); a_.mov(top(), RAX, true); return;
        case O::I64Extend16S: a_.load_sx16(RAX, top(), true); a_.mov(top(), RAX, true); return;
        case O::I64Extend32S: case O::I64ExtendI32S: a_.load_sx32(RAX, top()); a_.mov(top(), RAX, true); return;
        case O::I64ExtendI32U: a_.mov(RAX, top(), false); a_.mov(top(), RAX, true); return;
        // The low half is the i32; the slot's upper half is never read as one.
        case O::I32WrapI64: return;
        case O::I32ReinterpretF32: case O::I64ReinterpretF64: case O::F32ReinterpretI32: case O::F64ReinterpretI64:
            return;

        case O::F32Add: return float_binary(Sse::Add, n);
        case O::F32Sub: return float_binary(Sse::Sub, n);
        case O::F32Mul: return float_binary(Sse::Mul, n);
        case O::F32Div: return float_binary(Sse::Div, n);
        case O::F64Add: return float_binary(Sse::Add, w);
        case O::F64Sub: return float_binary(Sse::Sub, w);
        case O::F64Mul: return float_binary(Sse::Mul, w);
        case O::F64Div: return float_binary(Sse::Div, w);
        case O::F32Min: return float_min_max(true, n);
        case O::F32Max: return float_min_max(false, n);
        case O::F64Min: return float_min_max(true, w);
        case O::F64Max: return float_min_max(false, w);
        case O::F32Copysign: case O::F64Copysign: {
            const bool dbl = op == O::F64Copysign;
            a_.mov(RAX, top(1), dbl);
            a_.mov(RCX, top(0), dbl);
            a_.shift_imm(Shift::Shl, RAX, 1, dbl);
            a_.shift_imm(Shift::Shr, RAX, 1, dbl);
            a_.shift_imm(Shift::Shr, RCX, dbl ? 63 : 31, dbl);
            a_.shift_imm(Shift::Shl, RCX, dbl ? 63 : 31, dbl);
            a_.alu(Alu::Or, RAX, RCX, dbl);
            pop();
            a_.mov(top(), RAX, dbl);
            return;
        }
        case O::F32Eq: case O::F32Ne: case O::F32Lt: case O::F32Gt: case O::F32Le: case O::F32Ge:
            return float_compare(op, n);
        case O::F64Eq: case O::F64Ne: case O::F64Lt: case O::F64Gt: case O::F64Le: case O::F64Ge:
            return float_compare(op, w);
        case O::F32Abs: a_.bit_reset(top(), 31, false); return;
        case O::F64Abs: a_.bit_reset(top(), 63, true); return;
        case O::F32Neg: a_.bit_complement(top(), 31, false); return;
        case O::F64Neg: a_.bit_complement(top(), 63, true); return;
        // roundss modes with the precision exception suppressed.
        case O::F32Sqrt: return float_unary_round(0xFF, n);
        case O::F64Sqrt: return float_unary_round(0xFF, w);
        case O::F32Nearest: return float_unary_round(0x08, n);
        case O::F64Nearest: return float_unary_round(0x08, w);
        case O::F32Floor: return float_unary_round(0x09, n);
        case O::F64Floor: return float_unary_round(0x09, w);
        case O::F32Ceil: return float_unary_round(0x0A, n);
        case O::F64Ceil: return float_unary_round(0x0A, w);
        case O::F32Trunc: return float_unary_round(0x0B, n);
        case O::F64Trunc: return float_unary_round(0x0B, w);

        case O::I32TruncF32S: return truncate(false, false, true);
        case O::I32TruncF32U: return truncate(false, false, false);
        case O::I32TruncF64S: return truncate(true, false, true);
        case O::I32TruncF64U: return truncate(true, false, false);
        case O::I64TruncF32S: return truncate(false, true, true);
        case O::I64TruncF32U: return truncate(false, true, false);
        case O::I64TruncF64S: return truncate(true, true, true);
        case O::I64TruncF64U: return truncate(true, true, false);
        case O::I32TruncSatF32S: return saturate(reinterpret_cast<const void*>(&calls::sat_i32_s), false, false);
        case O::I32TruncSatF32U: return saturate(reinterpret_cast<const void*>(&calls::sat_i32_u), false, false);
        case O::I32TruncSatF64S: return saturate(reinterpret_cast<const void*>(&calls::sat_i32_s), true, false);
        case O::I32TruncSatF64U: return saturate(reinterpret_cast<const void*>(&calls::sat_i32_u), true, false);
        case O::I64TruncSatF32S: return saturate(reinterpret_cast<const void*>(&calls::sat_i64_s), false, true);
        case O::I64TruncSatF32U: return saturate(reinterpret_cast<const void*>(&calls::sat_i64_u), false, true);
        case O::I64TruncSatF64S: return saturate(reinterpret_cast<const void*>(&calls::sat_i64_s), true, true);
        case O::I64TruncSatF64U: return saturate(reinterpret_cast<const void*>(&calls::sat_i64_u), true, true);

        case O::F32ConvertI32S: case O::F64ConvertI32S: case O::F32ConvertI64S: case O::F64ConvertI64S: {
            const bool dbl = op == O::F64ConvertI32S || op == O::F64ConvertI64S;
            const bool wide = op == O::F32ConvertI64S || op == O::F64ConvertI64S;
            a_.mov(RAX, top(), wide);
            a_.cvt_int_to_float(XMM0, RAX, wide, dbl);
            a_.movs(top(), XMM0, dbl);
            return;
        }
        case O::F32ConvertI32U: case O::F64ConvertI32U: {
            // Zero-extended, the value converts exactly as a signed 64-bit one.
            const bool dbl = op == O::F64ConvertI32U;
            a_.mov(RAX, top(), false);
            a_.cvt_int_to_float(XMM0, RAX, true, dbl);
            a_.movs(top(), XMM0, dbl);
            return;
        }
        case O::F32ConvertI64U: case O::F64ConvertI64U: {
            const bool dbl = op == O::F64ConvertI64U;
            a_.mov(RDI, top(), true);
            call_helper(dbl ? reinterpret_cast<const void*>(&calls::f64_from_u64)
                            : reinterpret_cast<const void*>(&calls::f32_from_u64));
            a_.movs(top(), XMM0, dbl);
            return;
        }
        case O::F32DemoteF64:
            a_.movs(XMM0, top(), true);
            a_.cvt_float(XMM0, XMM0, true);
            canonicalise(XMM0, false);
            a_.movs(top(), XMM0, false);
            return;
        case O::F64PromoteF32:
            a_.movs(XMM0, top(), false);
            a_.cvt_float(XMM0, XMM0, false);
            a_.movs(top(), XMM0, true);
            return;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
}

}  // namespace engine_plugins::wasm::baseline
