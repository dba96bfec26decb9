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

// Each bound is tested inclusively, so a value at or beyond it saturates; both bounds are exact
// doubles. Otherwise the cast truncates toward zero: -7.9 gives -7, and -2147483648.5 hits the
// first test and gives INT32_MIN. The int64 return only shares a type with the others;
// convert_by_helper keeps the low 32 bits.
std::int64_t sat_i32_s(double x) {
    if (std::isnan(x)) return 0;
    if (x <= -2147483648.0) return INT32_MIN;
    if (x >= 2147483647.0) return INT32_MAX;
    return static_cast<std::int32_t>(x);
}
// Anything at or below zero gives 0, including -0.9, which would truncate to 0 anyway. The result
// is non-negative as an int64, so a value above INT32_MAX such as 4000000000 keeps its magnitude,
// and its low 32 bits are the unsigned result.
std::int64_t sat_i32_u(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 4294967295.0) return static_cast<std::int64_t>(UINT32_MAX);
    return static_cast<std::uint32_t>(x);
}
// INT64_MAX has no exact double, so the upper test uses 2^63 itself, the smallest double out of
// range. The largest double below it, 2^63-1024, still converts by the cast. -2^63 is exact and in
// range, so the lower test includes it.
std::int64_t sat_i64_s(double x) {
    if (std::isnan(x)) return 0;
    if (x <= -9223372036854775808.0) return INT64_MIN;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    return static_cast<std::int64_t>(x);
}
// 2^64 is the smallest double out of range. The largest double below it, 2^64-2048, converts by
// the cast.
std::uint64_t sat_i64_u(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(x);
}
// Does no checks of its own. truncate traps on NaN, on values at or below -1 and on values at or
// above 2^64 before calling it, so the cast only sees representable values.
std::uint64_t trunc_u64(double x) { return static_cast<std::uint64_t>(x); }
// Used for F32ConvertI64U and F64ConvertI64U. The inline signed conversion in gen_numeric would
// read their inputs above INT64_MAX as negative.
float f32_from_u64(std::uint64_t x) { return static_cast<float>(x); }
double f64_from_u64(std::uint64_t x) { return static_cast<double>(x); }

}  // namespace calls

namespace {

using O = wabt::Opcode;

// memcpy reads the representation without breaking aliasing rules. float_constant picks this
// overload for 64-bit constants and the float one otherwise, e.g. 1.0 is 0x3FF0000000000000 here
// and 0x3F800000 as a float.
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

// Goes through RAX because SSE has no immediate-to-XMM move, so RAX is clobbered. For 32 bits the
// double is narrowed first; every bound truncate passes with a 32-bit size (-1, -2^31, -2^63,
// 2^31, 2^32, 2^63, 2^64) is exact as a float.
void FuncCompiler::float_constant(Xmm x, double value, Size size) {
    a_.mov_imm(RAX, is64(size) ? bits_of(value) : bits_of(static_cast<float>(value)));
    a_.movq_to_xmm(x, RAX, size);
}

// ucomis of a register with itself is unordered only for NaN, which sets the parity flag; any
// other value jumps to done untouched. A NaN of any sign or payload becomes the positive quiet NaN
// with an empty payload. Clobbers RAX.
void FuncCompiler::canonicalise(Xmm x, Size size) {
    Label done;
    a_.ucomis(x, x, size);
    a_.jcc(kNotParity, done);
    a_.mov_imm(RAX, is64(size) ? 0x7FF8000000000000ull : 0x7FC00000ull);
    a_.movq_to_xmm(x, RAX, size);
    a_.bind(done);
}

// b is popped first because it is the top of the stack, the right-hand operand. The result
// overwrites the register into_gpr gives a, and it is pushed with a's type.
void FuncCompiler::int_binary(O op, Size size) {
    Value b = pop_value();
    Value a = pop_value();
    const wabt::Type type = a.type;
    // Sub, shifts and rotates are left out because swapping their operands changes the result,
    // e.g. 5 - 3 against 3 - 5.
    const bool commutative = op == O::I32Add || op == O::I64Add || op == O::I32Mul || op == O::I64Mul ||
                             op == O::I32And || op == O::I64And || op == O::I32Or || op == O::I64Or ||
                             op == O::I32Xor || op == O::I64Xor;
    // A register already holding one side takes the result.
    if (commutative && a.kind != Value::Reg && b.kind == Value::Reg) std::swap(a, b);
    const Reg ra = into_gpr(a);
    switch (op) {
        case O::I32Add: case O::I64Add: alu_with(Alu::Add, ra, b, size); break;
        case O::I32Sub: case O::I64Sub: alu_with(Alu::Sub, ra, b, size); break;
        case O::I32And: case O::I64And: alu_with(Alu::And, ra, b, size); break;
        case O::I32Or: case O::I64Or: alu_with(Alu::Or, ra, b, size); break;
        case O::I32Xor: case O::I64Xor: alu_with(Alu::Xor, ra, b, size); break;
        case O::I32Mul: case O::I64Mul: {
            // imul's immediate is a sign-extended 32-bit value. For 64 bits a constant qualifies
            // only within int32 range: -1 fits, 4294967295 goes through RCX. For 32 bits any
            // constant qualifies, since a 32-bit multiply uses only its low 32 bits.
            const auto sb = static_cast<std::int64_t>(b.bits);
            if (b.kind == Value::Const && (!is64(size) || (sb >= INT32_MIN && sb <= INT32_MAX))) {
                a_.imul_imm(ra, ra, static_cast<std::int32_t>(static_cast<std::uint32_t>(b.bits)), size);
            } else {
                load_to(RCX, b);
                a_.imul(ra, RCX, size);
            }
            break;
        }
        default: {
            Shift s = Shift::Shl;
            switch (op) {
                case O::I32Shl: case O::I64Shl: s = Shift::Shl; break;
                case O::I32ShrS: case O::I64ShrS: s = Shift::Sar; break;
                case O::I32ShrU: case O::I64ShrU: s = Shift::Shr; break;
                case O::I32Rotl: case O::I64Rotl: s = Shift::Rol; break;
                case O::I32Rotr: case O::I64Rotr: s = Shift::Ror; break;
                // gen_numeric passes only the operators listed above, so this is reached only
                // through some other caller.
                default: unsupported(std::string("the operator ") + op.GetName());
            }
            if (b.kind == Value::Const) {
                // The count's low bits, as the hardware masks them.
                a_.shift_imm(s, ra, static_cast<std::uint8_t>(b.bits & (is64(size) ? 63 : 31)), size);
            } else {
                // The variable shift forms read their count from CL. The hardware masks it to 5 or
                // 6 bits, giving the same modulo-width count as the constant path, e.g. an i32 shl
                // by 33 shifts by 1.
                load_to(RCX, b);
                a_.shift_cl(s, ra, size);
            }
        }
    }
    // b is released only after the instruction has read its register or constant.
    release(b);
    push_reg(type, ra);
}

// x86 division takes the dividend in RDX:RAX and leaves the quotient in RAX and the remainder in
// RDX. So the divisor goes to RCX and the dividend to RAX, and both operands are released once
// their values sit in those fixed registers.
void FuncCompiler::int_divide(O op, Size size) {
    const bool is_signed = op == O::I32DivS || op == O::I64DivS || op == O::I32RemS || op == O::I64RemS;
    const bool rem = op == O::I32RemS || op == O::I64RemS || op == O::I32RemU || op == O::I64RemU;
    const Value b = pop_value();
    const Value a = pop_value();
    // The result's register before the scratch ones fill.
    const Reg r = alloc_gpr();
    load_to(RCX, b);
    load_to(RAX, a);
    release(a);
    release(b);
    // A zero divisor traps for all eight operators, signed or not, before any division is emitted.
    a_.test(RCX, RCX, size);
    trap_if(kEqual, d::kDivByZero);
    Label done;
    if (is_signed) {
        Label divide;
        // Only a -1 divisor can overflow: INT_MIN / -1 would be 2^31 or 2^63, which idiv faults
        // on. Any other divisor goes straight to the sign extension.
        a_.alu_imm(Alu::Cmp, RCX, -1, size);
        a_.jcc(kNotEqual, divide);
        if (rem) {
            // x rem -1 is 0, and INT_MIN rem -1 must not reach idiv.
            a_.alu(Alu::Xor, RDX, RDX, Size::Bits32);
            a_.jmp(done);
        } else {
            // INT_MIN is built in RDX, which the sign extension overwrites anyway. Any other
            // dividend divided by -1 falls through to the ordinary idiv, e.g. 7 / -1 gives -7.
            a_.mov_imm(RDX, is64(size) ? 0x8000000000000000ull : 0x80000000ull);
            a_.alu(Alu::Cmp, RAX, RDX, size);
            trap_if(kEqual, d::kIntOverflow);
        }
        a_.bind(divide);
        // idiv needs RDX to hold the dividend's sign extension. -7 / 2 then gives -3 with
        // remainder -1, truncating toward zero.
        a_.sign_extend_ax(size);
    } else {
        // Unsigned division needs the high half of the dividend to be zero. A 32-bit xor clears
        // all of RDX.
        a_.alu(Alu::Xor, RDX, RDX, Size::Bits32);
    }
    a_.div(RCX, is_signed, size);
    a_.bind(done);
    // The early rem exit and the division meet here. rem copies RDX, which is 0 on the -1 path,
    // and division copies RAX.
    a_.mov(r, rem ? RDX : RAX, size);
    push_reg(is64(size) ? wabt::Type::I64 : wabt::Type::I32, r);
}

// setcc writes 0 or 1 into the low byte of a's register, and movzx8 clears the bits above it,
// which still held a. The result is i32 even for i64 operands.
void FuncCompiler::int_compare(Cond c, Size size) {
    const Value b = pop_value();
    const Value a = pop_value();
    const Reg ra = into_gpr(a);
    alu_with(Alu::Cmp, ra, b, size);
    release(b);
    a_.setcc(c, ra);
    a_.movzx8(ra, ra);
    push_reg(wabt::Type::I32, ra);
}

// A register-held b is used in place; b of any other kind goes through the XMM1 scratch. The
// result is then canonicalised, because x86 produces a NaN with the sign bit set for cases such as
// 0/0, and a NaN operand passes its own payload through.
void FuncCompiler::float_binary(Sse op, Size size) {
    const Value b = pop_value();
    const Value a = pop_value();
    const Xmm xa = into_xmm(a);
    Xmm xb = XMM1;
    if (b.kind == Value::Reg) {
        xb = static_cast<Xmm>(b.reg);
    } else {
        load_to(XMM1, b);
    }
    a_.sse(op, xa, xb, size);
    release(b);
    canonicalise(xa, size);
    push_reg(a.type, xa);
}

// The Sse min or max runs only on ordered, unequal inputs. x86's min and max return the second
// operand when the inputs are unordered or both zero, so the other cases are handled apart.
void FuncCompiler::float_min_max(bool is_min, Size size) {
    // NaN in, NaN out; -0 below +0.
    const Value b = pop_value();
    const Value a = pop_value();
    const Xmm xa = into_xmm(a);
    load_to(XMM1, b);
    release(b);
    Label nan, differ, done;
    a_.ucomis(xa, XMM1, size);
    a_.jcc(kParity, nan);
    a_.jcc(kNotEqual, differ);
    // Equal: only the zeros' signs can differ.
    a_.movq_from_xmm(RAX, xa, size);
    a_.movq_from_xmm(RCX, XMM1, size);
    a_.alu(is_min ? Alu::Or : Alu::And, RAX, RCX, size);
    a_.movq_to_xmm(xa, RAX, size);
    a_.jmp(done);
    a_.bind(differ);
    a_.sse(is_min ? Sse::Min : Sse::Max, xa, XMM1, size);
    a_.jmp(done);
    a_.bind(nan);
    // Either operand being NaN gives the canonical quiet NaN, whatever the operands' payloads.
    a_.mov_imm(RAX, is64(size) ? 0x7FF8000000000000ull : 0x7FC00000ull);
    a_.movq_to_xmm(xa, RAX, size);
    a_.bind(done);
    push_reg(a.type, xa);
}

// ucomis sets ZF, PF and CF all to 1 for unordered input. Each case picks flags that read false
// for a NaN, or true for Ne.
void FuncCompiler::float_compare(O op, Size size) {
    const Value b = pop_value();
    const Value a = pop_value();
    const Reg r = alloc_gpr();
    load_to(XMM0, a);
    load_to(XMM1, b);
    release(a);
    release(b);
    switch (op) {
        case O::F32Eq: case O::F64Eq:
            a_.ucomis(XMM0, XMM1, size);
            // ZF is also set for NaN, so equality needs PF clear as well, taken from RCX and ANDed
            // in. setcc writes only the low bytes, and the movzx8 at the end drops whatever lay
            // above them.
            a_.setcc(kEqual, r);
            a_.setcc(kNotParity, RCX);
            a_.alu(Alu::And, r, RCX, Size::Bits32);
            break;
        case O::F32Ne: case O::F64Ne:
            a_.ucomis(XMM0, XMM1, size);
            // Not-equal must be 1 for NaN != x, so the parity byte is ORed in.
            a_.setcc(kNotEqual, r);
            a_.setcc(kParity, RCX);
            a_.alu(Alu::Or, r, RCX, Size::Bits32);
            break;
        // Unordered sets the carry and zero flags: "above" is false then.
        case O::F32Lt: case O::F64Lt: a_.ucomis(XMM1, XMM0, size); a_.setcc(kAbove, r); break;
        case O::F32Gt: case O::F64Gt: a_.ucomis(XMM0, XMM1, size); a_.setcc(kAbove, r); break;
        case O::F32Le: case O::F64Le: a_.ucomis(XMM1, XMM0, size); a_.setcc(kAboveEqual, r); break;
        case O::F32Ge: case O::F64Ge: a_.ucomis(XMM0, XMM1, size); a_.setcc(kAboveEqual, r); break;
        default: unsupported(std::string("the operator ") + op.GetName());
    }
    a_.movzx8(r, r);
    push_reg(wabt::Type::I32, r);
}

// 0xFF is not a rounding immediate; it selects sqrt. Canonicalising covers sqrt of a negative,
// which yields x86's negative default NaN, and NaN inputs, which pass through with their payload.
void FuncCompiler::float_unary_round(std::uint8_t mode, Size size) {
    const Value a = pop_value();
    const Xmm x = into_xmm(a);
    if (mode == 0xFF) {
        a_.sse(Sse::Sqrt, x, x, size);
    } else {
        a_.round(x, x, mode, size);
    }
    canonicalise(x, size);
    push_reg(a.type, x);
}

// The trapping truncations: NaN is an invalid conversion, a value outside
// the target's range an overflow, with the exact bounds of each case.
void FuncCompiler::truncate(Size from, Size to, bool is_signed) {
    const wabt::Type result = is64(to) ? wabt::Type::I64 : wabt::Type::I32;
    // The inline signed conversion cannot produce values from 2^63 up, so unsigned 64-bit results
    // go to a helper. flush writes every stack value to its slot, so the operand is read from the
    // top slot and stays on the stack until after the call.
    if (!is_signed && is64(to)) {
        // Converted by a helper, which takes every scratch register.
        flush();
        a_.movs(XMM0, slot(height_ - 1), from);
    } else {
        const Value a = pop_value();
        load_to(XMM0, a);
        release(a);
    }
    // NaN is the only value unordered with itself, so the parity flag marks it.
    a_.ucomis(XMM0, XMM0, from);
    trap_if(kParity, d::kInvalidConversion);
    const unsigned bits = is64(to) ? 64 : 32;
    double lower, upper;
    bool lower_inclusive;
    if (is_signed) {
        // For i32 the upper bound is 2147483648 and the lower -2147483648. -2147483648.0 passes,
        // since kBelow traps only strictly below, while 2147483648.0 traps under kAboveEqual.
        upper = std::ldexp(1.0, static_cast<int>(bits - 1));
        lower = -upper;
        // -2^(bits-1) - 1 is exact as a double only for 32 bits.
        lower_inclusive = !(is64(from) && bits == 32);
        if (!lower_inclusive) lower -= 1.0;
    } else {
        // Unsigned ranges are open at both ends. The lower bound -1 excludes -1.0 but admits -0.9,
        // which truncates to 0; the upper bound 2^32 or 2^64 traps from there up.
        upper = std::ldexp(1.0, static_cast<int>(bits));
        lower = -1.0;
        lower_inclusive = false;
    }
    float_constant(XMM1, lower, from);
    a_.ucomis(XMM0, XMM1, from);
    trap_if(lower_inclusive ? kBelow : kBelowEqual, d::kIntOverflow);
    float_constant(XMM1, upper, from);
    a_.ucomis(XMM0, XMM1, from);
    trap_if(kAboveEqual, d::kIntOverflow);
    if (is_signed || !is64(to)) {
        // An unsigned 32-bit result comes out of the 64-bit conversion.
        const Reg r = alloc_gpr();
        // An unsigned 32-bit result can exceed INT32_MAX, e.g. 3000000000.0, so it is converted as
        // a signed 64-bit integer. The 32-bit move then keeps its low half.
        a_.cvtt_float_to_int(r, XMM0, is64(to) || !is_signed ? Size::Bits64 : Size::Bits32, from);
        if (!is64(to)) a_.mov(r, r, Size::Bits32);
        push_reg(result, r);
    } else {
        // The helper takes a double, so an f32 source is widened first, which is exact. XMM0
        // already holds the argument, and RAX receives the result.
        if (!is64(from)) a_.cvt_float(XMM0, XMM0, Size::Bits32);
        call_helper(reinterpret_cast<const void*>(&calls::trunc_u64));
        // The operand kept on the stack for the flush is removed only now. The result register is
        // allocated after the call, because the call takes the scratch registers.
        pop();
        const Reg r = alloc_gpr();
        a_.mov(r, RAX, Size::Bits64);
        push_reg(result, r);
    }
}

// Expects the operand on top of the stack. After the flush it is loaded from its slot into XMM0
// for floats, widened to double for F32 because each float-taking helper here takes a double, or
// into RDI for integers, with all 64 bits.
void FuncCompiler::convert_by_helper(const void* helper, wabt::Type to) {
    flush();
    const Value a = vstack_.back();
    if (is_float(a.type)) {
        a_.movs(XMM0, slot(height_ - 1), size_of(a.type));
        if (a.type == wabt::Type::F32) a_.cvt_float(XMM0, XMM0, Size::Bits32);
    } else {
        a_.mov(RDI, slot(height_ - 1), Size::Bits64);
    }
    call_helper(helper);
    pop();
    // Floats come back in XMM0 and are copied to a fresh register. Integers come back in RAX and
    // are moved at the target width, so sat_i32_s's -2147483648 keeps its low 32 bits, 0x80000000.
    if (is_float(to)) {
        const Xmm x = alloc_xmm();
        a_.movaps(x, XMM0);
        push_reg(to, x);
    } else {
        const Reg r = alloc_gpr();
        a_.mov(r, RAX, size_of(to));
        push_reg(to, r);
    }
}

void FuncCompiler::gen_numeric(O op) {
    constexpr Size b32 = Size::Bits32, b64 = Size::Bits64;
    using T = wabt::Type;
    switch (op) {
        case O::I32Add: case O::I32Sub: case O::I32Mul: case O::I32And: case O::I32Or: case O::I32Xor:
        case O::I32Shl: case O::I32ShrS: case O::I32ShrU: case O::I32Rotl: case O::I32Rotr:
            return int_binary(op, b32);
        case O::I64Add: case O::I64Sub: case O::I64Mul: case O::I64And: case O::I64Or: case O::I64Xor:
        case O::I64Shl: case O::I64ShrS: case O::I64ShrU: case O::I64Rotl: case O::I64Rotr:
            return int_binary(op, b64);
        case O::I32DivS: case O::I32DivU: case O::I32RemS: case O::I32RemU: return int_divide(op, b32);
        case O::I64DivS: case O::I64DivU: case O::I64RemS: case O::I64RemU: return int_divide(op, b64);

        case O::I32Eq: return int_compare(kEqual, b32);
        case O::I32Ne: return int_compare(kNotEqual, b32);
        case O::I32LtS: return int_compare(kLess, b32);
        case O::I32LtU: return int_compare(kBelow, b32);
        case O::I32GtS: return int_compare(kGreater, b32);
        case O::I32GtU: return int_compare(kAbove, b32);
        case O::I32LeS: return int_compare(kLessEqual, b32);
        case O::I32LeU: return int_compare(kBelowEqual, b32);
        case O::I32GeS: return int_compare(kGreaterEqual, b32);
        case O::I32GeU: return int_compare(kAboveEqual, b32);
        case O::I64Eq: return int_compare(kEqual, b64);
        case O::I64Ne: return int_compare(kNotEqual, b64);
        case O::I64LtS: return int_compare(kLess, b64);
        case O::I64LtU: return int_compare(kBelow, b64);
        case O::I64GtS: return int_compare(kGreater, b64);
        case O::I64GtU: return int_compare(kAbove, b64);
        case O::I64LeS: return int_compare(kLessEqual, b64);
        case O::I64LeU: return int_compare(kBelowEqual, b64);
        case O::I64GeS: return int_compare(kGreaterEqual, b64);
        case O::I64GeU: return int_compare(kAboveEqual, b64);

        // test of a register with itself sets ZF only for zero; i64 operands are tested in full.
        // The operand's register is reused for the i32 result.
        case O::I32Eqz: case O::I64Eqz: {
            const Reg r = into_gpr(pop_value());
            a_.test(r, r, op == O::I64Eqz ? b64 : b32);
            a_.setcc(kEqual, r);
            a_.movzx8(r, r);
            return push_reg(T::I32, r);
        }
        case O::I32Clz: case O::I64Clz: case O::I32Ctz: case O::I64Ctz: case O::I32Popcnt: case O::I64Popcnt: {
            const Size size = op == O::I64Clz || op == O::I64Ctz || op == O::I64Popcnt ? b64 : b32;
            // One emitter serves all three counts; the byte chosen here is the only difference
            // between them. The count replaces the operand in its own register, at the operand's
            // width.
            const std::uint8_t code = (op == O::I32Clz || op == O::I64Clz)   ? 0xBD
                                      : (op == O::I32Ctz || op == O::I64Ctz) ? 0xBC
                                                                             : 0xB8;
            const Reg r = into_gpr(pop_value());
            a_.bit_count(code, r, r, size);
            return push_reg(is64(size) ? T::I64 : T::I32, r);
        }
        case O::I32Extend8S: case O::I32Extend16S: case O::I64Extend8S: case O::I64Extend16S:
        case O::I64Extend32S: case O::I64ExtendI32S: case O::I64ExtendI32U: case O::I32WrapI64: {
            // Each form sign-extends the operand's own low 8, 16 or 32 bits in place, e.g.
            // I32Extend8S of 0x000000FF yields 0xFFFFFFFF, -1.
            const Reg r = into_gpr(pop_value());
            switch (op) {
                case O::I32Extend8S: a_.load_sx8(r, r, Size::Bits32); break;
                case O::I32Extend16S: a_.load_sx16(r, r, Size::Bits32); break;
                case O::I64Extend8S: a_.load_sx8(r, r, Size::Bits64); break;
                case O::I64Extend16S: a_.load_sx16(r, r, Size::Bits64); break;
                case O::I64Extend32S: case O::I64ExtendI32S: a_.load_sx32(r, r); break;
                // A 32-bit move clears the upper half.
                default: a_.mov(r, r, Size::Bits32); break;
            }
            // Wrap and the two i32 sign extensions produce i32; the rest, including both
            // i32-to-i64 extensions, produce i64.
            const bool to_i64 = op != O::I32Extend8S && op != O::I32Extend16S && op != O::I32WrapI64;
            return push_reg(to_i64 ? T::I64 : T::I32, r);
        }
        case O::I32ReinterpretF32: case O::I64ReinterpretF64: case O::F32ReinterpretI32: case O::F64ReinterpretI64: {
            const T to = op == O::I32ReinterpretF32   ? T::I32
                         : op == O::I64ReinterpretF64 ? T::I64
                         : op == O::F32ReinterpretI32 ? T::F32
                                                      : T::F64;
            // A value in a register must change register class, since floats live in XMM registers
            // and integers in general ones. v.reg holds the number for whichever class the value
            // is in.
            Value v = pop_value();
            if (v.kind != Value::Reg) {
                // The same bits, read as the other type.
                v.type = to;
                return push_value(v);
            }
            // A float target means the source is an integer in a general register, so its bits
            // move into a new XMM register; otherwise the reverse.
            if (is_float(to)) {
                const Xmm x = alloc_xmm();
                a_.movq_to_xmm(x, static_cast<Reg>(v.reg), size_of(to));
                release(v);
                return push_reg(to, x);
            }
            const Reg r = alloc_gpr();
            a_.movq_from_xmm(r, static_cast<Xmm>(v.reg), size_of(to));
            release(v);
            return push_reg(to, r);
        }

        case O::F32Add: return float_binary(Sse::Add, b32);
        case O::F32Sub: return float_binary(Sse::Sub, b32);
        case O::F32Mul: return float_binary(Sse::Mul, b32);
        case O::F32Div: return float_binary(Sse::Div, b32);
        case O::F64Add: return float_binary(Sse::Add, b64);
        case O::F64Sub: return float_binary(Sse::Sub, b64);
        case O::F64Mul: return float_binary(Sse::Mul, b64);
        case O::F64Div: return float_binary(Sse::Div, b64);
        case O::F32Min: return float_min_max(true, b32);
        case O::F32Max: return float_min_max(false, b32);
        case O::F64Min: return float_min_max(true, b64);
        case O::F64Max: return float_min_max(false, b64);
        // Shifting left then right by one clears a's sign bit, and shifting right then left by 31
        // or 63 keeps only b's. OR joins them: f32 2.0 (0x40000000) with -0.0 (0x80000000) gives
        // 0xC0000000, -2.0.
        case O::F32Copysign: case O::F64Copysign: {
            const Size size = op == O::F64Copysign ? b64 : b32;
            const Value b = pop_value();
            const Value a = pop_value();
            const Xmm x = into_xmm(a);
            load_to(XMM1, b);
            release(b);
            a_.movq_from_xmm(RAX, x, size);
            a_.movq_from_xmm(RCX, XMM1, size);
            a_.shift_imm(Shift::Shl, RAX, 1, size);
            a_.shift_imm(Shift::Shr, RAX, 1, size);
            a_.shift_imm(Shift::Shr, RCX, is64(size) ? 63 : 31, size);
            a_.shift_imm(Shift::Shl, RCX, is64(size) ? 63 : 31, size);
            a_.alu(Alu::Or, RAX, RCX, size);
            a_.movq_to_xmm(x, RAX, size);
            return push_reg(a.type, x);
        }
        case O::F32Eq: case O::F32Ne: case O::F32Lt: case O::F32Gt: case O::F32Le: case O::F32Ge:
            return float_compare(op, b32);
        case O::F64Eq: case O::F64Ne: case O::F64Lt: case O::F64Gt: case O::F64Le: case O::F64Ge:
            return float_compare(op, b64);
        // Only the sign bit changes, cleared for abs and flipped for neg, e.g. neg of 0x3F800000
        // (1.0f) gives 0xBF800000.
        case O::F32Abs: case O::F64Abs: case O::F32Neg: case O::F64Neg: {
            const Size size = op == O::F64Abs || op == O::F64Neg ? b64 : b32;
            const bool abs = op == O::F32Abs || op == O::F64Abs;
            const Value a = pop_value();
            const Xmm x = into_xmm(a);
            a_.movq_from_xmm(RAX, x, size);
            if (abs) {
                a_.bit_reset(RAX, is64(size) ? 63 : 31, size);
            } else {
                a_.bit_complement(RAX, is64(size) ? 63 : 31, size);
            }
            a_.movq_to_xmm(x, RAX, size);
            return push_reg(a.type, x);
        }
        // roundss modes with the precision exception suppressed.
        case O::F32Sqrt: return float_unary_round(0xFF, b32);
        case O::F64Sqrt: return float_unary_round(0xFF, b64);
        // Nearest rounds ties to even: 2.5 gives 2.0 and 3.5 gives 4.0.
        case O::F32Nearest: return float_unary_round(0x08, b32);
        case O::F64Nearest: return float_unary_round(0x08, b64);
        case O::F32Floor: return float_unary_round(0x09, b32);
        case O::F64Floor: return float_unary_round(0x09, b64);
        case O::F32Ceil: return float_unary_round(0x0A, b32);
        case O::F64Ceil: return float_unary_round(0x0A, b64);
        case O::F32Trunc: return float_unary_round(0x0B, b32);
        case O::F64Trunc: return float_unary_round(0x0B, b64);

        case O::I32TruncF32S: return truncate(b32, b32, true);
        case O::I32TruncF32U: return truncate(b32, b32, false);
        case O::I32TruncF64S: return truncate(b64, b32, true);
        case O::I32TruncF64U: return truncate(b64, b32, false);
        case O::I64TruncF32S: return truncate(b32, b64, true);
        case O::I64TruncF32U: return truncate(b32, b64, false);
        case O::I64TruncF64S: return truncate(b64, b64, true);
        case O::I64TruncF64U: return truncate(b64, b64, false);
        // Both float widths share a helper, since convert_by_helper first widens an f32 exactly to
        // double.
        case O::I32TruncSatF32S: case O::I32TruncSatF64S:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::sat_i32_s), T::I32);
        case O::I32TruncSatF32U: case O::I32TruncSatF64U:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::sat_i32_u), T::I32);
        case O::I64TruncSatF32S: case O::I64TruncSatF64S:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::sat_i64_s), T::I64);
        case O::I64TruncSatF32U: case O::I64TruncSatF64U:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::sat_i64_u), T::I64);

        case O::F32ConvertI32S: case O::F64ConvertI32S: case O::F32ConvertI64S: case O::F64ConvertI64S:
        case O::F32ConvertI32U: case O::F64ConvertI32U: {
            const Size float_size = op == O::F64ConvertI32S || op == O::F64ConvertI64S || op == O::F64ConvertI32U ? b64 : b32;
            const bool from_i64 = op == O::F32ConvertI64S || op == O::F64ConvertI64S;
            const bool u32 = op == O::F32ConvertI32U || op == O::F64ConvertI32U;
            const Value a = pop_value();
            const Xmm x = alloc_xmm();
            // Zero-extended, an unsigned 32-bit value converts exactly as a
            // signed 64-bit one.
            load_to(RAX, a);
            release(a);
            // The integer width is 64 for i64 and u32 sources, so 0xFFFFFFFF converts to
            // 4294967295 rather than -1.
            a_.cvt_int_to_float(x, RAX, from_i64 || u32 ? b64 : b32, float_size);
            return push_reg(is64(float_size) ? T::F64 : T::F32, x);
        }
        // Values from 2^63 up don't fit the signed conversion instruction, so a helper converts
        // them.
        case O::F32ConvertI64U:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::f32_from_u64), T::F32);
        case O::F64ConvertI64U:
            return convert_by_helper(reinterpret_cast<const void*>(&calls::f64_from_u64), T::F64);
        // The narrowed value is canonicalised at 32 bits, so a NaN comes out as 0x7FC00000
        // whatever its payload.
        case O::F32DemoteF64: {
            const Xmm x = into_xmm(pop_value());
            a_.cvt_float(x, x, Size::Bits64);
            canonicalise(x, b32);
            return push_reg(T::F32, x);
        }
        // Widening is exact for every finite f32.
        case O::F64PromoteF32: {
            const Xmm x = into_xmm(pop_value());
            a_.cvt_float(x, x, Size::Bits32);
            return push_reg(T::F64, x);
        }
        // Any numeric operator not matched above stops compilation here.
        default: unsupported(std::string("the operator ") + op.GetName());
    }
}

}  // namespace engine_plugins::wasm::baseline
