#pragma once

// A small x86-64 assembler: exactly the instruction forms the baseline
// compiler emits, encoded into a byte buffer, with labels that forward jumps
// are patched to. Operands follow Intel order (destination first).

#include <cstdint>
#include <vector>

namespace engine_plugins::wasm::baseline {

enum Reg : std::uint8_t { RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15 };
enum Xmm : std::uint8_t { XMM0, XMM1, XMM2, XMM3, XMM4, XMM5, XMM6, XMM7 };

// An operand's size: i32 or i64 for integer forms (REX.W), f32 or f64 for
// the scalar SSE forms (ss or sd).
enum class Size : std::uint8_t { Bits32, Bits64 };
constexpr bool is64(Size s) { return s == Size::Bits64; }

// Condition codes, as the low nibble of Jcc, SETcc and CMOVcc.
enum Cond : std::uint8_t {
    kOverflow = 0x0,
    kBelow = 0x2,       // unsigned <, carry
    kAboveEqual = 0x3,  // unsigned >=
    kEqual = 0x4,
    kNotEqual = 0x5,
    kBelowEqual = 0x6,  // unsigned <=
    kAbove = 0x7,       // unsigned >
    kSign = 0x8,
    kNotSign = 0x9,
    kParity = 0xA,
    kNotParity = 0xB,
    kLess = 0xC,  // signed
    kGreaterEqual = 0xD,
    kLessEqual = 0xE,
    kGreater = 0xF,
};

// [base + index * scale + disp]; no index when `index` is RSP.
struct Mem {
    Reg base;
    std::int32_t disp = 0;
    Reg index = RSP;
    std::uint8_t scale = 1;
};
inline Mem at(Reg base, std::int32_t disp = 0) { return Mem{base, disp}; }
inline Mem at(Reg base, Reg index, std::int32_t disp = 0) { return Mem{base, disp, index, 1}; }

// Integer operations of the 0x01..0x39 family: the /digit of their 0x81 form.
enum class Alu : std::uint8_t { Add = 0, Or = 1, And = 4, Sub = 5, Xor = 6, Cmp = 7 };
enum class Shift : std::uint8_t { Rol = 0, Ror = 1, Shl = 4, Shr = 5, Sar = 7 };
// Scalar SSE arithmetic: the second opcode byte.
enum class Sse : std::uint8_t { Sqrt = 0x51, Add = 0x58, Mul = 0x59, Sub = 0x5C, Min = 0x5D, Div = 0x5E, Max = 0x5F };

class Assembler {
public:
    struct Label {
        std::int64_t at = -1;                 // its offset once bound
        std::vector<std::uint32_t> fixups;    // rel32 fields waiting for it
    };

    std::vector<std::uint8_t>& code() { return code_; }
    std::size_t size() const { return code_.size(); }

    void bind(Label& l);
    // A 32-bit offset field at `field` that should reach `target`.
    void patch_rel32(std::uint32_t field, std::int64_t target);
    void patch_u32(std::uint32_t at, std::uint32_t value);

    // --- moves -------------------------------------------------------------
    void mov(Reg dst, Reg src, Size size = Size::Bits64);          // register to register
    void mov(Reg dst, const Mem& src, Size size = Size::Bits64);   // load 32 or 64 bits
    void mov(const Mem& dst, Reg src, Size size = Size::Bits64);   // store 32 or 64 bits
    void mov_imm(Reg dst, std::uint64_t value);             // any constant
    void mov_imm(const Mem& dst, std::int32_t value, Size size);  // sign-extended when wide
    void store8(const Mem& dst, Reg src);
    void store16(const Mem& dst, Reg src);
    void load_zx8(Reg dst, const Mem& src);
    void load_zx16(Reg dst, const Mem& src);
    void load_sx8(Reg dst, const Mem& src, Size size);
    void load_sx16(Reg dst, const Mem& src, Size size);
    void load_sx32(Reg dst, const Mem& src);  // movsxd
    void lea(Reg dst, const Mem& src);
    // lea dst, [base + disp32] in 7 bytes whatever the displacement, so that
    // it can be patched (patch_u32 at the start + 3) or made a nop; base
    // neither RSP nor R12.
    std::uint32_t lea_patchable(Reg dst, Reg base, std::int32_t disp);
    void nop7(std::uint32_t at);
    void lea_rip(Reg dst, Label& target);

    // --- integer arithmetic ------------------------------------------------
    void alu(Alu op, Reg dst, Reg src, Size size);
    void alu(Alu op, Reg dst, const Mem& src, Size size);
    void alu_imm(Alu op, Reg dst, std::int32_t imm, Size size);
    void alu_imm(Alu op, const Mem& dst, std::int32_t imm, Size size);
    void test(Reg a, Reg b, Size size);
    void imul(Reg dst, const Mem& src, Size size);
    void imul(Reg dst, Reg src, Size size);
    void div(Reg src, bool is_signed, Size size);  // rdx:rax / src
    void sign_extend_ax(Size size);                // cdq / cqo
    void shift_cl(Shift op, Reg dst, Size size);
    void shift_imm(Shift op, Reg dst, std::uint8_t n, Size size);
    void bit_count(std::uint8_t opcode, Reg dst, const Mem& src, Size size);  // F3 0F xx: popcnt, tzcnt, lzcnt
    void setcc(Cond c, Reg dst);  // dst's low byte; RAX..RBX only
    void movzx8(Reg dst, Reg src);
    void cmov(Cond c, Reg dst, Reg src, Size size);
    void bit_reset(const Mem& dst, std::uint8_t bit, Size size);       // btr
    void bit_complement(const Mem& dst, std::uint8_t bit, Size size);  // btc
    void bit_reset(Reg dst, std::uint8_t bit, Size size);
    void bit_complement(Reg dst, std::uint8_t bit, Size size);
    void imul_imm(Reg dst, Reg src, std::int32_t imm, Size size);
    void bit_count(std::uint8_t opcode, Reg dst, Reg src, Size size);
    void load_sx8(Reg dst, Reg src, Size size);   // movsx from a register's low byte
    void load_sx16(Reg dst, Reg src, Size size);
    void load_sx32(Reg dst, Reg src);              // movsxd from a register

    // --- control -----------------------------------------------------------
    void jmp(Label& l);
    void jcc(Cond c, Label& l);
    void jmp(Reg target);
    void call(Reg target);
    // A call to an offset not known yet: the rel32 field's position.
    std::uint32_t call_rel32();
    void ret();
    void push(Reg r);
    void pop(Reg r);
    void rep_stosq();

    // --- scalar floating point ---------------------------------------------
    void movs(Xmm dst, const Mem& src, Size size);  // movss / movsd load
    void movs(const Mem& dst, Xmm src, Size size);  // movss / movsd store
    void movq_to_xmm(Xmm dst, Reg src, Size size);  // movd / movq
    void movaps(Xmm dst, Xmm src);
    void movq_from_xmm(Reg dst, Xmm src, Size size);
    void sse(Sse op, Xmm dst, Xmm src, Size size);
    void ucomis(Xmm a, Xmm b, Size size);
    void round(Xmm dst, Xmm src, std::uint8_t mode, Size size);  // roundss / roundsd
    void cvt_int_to_float(Xmm dst, Reg src, Size int_size, Size float_size);
    void cvtt_float_to_int(Reg dst, Xmm src, Size int_size, Size float_size);
    void cvt_float(Xmm dst, Xmm src, Size from);  // cvtss2sd / cvtsd2ss

private:
    void byte(std::uint8_t b) { code_.push_back(b); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    // REX when any bit is needed (or `force`, for the low bytes of SIL..DIL).
    void rex(bool w, unsigned reg, unsigned index, unsigned base, bool force = false);
    void modrm_mem(unsigned reg, const Mem& m);
    void modrm_reg(unsigned reg, unsigned rm) { byte(static_cast<std::uint8_t>(0xC0 | ((reg & 7) << 3) | (rm & 7))); }
    // An instruction with a memory operand: [prefix] REX opcode... modrm.
    void op_mem(std::initializer_list<std::uint8_t> prefix, bool w, std::initializer_list<std::uint8_t> opcode,
                unsigned reg, const Mem& m, bool force_rex = false);
    void op_reg(std::initializer_list<std::uint8_t> prefix, bool w, std::initializer_list<std::uint8_t> opcode,
                unsigned reg, unsigned rm, bool force_rex = false);
    void jump_to(Label& l, std::initializer_list<std::uint8_t> opcode);

    std::vector<std::uint8_t> code_;
};

}  // namespace engine_plugins::wasm::baseline
