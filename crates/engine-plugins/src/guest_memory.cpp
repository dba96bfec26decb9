/*
 * Gives host functions checked access to a plugin's linear memory. guest_range validates a
 * (pointer, length) pair against the current memory size, and guest_read does the same while also
 * charging fuel per byte; the string, float and write helpers are built on these two. Strings are
 * repaired rather than rejected, with each invalid stretch becoming one replacement sequence, so
 * text read through them is always valid UTF-8. Failed reads give empty strings or zero floats
 * instead of errors, and writes truncate to the guest's capacity.
 */
#include "engine_plugins/guest_memory.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace engine_plugins {

// The float copy below moves raw guest bytes into host floats, which is only correct when the host
// shares WebAssembly's little-endian order.
static_assert(std::endian::native == std::endian::little, "guest memory is little-endian");

std::optional<std::span<std::uint8_t>> guest_range(const wasm::Caller& caller, std::int32_t ptr, std::uint64_t len) {
    const auto& mem = caller.memory();
    if (!mem || ptr < 0) return std::nullopt;
    // Compare without forming ptr + len, which could wrap for huge lengths.
    const auto start = static_cast<std::uint64_t>(ptr);
    // E.g. size 65536, ptr 65530, len 8: 8 > 65536 - 65530 = 6, so the range is refused without
    // any sum that could wrap.
    if (start > mem->size || len > mem->size - start) return std::nullopt;
    // An empty range gives an empty span, so ptr may equal the memory size and no pointer into
    // memory is formed.
    if (len == 0) return std::span<std::uint8_t>();
    return std::span<std::uint8_t>(mem->data + ptr, static_cast<std::size_t>(len));
}

std::optional<std::span<std::uint8_t>> guest_read(const wasm::Caller& caller, std::int32_t ptr, std::uint64_t len) {
    auto range = guest_range(caller, ptr, len);
    // Fuel is charged only once the range is known to be valid, and running out of fuel fails the
    // whole read.
    if (!range || !caller.consume_fuel(wasm::fuel_for_bytes(len))) return std::nullopt;
    return range;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 with `bad` set to the
// number of bytes that form the maximal invalid prefix (at least 1).
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& bad) {
    const std::uint8_t b0 = s[i];
    if (b0 < 0x80) return 1;
    std::size_t need;
    // lo and hi bound only the first continuation byte. E0 and F0 raise lo to refuse overlong
    // forms, ED lowers hi to refuse surrogates, and F4 lowers hi to stay at or below U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5 and above cannot start a sequence.
        bad = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const std::uint8_t b = s[i + k];
        const std::uint8_t l = k == 1 ? lo : 0x80;
        const std::uint8_t h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (k == need + 1) return need + 1;
    // bad is the lead plus the continuations already accepted. E.g. E2 82 41 gives bad 2, so 41 is
    // examined afresh as the next byte.
    bad = k;
    return 0;
}

void append_utf8_lossy(std::span<const std::uint8_t> bytes, std::string& out) {
    // This is only a lower bound, since each invalid stretch grows into three output bytes.
    out.reserve(out.size() + bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t n = utf8_sequence(bytes, i, bad);
        if (n) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
            i += n;
        } else {
            out.append(kReplacement, 3);
            i += bad;
        }
    }
}

}  // namespace

std::string decode_utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    append_utf8_lossy(bytes, out);
    return out;
}

std::size_t count_chars(std::string_view utf8) {
    return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) {
        // Counts every byte that is not a continuation byte (10xxxxxx), which equals the code
        // point count for valid UTF-8.
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

void read_string_into(const wasm::Caller& caller, std::int32_t ptr, std::int32_t len, std::string& out) {
    // Clearing first lets callers reuse a scratch buffer's capacity; a negative length or a failed
    // read leaves it empty.
    out.clear();
    if (len < 0) return;
    auto range = guest_read(caller, ptr, static_cast<std::uint64_t>(len));
    if (!range) return;
    append_utf8_lossy(*range, out);
}

std::string read_string(const wasm::Caller& caller, std::int32_t ptr, std::int32_t len) {
    std::string out;
    read_string_into(caller, ptr, len, out);
    return out;
}

void read_f32s_into(const wasm::Caller& caller, std::int32_t ptr, std::span<float> out) {
    auto range = guest_read(caller, ptr, static_cast<std::uint64_t>(out.size()) * 4);
    if (!range) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // Little-endian host: the guest's byte order is ours; no alignment assumed.
    if (!out.empty()) std::memcpy(out.data(), range->data(), out.size() * 4);
}

std::vector<float> read_f32s(const wasm::Caller& caller, std::int32_t ptr, std::size_t count) {
    std::vector<float> out(count);
    read_f32s_into(caller, ptr, out);
    return out;
}

std::uint32_t write_str(const wasm::Caller& caller, std::int32_t ptr, std::int32_t cap, std::string_view text) {
    if (!caller.memory()) return 0;
    // A negative cap writes nothing. The copy stops at cap bytes with no terminator, and the count
    // written is returned.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::max(cap, 0)));
    auto range = guest_range(caller, ptr, n);
    if (!range) return 0;
    if (n) std::memcpy(range->data(), text.data(), n);
    return static_cast<std::uint32_t>(n);
}

}  // namespace engine_plugins
