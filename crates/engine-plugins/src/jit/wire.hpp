#pragma once

// Little-endian encoding of the messages between the runtime and its
// compile process. The reader takes its bytes as untrusted: a read past the
// end fails the reader once and for all and yields zeros.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace engine_plugins::wasm::jit::detail {

class WireWriter {
public:
    explicit WireWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v)); }
    void bytes(const std::uint8_t* p, std::size_t n) { out_.insert(out_.end(), p, p + n); }
    // A count, then the bytes.
    void blob(const std::uint8_t* p, std::size_t n) {
        u64(n);
        bytes(p, n);
    }
    void text(const std::string& s) { blob(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

private:
    template <class T>
    void put(T v) {
        for (std::size_t i = 0; i < sizeof v; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    std::vector<std::uint8_t>& out_;
};

class WireReader {
public:
    WireReader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    bool ok() const { return ok_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    bool at_end() const { return p_ == end_; }
    std::uint8_t u8() { return get<std::uint8_t>(); }
    std::uint32_t u32() { return get<std::uint32_t>(); }
    std::uint64_t u64() { return get<std::uint64_t>(); }
    std::int64_t i64() { return static_cast<std::int64_t>(get<std::uint64_t>()); }
    // A count of at most what remains, `unit` bytes each; 0 and failure past it.
    std::uint64_t count(std::size_t unit) {
        const std::uint64_t n = u64();
        if (!ok_ || (unit && n > remaining() / unit)) return fail(), 0;
        return n;
    }
    // `n` bytes, which stay valid as long as the reader's buffer.
    const std::uint8_t* take(std::size_t n) {
        if (!ok_ || n > remaining()) return fail(), nullptr;
        const std::uint8_t* at = p_;
        p_ += n;
        return at;
    }
    std::vector<std::uint8_t> blob() {
        const std::uint64_t n = count(1);
        const std::uint8_t* at = take(n);
        return at ? std::vector<std::uint8_t>(at, at + n) : std::vector<std::uint8_t>();
    }
    std::string text() {
        const std::uint64_t n = count(1);
        const std::uint8_t* at = take(n);
        return at ? std::string(reinterpret_cast<const char*>(at), n) : std::string();
    }
    void fail() { ok_ = false; }

private:
    template <class T>
    T get() {
        if (!ok_ || remaining() < sizeof(T)) return fail(), T{};
        T v = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p_[i]) << (8 * i));
        p_ += sizeof(T);
        return v;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    bool ok_ = true;
};

}  // namespace engine_plugins::wasm::jit::detail
