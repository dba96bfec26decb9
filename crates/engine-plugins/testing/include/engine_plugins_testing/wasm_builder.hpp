/*
 * Encodes WebAssembly binary modules from a plain description. The operator helpers append opcodes
 * and LEB128 immediates to a function body, and Func pairs that body with a type index and a count
 * of i32 locals. Module::encode writes the header and the type, function, table, memory, export,
 * code and data sections in the order the format requires, with custom sections last.
 * memory_traffic and many_functions build bodies and whole modules of a chosen size on top of
 * these.
 */
#pragma once

// Binary modules made in a test, for shapes too large or too deep for the
// text format: nesting past what the text reader takes, a million operators,
// declarations past a limit. Only what the tests need: functions of the
// types given, one memory, tables, data and custom sections, exports.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv_test::wasm_bin {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t I32 = 0x7F;

// Unsigned LEB128 puts seven bits in each byte, low bits first, with the high bit set on every
// byte but the last: 300 gives 0xAC then 0x02. Zero still writes one byte, because the loop body
// runs once before the test.
inline void uleb(Bytes& out, std::uint64_t v) {
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        out.push_back(v ? (b | 0x80) : b);
    } while (v);
}

// Signed LEB128 stops once the remaining bits are all copies of the sign and bit 6 of the last
// byte agrees with it, so a decoder sign-extends correctly. For example, -1 is the single byte
// 0x7F, while 64 needs 0xC0 0x00, because 0x40 alone would read back as -64.
inline void sleb(Bytes& out, std::int64_t v) {
    for (;;) {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if ((v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40))) {
            out.push_back(b);
            return;
        }
        out.push_back(b | 0x80);
    }
}

inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Operator helpers, appending to a body.
inline void i32_const(Bytes& b, std::int32_t v) {
    b.push_back(0x41);
    sleb(b, v);
}
inline void local_get(Bytes& b, std::uint32_t i) {
    b.push_back(0x20);
    uleb(b, i);
}
inline void local_set(Bytes& b, std::uint32_t i) {
    b.push_back(0x21);
    uleb(b, i);
}
inline void br(Bytes& b, std::uint32_t depth) {
    b.push_back(0x0C);
    uleb(b, depth);
}
inline void block_void(Bytes& b) { b.insert(b.end(), {0x02, 0x40}); }
inline void loop_void(Bytes& b) { b.insert(b.end(), {0x03, 0x40}); }
// Block types are signed in the format, so a type index goes out through sleb.
inline void if_type(Bytes& b, std::uint32_t type_index) {
    b.push_back(0x04);
    sleb(b, type_index);
}
inline void end(Bytes& b) { b.push_back(0x0B); }

struct Func {
    std::uint32_t type = 0;
    // Extra i32 locals after the parameters; zero writes an empty locals declaration.
    std::uint32_t i32_locals = 0;
    Bytes body;  // without the final end
};

struct Module {
    // Each pair holds the parameter and result type bytes. The default single entry makes type 0
    // take and return nothing, and that is the type Func and many_functions use by default.
    std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> types{{{}, {}}};
    std::vector<Func> funcs;
    std::vector<std::pair<std::string, std::uint32_t>> exports;  // function exports
    bool memory = false;
    std::uint32_t memory_pages = 0;
    bool export_memory = false;
    std::vector<std::uint32_t> tables;  // funcref tables of these sizes
    std::vector<std::pair<std::uint32_t, Bytes>> data;  // active segments of memory 0: (offset, bytes)
    std::vector<std::pair<std::string, std::uint64_t>> customs;  // (name, size) of zeros

    Bytes encode() const {
        Bytes out{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
        auto section = [&](std::uint8_t id, const Bytes& body) {
            out.push_back(id);
            uleb(out, body.size());
            append(out, body);
        };
        auto name = [](Bytes& b, const std::string& s) {
            uleb(b, s.size());
            b.insert(b.end(), s.begin(), s.end());
        };
        Bytes s;
        uleb(s, types.size());
        for (const auto& [params, results] : types) {
            s.push_back(0x60);
            uleb(s, params.size());
            append(s, params);
            uleb(s, results.size());
            append(s, results);
        }
        section(1, s);
        s.clear();
        uleb(s, funcs.size());
        for (const auto& f : funcs) uleb(s, f.type);
        section(3, s);
        // Table and memory sections appear only when asked for, but the type, function, export and
        // code sections are always written, even when empty.
        if (!tables.empty()) {
            s.clear();
            uleb(s, tables.size());
            for (std::uint32_t n : tables) {
                s.insert(s.end(), {0x70, 0x00});
                uleb(s, n);
            }
            section(4, s);
        }
        if (memory) {
            s.clear();
            s.insert(s.end(), {0x01, 0x00});
            uleb(s, memory_pages);
            section(5, s);
        }
        s.clear();
        // The count covers the function exports plus the memory export when it is asked for; that
        // export names memory index 0.
        uleb(s, exports.size() + (export_memory ? 1 : 0));
        for (const auto& [n, index] : exports) {
            name(s, n);
            s.push_back(0x00);
            uleb(s, index);
        }
        if (export_memory) {
            name(s, "memory");
            s.insert(s.end(), {0x02, 0x00});
        }
        section(7, s);
        s.clear();
        uleb(s, funcs.size());
        for (const auto& f : funcs) {
            // Each body is built on its own because the code section prefixes it with its byte
            // size, and that size includes the locals declaration and the closing end.
            Bytes body;
            if (f.i32_locals) {
                uleb(body, 1);
                uleb(body, f.i32_locals);
                body.push_back(I32);
            } else {
                uleb(body, 0);
            }
            append(body, f.body);
            body.push_back(0x0B);
            uleb(s, body.size());
            append(s, body);
        }
        section(10, s);
        if (!data.empty()) {
            s.clear();
            uleb(s, data.size());
            for (const auto& [offset, bytes] : data) {
                // Flag 0 marks an active segment of memory 0, placed by an i32.const offset
                // expression.
                s.push_back(0x00);
                i32_const(s, static_cast<std::int32_t>(offset));
                s.push_back(0x0B);
                uleb(s, bytes.size());
                append(s, bytes);
            }
            section(11, s);
        }
        for (const auto& [n, size] : customs) {
            Bytes c;
            name(c, n);
            // The section holds the name followed by `size` zero bytes, so its length is the
            // encoded name plus size.
            c.resize(c.size() + size, 0);
            section(0, c);
        }
        return out;
    }
};

// Straight-line code that nothing folds, about `operators` of them: loads,
// adds and stores.
inline Bytes memory_traffic(std::uint32_t operators) {
    Bytes b;
    // Each pass writes seven operators that add the words at 4 and 8 and store the sum at 0. The
    // count rounds down to a multiple of seven: 20 gives two passes and 14 operators, and anything
    // below 7 gives an empty body.
    for (std::uint32_t i = 0; i + 7 <= operators; i += 7) {
        i32_const(b, 0);
        i32_const(b, 4);
        b.insert(b.end(), {0x28, 0x02, 0x00});  // i32.load
        i32_const(b, 8);
        b.insert(b.end(), {0x28, 0x02, 0x00});
        b.push_back(0x6A);                      // i32.add
        b.insert(b.end(), {0x36, 0x02, 0x00});  // i32.store
    }
    return b;
}

// `count` functions of such code with a memory, the first exported as "update".
inline Module many_functions(std::uint32_t count, std::uint32_t operators_each) {
    Module m;
    m.memory = true;
    m.memory_pages = 1;
    for (std::uint32_t i = 0; i < count; ++i) m.funcs.push_back(Func{0, 0, memory_traffic(operators_each)});
    m.exports.emplace_back("update", 0);
    return m;
}

}  // namespace qv_test::wasm_bin
