/*
 * Encodes x86-64 instructions into a growing byte vector. Each public emitter chooses a legacy
 * prefix, the REX.W flag, the opcode bytes and the operands, then hands them to op_reg or op_mem.
 * Those two write the prefix, the REX byte, the opcode and the ModRM byte, and for memory operands
 * also the SIB byte and the displacement. Jumps and RIP-relative leas to an unbound Label write a
 * zeroed rel32 field and record its offset in the label; bind later patches every recorded field,
 * while a label that is already bound is patched at once. Offsets are 32-bit, so the buffer must
 * stay under 4 GiB and every jump must stay within the int32 range.
 */
#include "x64_assembler.hpp"

#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace engine_plugins::wasm::baseline {

// Little-endian, low byte first: 0x11223344 is emitted as 44 33 22 11.
void Assembler::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Assembler::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites four bytes that were already emitted, with no bounds check, so at + 3 must be below
// size().
void Assembler::patch_u32(std::uint32_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) code_[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Assembler::patch_rel32(std::uint32_t field, std::int64_t target) {
    // A rel32 counts from the byte after its field, which is the end of the instruction for every
    // field this file creates. Example: a field at 100 that should reach 40 gets 40 - 104 = -60.
    const std::int64_t rel = target - (static_cast<std::int64_t>(field) + 4);
    if (rel < INT32_MIN || rel > INT32_MAX) throw std::runtime_error("code too large for 32-bit jumps");
    patch_u32(field, static_cast<std::uint32_t>(static_cast<std::int32_t>(rel)));
}

void Assembler::bind(Label& l) {
    // The label's position is the current end of the code. Every earlier jump queued in fixups is
    // patched now, and jumps emitted later see at >= 0 and are patched as they are written.
    l.at = static_cast<std::int64_t>(code_.size());
    for (std::uint32_t f : l.fixups) patch_rel32(f, l.at);
    l.fixups.clear();
}

void Assembler::rex(bool w, unsigned reg, unsigned index, unsigned base, bool force) {
    // The fixed high nibble 0x40 takes W (8), then bit 3 of reg (4), of index (2) and of base (1).
    // Example: rex(true, R9, 0, RAX) gives 0x40|8|4 = 0x4C.
    const std::uint8_t r = static_cast<std::uint8_t>(0x40 | (w ? 8 : 0) | ((reg & 8) ? 4 : 0) | ((index & 8) ? 2 : 0) |
                                                     ((base & 8) ? 1 : 0));
    // A bare 0x40 changes nothing except which byte registers numbers 4 to 7 select, so it is
    // dropped unless force asks for it.
    if (r != 0x40 || force) byte(r);
}

void Assembler::modrm_mem(unsigned reg, const Mem& m) {
    const unsigned base = m.base & 7;
    const bool has_index = m.index != RSP;
    // [rbp]/[r13] have no form without a displacement; [rsp]/[r12] need a SIB.
    unsigned mod;
    // Mod picks the displacement size: 0 for none, 1 for disp8, 2 for disp32. at(RBP) therefore
    // gets mod 1 with a zero byte, and at(RAX, 200) gets mod 2 with four bytes.
    if (m.disp == 0 && base != 5) {
        mod = 0;
    } else if (m.disp >= -128 && m.disp <= 127) {
        mod = 1;
    } else {
        mod = 2;
    }
    // An rm value of 4 means a SIB byte follows. A SIB is therefore needed both for a real index
    // and for a base whose low bits are 4 (RSP, R12).
    if (has_index || base == 4) {
        byte(static_cast<std::uint8_t>((mod << 6) | ((reg & 7) << 3) | 4));
        unsigned ss = 0;
        switch (m.scale) {
            case 1: ss = 0; break;
            case 2: ss = 1; break;
            case 4: ss = 2; break;
            case 8: ss = 3; break;
            // SIB can express only the scales 1, 2, 4 and 8; any other value throws.
            default: throw std::logic_error("bad scale");
        }
        // An index field of 4 in the SIB means no index, which is how [rsp + disp] is encoded.
        const unsigned index = has_index ? (m.index & 7) : 4;
        byte(static_cast<std::uint8_t>((ss << 6) | (index << 3) | base));
    } else {
        byte(static_cast<std::uint8_t>((mod << 6) | ((reg & 7) << 3) | base));
    }
    // The displacement comes last, after ModRM and SIB; it is truncated to the width that mod
    // chose.
    if (mod == 1) byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(m.disp)));
    if (mod == 2) u32(static_cast<std::uint32_t>(m.disp));
}

void Assembler::op_mem(std::initializer_list<std::uint8_t> prefix, bool w, std::initializer_list<std::uint8_t> opcode,
                       unsigned reg, const Mem& m, bool force_rex) {
    // Legacy prefixes must come before REX, and REX must come directly before the opcode. Putting
    // the prefix after REX would make the CPU ignore the REX byte.
    for (auto p : prefix) byte(p);
    rex(w, reg, m.index == RSP ? 0 : m.index, m.base, force_rex);
    for (auto o : opcode) byte(o);
    modrm_mem(reg, m);
}

void Assembler::op_reg(std::initializer_list<std::uint8_t> prefix, bool w, std::initializer_list<std::uint8_t> opcode,
                       unsigned reg, unsigned rm, bool force_rex) {
    for (auto p : prefix) byte(p);
    rex(w, reg, 0, rm, force_rex);
    for (auto o : opcode) byte(o);
    // modrm_reg uses mod 3, register-direct. reg is the /digit or the second register, and rm is
    // the register operand.
    modrm_reg(reg, rm);
}

// --- moves -----------------------------------------------------------------

void Assembler::mov(Reg dst, Reg src, Size size) { op_reg({}, is64(size), {0x89}, src, dst); }
// The 0x8B form puts the destination in the reg field. In the 0x89 forms (register move and store)
// the reg field holds the source, so the argument order passed to op_reg and op_mem swaps.
void Assembler::mov(Reg dst, const Mem& src, Size size) { op_mem({}, is64(size), {0x8B}, dst, src); }
void Assembler::mov(const Mem& dst, Reg src, Size size) { op_mem({}, is64(size), {0x89}, src, dst); }

void Assembler::mov_imm(Reg dst, std::uint64_t value) {
    // Chooses the shortest form. Example: 0xFFFFFFFF takes the 5-byte mov r32 form (6 bytes for R8
    // and up); 0xFFFFFFFFFFFFFFFF takes the 7-byte sign-extended form; 0x100000000 needs the
    // 10-byte imm64 form.
    if (value <= 0xFFFFFFFFull) {
        // mov r32, imm32 clears the upper half.
        rex(false, 0, 0, dst);
        byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
        u32(static_cast<std::uint32_t>(value));
    } else if (static_cast<std::int64_t>(value) >= INT32_MIN && static_cast<std::int64_t>(value) < 0) {
        // A value that is negative as an int64 but at least INT32_MIN survives sign-extension from
        // imm32, so C7 /0 with REX.W is enough.
        op_reg({}, true, {0xC7}, 0, dst);
        u32(static_cast<std::uint32_t>(value));
    } else {
        // Everything else needs REX.W B8+r followed by a full eight-byte immediate.
        rex(true, 0, 0, dst);
        byte(static_cast<std::uint8_t>(0xB8 + (dst & 7)));
        u64(value);
    }
}

void Assembler::mov_imm(const Mem& dst, std::int32_t value, Size size) {
    // The imm32 is sign-extended when size is Bits64, so a stored constant must fit in int32.
    op_mem({}, is64(size), {0xC7}, 0, dst);
    u32(static_cast<std::uint32_t>(value));
}

// Without REX, byte registers 4 to 7 mean AH to BH. Forcing REX makes RSP..RDI select SPL..DIL;
// for R8 and up the REX byte is already present.
void Assembler::store8(const Mem& dst, Reg src) { op_mem({}, false, {0x88}, src, dst, src >= RSP); }
// The 0x66 operand-size prefix turns the 32-bit 0x89 store into a 16-bit store.
void Assembler::store16(const Mem& dst, Reg src) { op_mem({0x66}, false, {0x89}, src, dst); }
// No REX.W is needed: writing a 32-bit destination already zeroes bits 32 to 63.
void Assembler::load_zx8(Reg dst, const Mem& src) { op_mem({}, false, {0x0F, 0xB6}, dst, src); }
void Assembler::load_zx16(Reg dst, const Mem& src) { op_mem({}, false, {0x0F, 0xB7}, dst, src); }
void Assembler::load_sx8(Reg dst, const Mem& src, Size size) { op_mem({}, is64(size), {0x0F, 0xBE}, dst, src); }
void Assembler::load_sx16(Reg dst, const Mem& src, Size size) { op_mem({}, is64(size), {0x0F, 0xBF}, dst, src); }
// movsxd always writes a 64-bit destination, so W is fixed.
void Assembler::load_sx32(Reg dst, const Mem& src) { op_mem({}, true, {0x63}, dst, src); }
void Assembler::lea(Reg dst, const Mem& src) { op_mem({}, true, {0x8D}, dst, src); }

std::uint32_t Assembler::lea_patchable(Reg dst, Reg base, std::int32_t disp) {
    // A base with low bits 4 would need a SIB byte, which would make the instruction 8 bytes long
    // and move the displacement away from +3.
    if ((base & 7) == 4) throw std::logic_error("lea_patchable with a SIB base");
    const auto at = static_cast<std::uint32_t>(code_.size());
    // REX.W (0x48) is always written, and ModRM mod 2 forces a disp32 even for 0. That keeps the
    // instruction at exactly 7 bytes: REX, opcode, ModRM and four displacement bytes.
    byte(static_cast<std::uint8_t>(0x48 | ((dst & 8) ? 4 : 0) | ((base & 8) ? 1 : 0)));
    byte(0x8D);
    byte(static_cast<std::uint8_t>(0x80 | ((dst & 7) << 3) | (base & 7)));
    u32(static_cast<std::uint32_t>(disp));
    return at;
}

// Overwrites the 7 bytes at `at`, such as a start returned by lea_patchable, with an instruction
// of the same length, so later code keeps its offsets.
void Assembler::nop7(std::uint32_t at) {
    static constexpr std::uint8_t kNop7[7] = {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00};
    for (int i = 0; i < 7; ++i) code_[at + i] = kNop7[i];
}

void Assembler::lea_rip(Reg dst, Label& target) {
    rex(true, dst, 0, 0);
    byte(0x8D);
    // Mod 0 with rm 5 means RIP-relative disp32 in 64-bit mode. It is measured from the end of the
    // instruction, which is the end of the field written next.
    byte(static_cast<std::uint8_t>(((dst & 7) << 3) | 5));
    const auto field = static_cast<std::uint32_t>(code_.size());
    u32(0);
    // A label that is already bound is a backward reference and is resolved now. Otherwise the
    // field waits in fixups until bind.
    if (target.at >= 0) {
        patch_rel32(field, target.at);
    } else {
        target.fixups.push_back(field);
    }
}

// --- integer arithmetic ----------------------------------------------------

void Assembler::alu(Alu op, Reg dst, Reg src, Size size) {
    // (op << 3) | 1 is the "r/m, reg" form with src in the reg field. Example: Sub = 5 gives 0x29,
    // and Cmp = 7 gives 0x39.
    op_reg({}, is64(size), {static_cast<std::uint8_t>((static_cast<unsigned>(op) << 3) | 1)}, src, dst);
}

void Assembler::alu(Alu op, Reg dst, const Mem& src, Size size) {
    // (op << 3) | 3 is the "reg, r/m" direction, so dst goes in the reg field. Example: Cmp gives
    // 0x3B.
    op_mem({}, is64(size), {static_cast<std::uint8_t>((static_cast<unsigned>(op) << 3) | 3)}, dst, src);
}

void Assembler::alu_imm(Alu op, Reg dst, std::int32_t imm, Size size) {
    // 0x83 takes a sign-extended imm8 and saves three bytes. Example: 100 fits, while 200 uses
    // 0x81 with an imm32. In both forms op goes in the reg field as the /digit.
    if (imm >= -128 && imm <= 127) {
        op_reg({}, is64(size), {0x83}, static_cast<unsigned>(op), dst);
        byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
    } else {
        op_reg({}, is64(size), {0x81}, static_cast<unsigned>(op), dst);
        u32(static_cast<std::uint32_t>(imm));
    }
}

void Assembler::alu_imm(Alu op, const Mem& dst, std::int32_t imm, Size size) {
    if (imm >= -128 && imm <= 127) {
        op_mem({}, is64(size), {0x83}, static_cast<unsigned>(op), dst);
        byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
    } else {
        op_mem({}, is64(size), {0x81}, static_cast<unsigned>(op), dst);
        u32(static_cast<std::uint32_t>(imm));
    }
}

void Assembler::test(Reg a, Reg b, Size size) { op_reg({}, is64(size), {0x85}, b, a); }
void Assembler::imul(Reg dst, const Mem& src, Size size) { op_mem({}, is64(size), {0x0F, 0xAF}, dst, src); }
void Assembler::imul(Reg dst, Reg src, Size size) { op_reg({}, is64(size), {0x0F, 0xAF}, dst, src); }
// F7 /6 is div and /7 is idiv. The dividend is rdx:rax (edx:eax for 32-bit), so rdx must be set
// first, for example by sign_extend_ax for signed division.
void Assembler::div(Reg src, bool is_signed, Size size) { op_reg({}, is64(size), {0xF7}, is_signed ? 7 : 6, src); }

void Assembler::sign_extend_ax(Size size) {
    // 0x99 alone is cdq. With REX.W it becomes cqo, which fills rdx with the sign of rax.
    if (is64(size)) byte(0x48);
    byte(0x99);
}

// The count comes from CL; the CPU masks it to 5 bits for 32-bit operands and 6 bits for 64-bit
// ones.
void Assembler::shift_cl(Shift op, Reg dst, Size size) { op_reg({}, is64(size), {0xD3}, static_cast<unsigned>(op), dst); }

void Assembler::shift_imm(Shift op, Reg dst, std::uint8_t n, Size size) {
    op_reg({}, is64(size), {0xC1}, static_cast<unsigned>(op), dst);
    byte(n);
}

void Assembler::bit_count(std::uint8_t opcode, Reg dst, const Mem& src, Size size) {
    op_mem({0xF3}, is64(size), {0x0F, opcode}, dst, src);
}

// setcc writes only the low byte, so the upper bits of dst keep their old value. For registers RSP
// and up, REX is forced so that byte register 4 to 7 is not read as AH..BH.
void Assembler::setcc(Cond c, Reg dst) { op_reg({}, false, {0x0F, static_cast<std::uint8_t>(0x90 | c)}, 0, dst, dst >= RSP); }
void Assembler::movzx8(Reg dst, Reg src) { op_reg({}, false, {0x0F, 0xB6}, dst, src, src >= RSP); }
void Assembler::cmov(Cond c, Reg dst, Reg src, Size size) {
    op_reg({}, is64(size), {0x0F, static_cast<std::uint8_t>(0x40 | c)}, dst, src);
}

void Assembler::bit_reset(const Mem& dst, std::uint8_t bit, Size size) {
    // 0F BA /6 with an imm8 bit number is btr; /7 is btc. The bit index is taken modulo the
    // operand width.
    op_mem({}, is64(size), {0x0F, 0xBA}, 6, dst);
    byte(bit);
}

void Assembler::bit_complement(const Mem& dst, std::uint8_t bit, Size size) {
    op_mem({}, is64(size), {0x0F, 0xBA}, 7, dst);
    byte(bit);
}

void Assembler::bit_reset(Reg dst, std::uint8_t bit, Size size) {
    op_reg({}, is64(size), {0x0F, 0xBA}, 6, dst);
    byte(bit);
}

void Assembler::bit_complement(Reg dst, std::uint8_t bit, Size size) {
    op_reg({}, is64(size), {0x0F, 0xBA}, 7, dst);
    byte(bit);
}

// In the three-operand imul, dst is the reg field and src is r/m. 6B takes an imm8 and 69 an
// imm32, with the same size choice as alu_imm.
void Assembler::imul_imm(Reg dst, Reg src, std::int32_t imm, Size size) {
    if (imm >= -128 && imm <= 127) {
        op_reg({}, is64(size), {0x6B}, dst, src);
        byte(static_cast<std::uint8_t>(static_cast<std::int8_t>(imm)));
    } else {
        op_reg({}, is64(size), {0x69}, dst, src);
        u32(static_cast<std::uint32_t>(imm));
    }
}

void Assembler::bit_count(std::uint8_t opcode, Reg dst, Reg src, Size size) {
    op_reg({0xF3}, is64(size), {0x0F, opcode}, dst, src);
}

// The same forced REX as store8, so that a source from RSP to RDI reads SPL..DIL.
void Assembler::load_sx8(Reg dst, Reg src, Size size) { op_reg({}, is64(size), {0x0F, 0xBE}, dst, src, src >= RSP); }
void Assembler::load_sx16(Reg dst, Reg src, Size size) { op_reg({}, is64(size), {0x0F, 0xBF}, dst, src); }
void Assembler::load_sx32(Reg dst, Reg src) { op_reg({}, true, {0x63}, dst, src); }

// --- control ---------------------------------------------------------------

void Assembler::jump_to(Label& l, std::initializer_list<std::uint8_t> opcode) {
    for (auto o : opcode) byte(o);
    const auto field = static_cast<std::uint32_t>(code_.size());
    u32(0);
    // Every jump uses a rel32 even when a short form would fit. The field is therefore always 4
    // bytes wide and can always be patched in place.
    if (l.at >= 0) {
        patch_rel32(field, l.at);
    } else {
        l.fixups.push_back(field);
    }
}

void Assembler::jmp(Label& l) { jump_to(l, {0xE9}); }
void Assembler::jcc(Cond c, Label& l) { jump_to(l, {0x0F, static_cast<std::uint8_t>(0x80 | c)}); }
// FF /4 is an indirect jmp and FF /2 an indirect call. Both default to 64-bit operands, so W stays
// clear, and REX appears only for R8 and up.
void Assembler::jmp(Reg target) { op_reg({}, false, {0xFF}, 4, target); }
void Assembler::call(Reg target) { op_reg({}, false, {0xFF}, 2, target); }

// The caller patches the returned field with patch_rel32 once the target offset is known; until
// then it holds zero.
std::uint32_t Assembler::call_rel32() {
    byte(0xE8);
    const auto field = static_cast<std::uint32_t>(code_.size());
    u32(0);
    return field;
}

void Assembler::ret() { byte(0xC3); }

void Assembler::push(Reg r) {
    // push and pop are 64-bit by default, so REX appears only to set REX.B for R8 to R15.
    rex(false, 0, 0, r);
    byte(static_cast<std::uint8_t>(0x50 + (r & 7)));
}

void Assembler::pop(Reg r) {
    rex(false, 0, 0, r);
    byte(static_cast<std::uint8_t>(0x58 + (r & 7)));
}

// F3 REX.W AB stores rax to [rdi] rcx times, stepping rdi by 8 each time while the direction flag
// is clear.
void Assembler::rep_stosq() {
    byte(0xF3);
    byte(0x48);
    byte(0xAB);
}

// --- scalar floating point -------------------------------------------------

void Assembler::movs(Xmm dst, const Mem& src, Size size) {
    // F2 selects the sd (double) form and F3 the ss (single) form. The same rule is used by sse
    // and by the conversions below.
    op_mem({static_cast<std::uint8_t>(is64(size) ? 0xF2 : 0xF3)}, false, {0x0F, 0x10}, dst, src);
}

void Assembler::movs(const Mem& dst, Xmm src, Size size) {
    op_mem({static_cast<std::uint8_t>(is64(size) ? 0xF2 : 0xF3)}, false, {0x0F, 0x11}, src, dst);
}

// With W set this is movq (64 bits); without it, movd (32 bits).
void Assembler::movq_to_xmm(Xmm dst, Reg src, Size size) { op_reg({0x66}, is64(size), {0x0F, 0x6E}, dst, src); }
void Assembler::movq_from_xmm(Reg dst, Xmm src, Size size) { op_reg({0x66}, is64(size), {0x0F, 0x7E}, src, dst); }
void Assembler::movaps(Xmm dst, Xmm src) { op_reg({}, false, {0x0F, 0x28}, dst, src); }

void Assembler::sse(Sse op, Xmm dst, Xmm src, Size size) {
    op_reg({static_cast<std::uint8_t>(is64(size) ? 0xF2 : 0xF3)}, false, {0x0F, static_cast<std::uint8_t>(op)}, dst, src);
}

// ucomisd carries 66 and ucomiss has no prefix. They set ZF, PF and CF, and an unordered (NaN)
// comparison sets PF, which kParity tests.
void Assembler::ucomis(Xmm a, Xmm b, Size size) {
    if (is64(size)) {
        op_reg({0x66}, false, {0x0F, 0x2E}, a, b);
    } else {
        op_reg({}, false, {0x0F, 0x2E}, a, b);
    }
}

void Assembler::round(Xmm dst, Xmm src, std::uint8_t mode, Size size) {
    // The mode imm8 follows ModRM; 0x0B is roundsd and 0x0A is roundss.
    op_reg({0x66}, false, {0x0F, 0x3A, static_cast<std::uint8_t>(is64(size) ? 0x0B : 0x0A)}, dst, src);
    byte(mode);
}

void Assembler::cvt_int_to_float(Xmm dst, Reg src, Size int_size, Size float_size) {
    // The prefix comes from the float size and REX.W from the integer size. Example: int Bits64
    // with float Bits32 gives F3 REX.W 0F 2A, converting a 64-bit integer to single precision.
    op_reg({static_cast<std::uint8_t>(is64(float_size) ? 0xF2 : 0xF3)}, is64(int_size), {0x0F, 0x2A}, dst, src);
}

void Assembler::cvtt_float_to_int(Reg dst, Xmm src, Size int_size, Size float_size) {
    // Truncates toward zero. A NaN or out-of-range value yields the CPU's integer-indefinite
    // result rather than a trap.
    op_reg({static_cast<std::uint8_t>(is64(float_size) ? 0xF2 : 0xF3)}, is64(int_size), {0x0F, 0x2C}, dst, src);
}

void Assembler::cvt_float(Xmm dst, Xmm src, Size from) {
    // from names the source precision: Bits32 gives F3, which is cvtss2sd, and Bits64 gives F2,
    // which is cvtsd2ss.
    op_reg({static_cast<std::uint8_t>(is64(from) ? 0xF2 : 0xF3)}, false, {0x0F, 0x5A}, dst, src);
}

}  // namespace engine_plugins::wasm::baseline
