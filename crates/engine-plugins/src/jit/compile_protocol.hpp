#pragma once

// The messages between the runtime and its compile process, over a pipe
// each way. Each message is a header (its kind and the length of what
// follows) and its payload:
//   runtime -> compiler: Module (a key, the module's bytes), Compile (a
//   request: which module, which tier, which functions),
//   Forget (a key whose module is no longer needed);
//   compiler -> runtime: Result (a request's outcome and, on success, the
//   code image).
// The compiler answers the requests in the order they came.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "code_image.hpp"
#include "engine_plugins/wasm_jit.hpp"

namespace engine_plugins::wasm::jit::detail {

enum class MessageKind : std::uint32_t { Module = 1, Compile = 2, Forget = 3, Result = 16 };

inline constexpr std::size_t kHeaderBytes = 12;
// Neither side takes a message longer than this.
inline constexpr std::uint64_t kMaxMessageBytes = kMaxImageBytes + (1ull << 20);

struct MessageHeader {
    MessageKind kind = MessageKind::Result;
    std::uint64_t length = 0;
};
void encode_header(MessageKind kind, std::uint64_t length, std::uint8_t out[kHeaderBytes]);
// None when the kind is unknown or the length beyond the limit.
std::optional<MessageHeader> decode_header(const std::uint8_t in[kHeaderBytes]);

struct CompileRequest {
    std::uint64_t id = 0;
    std::uint64_t module = 0;  // the key its Module message gave
    Tier tier = Tier::Optimised;
    bool metered = true;
    // The functions to compile; empty for all of them.
    std::vector<std::uint32_t> functions;
};
void encode_request(const CompileRequest& request, std::vector<std::uint8_t>& out);
bool decode_request(const std::uint8_t* data, std::size_t size, CompileRequest* out);

enum class CompileStatus : std::uint8_t { Ok = 0, Unsupported = 1, Failed = 2 };
struct CompileResult {
    std::uint64_t id = 0;
    CompileStatus status = CompileStatus::Failed;
    std::string text;  // why, unless Ok
    CodeImage image;
};
void encode_result(const CompileResult& result, std::vector<std::uint8_t>& out);
// The reason when the bytes are no result.
std::optional<std::string> decode_result(const std::uint8_t* data, std::size_t size, CompileResult* out);

}  // namespace engine_plugins::wasm::jit::detail
