// A compile process that misbehaves on purpose, for the runtime's tests of
// what it does with a child it cannot trust. It speaks the protocol as far
// as its mode needs; QV_FAKE_COMPILER names the mode:
//   hang       reads every request and never answers
//   crash      aborts when asked to compile
//   exit       ends quietly when asked to compile
//   garbage    answers a compile with bytes that are no message
//   bad-reloc  answers with an image whose relocation lies outside its section
//   far-entry  answers with an image whose function starts outside its code

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jit/compile_protocol.hpp"
#include "jit/wire.hpp"

namespace d = engine_plugins::wasm::jit::detail;

namespace {

bool read_all(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = read(0, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

void write_all(const std::vector<std::uint8_t>& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t put = write(1, bytes.data() + at, bytes.size() - at);
        if (put <= 0) std::_Exit(0);
        at += static_cast<std::size_t>(put);
    }
}

// One function (`ret`) per index, so that only the fault differs from a good image.
d::CodeImage image_for(const d::CompileRequest&, std::size_t nfuncs) {
    d::CodeImage image;
    image.frame_bytes = 64;
    d::CodeImage::Section code;
    code.align = 16;
    code.bytes = {0xC3};
    image.sections.push_back(code);
    image.functions.assign(nfuncs, d::CodeImage::Location{0, 0});
    return image;
}

}  // namespace

int main() {
    const char* mode_env = std::getenv("QV_FAKE_COMPILER");
    const std::string mode = mode_env ? mode_env : "";
    std::size_t nfuncs = 0;
    for (;;) {
        std::uint8_t header[d::kHeaderBytes];
        if (!read_all(header, sizeof header)) return 0;
        const auto h = d::decode_header(header);
        if (!h) return 3;
        std::vector<std::uint8_t> payload(h->length);
        if (!read_all(payload.data(), payload.size())) return 0;
        if (h->kind == d::MessageKind::Module) {
            // The number of functions is what a test module's header says;
            // the tests' modules have no imports and declare it here.
            const char* n = std::getenv("QV_FAKE_COMPILER_FUNCTIONS");
            nfuncs = n ? std::strtoul(n, nullptr, 10) : 1;
            continue;
        }
        if (h->kind != d::MessageKind::Compile) continue;
        d::CompileRequest request;
        if (!d::decode_request(payload.data(), payload.size(), &request)) return 3;
        if (mode == "hang") continue;
        if (mode == "crash") std::abort();
        if (mode == "exit") return 0;
        if (mode == "garbage") {
            write_all(std::vector<std::uint8_t>(64, 0xAB));
            continue;
        }
        d::CompileResult result;
        result.id = request.id;
        result.status = d::CompileStatus::Ok;
        result.image = image_for(request, nfuncs);
        if (mode == "bad-reloc") {
            d::CodeImage::Reloc r;
            r.section = 0;
            r.offset = 4096;
            r.kind = d::CodeImage::RelocKind::Rel32;
            r.target = 0;
            result.image.relocs.push_back(r);
        } else if (mode == "far-entry") {
            result.image.functions[0] = d::CodeImage::Location{0, 1 << 20};
        }
        std::vector<std::uint8_t> out(d::kHeaderBytes);
        d::encode_result(result, out);
        d::encode_header(d::MessageKind::Result, out.size() - d::kHeaderBytes, out.data());
        write_all(out);
    }
}
