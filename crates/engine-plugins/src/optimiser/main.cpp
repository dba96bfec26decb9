// The compile process: LLVM makes plugins' optimised code here, apart from
// the client, which starts this program, bounds it with the kernel's limits
// and kills it whenever it no longer needs what it is doing. It reads
// Module, Compile and Forget messages on standard input and answers each
// Compile with a Result on standard output, in order; it ends when its
// input ends or when the client does.
//
// Usage: qv-wasm-compiler --parent=<pid>

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/ir.h>

#include "../jit/compile_protocol.hpp"
#include "../jit/module_ir.hpp"
#include "../jit/wire.hpp"
#include "../wabt_types.hpp"
#include "compile.hpp"

namespace {

namespace d = engine_plugins::wasm::jit::detail;

bool read_all(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

using d::IrModule;

// A module as it was sent, read once for every request on it.
struct Received {
    IrModule ir;
    std::string error;  // why it could not be read
};

Received read_module(const std::uint8_t* bytes, std::size_t size) {
    Received r;
    r.ir.reset(new wabt::Module());
    wabt::Errors errors;
    wabt::ReadBinaryOptions options(engine_plugins::wasm::detail::engine_features(), nullptr, false, true, false);
    if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes, size, options, &errors, r.ir.get()))) {
        r.ir.reset();
        r.error = "the module could not be read for compiling";
    }
    return r;
}

d::CompileResult compile(const d::CompileRequest& request, const std::map<std::uint64_t, Received>& modules) {
    d::CompileResult result;
    result.id = request.id;
    const auto it = modules.find(request.module);
    if (it == modules.end()) {
        result.text = "the module was not sent";
        return result;
    }
    if (!it->second.ir) {
        result.text = it->second.error;
        return result;
    }
    try {
        result.image = d::compile_image(*it->second.ir, request.metered, request.functions, request.tier);
        result.status = d::CompileStatus::Ok;
    } catch (const d::Unsupported& u) {
        result.status = d::CompileStatus::Unsupported;
        result.text = u.what();
    } catch (const std::bad_alloc&) {
        result.text = "the compiler ran out of memory";
    } catch (const std::exception& e) {
        result.text = e.what();
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    // Dies with the client, even when that ends without a word.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    long parent = -1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--parent=", 9) == 0) parent = std::strtol(argv[i] + 9, nullptr, 10);
    }
    if (parent <= 0 || getppid() != parent) return 2;

    std::map<std::uint64_t, Received> modules;
    std::vector<std::uint8_t> payload;
    for (;;) {
        std::uint8_t header[d::kHeaderBytes];
        if (!read_all(0, header, sizeof header)) return 0;
        const auto h = d::decode_header(header);
        if (!h) return 3;
        payload.resize(h->length);
        if (!read_all(0, payload.data(), payload.size())) return 0;
        d::WireReader r(payload.data(), payload.size());
        switch (h->kind) {
            case d::MessageKind::Module: {
                const std::uint64_t key = r.u64();
                if (!r.ok()) return 3;
                modules[key] = read_module(payload.data() + 8, payload.size() - 8);
                break;
            }
            case d::MessageKind::Forget: {
                modules.erase(r.u64());
                break;
            }
            case d::MessageKind::Compile: {
                d::CompileRequest request;
                if (!d::decode_request(payload.data(), payload.size(), &request)) return 3;
                const d::CompileResult result = compile(request, modules);
                std::vector<std::uint8_t> out(d::kHeaderBytes);
                d::encode_result(result, out);
                d::encode_header(d::MessageKind::Result, out.size() - d::kHeaderBytes, out.data());
                if (!write_all(1, out.data(), out.size())) return 0;
                break;
            }
            case d::MessageKind::Result: return 3;
        }
    }
}
