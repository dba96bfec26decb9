/*
 * Encodes and decodes the pipe messages: a fixed twelve-byte header, compile requests and compile
 * results. Each decoder checks its enum values against the known range. All but decode_header
 * require the payload to end exactly where its fields do. A successful result carries its code
 * image after the text, and decode_image decodes it.
 */
#include "compile_protocol.hpp"

#include "wire.hpp"

namespace engine_plugins::wasm::jit::detail {

// Four bytes of kind and eight of length fill the twelve header bytes exactly.
void encode_header(MessageKind kind, std::uint64_t length, std::uint8_t out[kHeaderBytes]) {
    std::vector<std::uint8_t> bytes;
    WireWriter w(bytes);
    w.u32(static_cast<std::uint32_t>(kind));
    w.u64(length);
    for (std::size_t i = 0; i < kHeaderBytes; ++i) out[i] = bytes[i];
}

std::optional<MessageHeader> decode_header(const std::uint8_t in[kHeaderBytes]) {
    WireReader r(in, kHeaderBytes);
    const std::uint32_t kind = r.u32();
    MessageHeader h;
    h.length = r.u64();
    // Only the four known kinds pass; any other value, such as 4, gives none.
    switch (static_cast<MessageKind>(kind)) {
        case MessageKind::Module:
        case MessageKind::Compile:
        case MessageKind::Forget:
        case MessageKind::Result: h.kind = static_cast<MessageKind>(kind); break;
        default: return std::nullopt;
    }
    if (h.length > kMaxMessageBytes) return std::nullopt;
    return h;
}

namespace {

void write_list(WireWriter& w, const std::vector<std::uint32_t>& list) {
    w.u64(list.size());
    for (std::uint32_t v : list) w.u32(v);
}

std::vector<std::uint32_t> read_list(WireReader& r) {
    // Bounded by what remains, at four bytes an entry, before anything is reserved.
    const std::uint64_t n = r.count(4);
    std::vector<std::uint32_t> list;
    list.reserve(n);
    for (std::uint64_t i = 0; i < n && r.ok(); ++i) list.push_back(r.u32());
    return list;
}

}  // namespace

void encode_request(const CompileRequest& request, std::vector<std::uint8_t>& out) {
    WireWriter w(out);
    w.u64(request.id);
    w.u64(request.module);
    w.u8(static_cast<std::uint8_t>(request.tier));
    w.u8(request.metered ? 1 : 0);
    write_list(w, request.functions);
}

bool decode_request(const std::uint8_t* data, std::size_t size, CompileRequest* out) {
    WireReader r(data, size);
    out->id = r.u64();
    out->module = r.u64();
    const std::uint8_t tier = r.u8();
    // A value above Baseline's is no known tier.
    if (tier > static_cast<std::uint8_t>(Tier::Baseline)) return false;
    out->tier = static_cast<Tier>(tier);
    out->metered = r.u8() != 0;
    out->functions = read_list(r);
    return r.ok() && r.at_end();
}

void encode_result(const CompileResult& result, std::vector<std::uint8_t>& out) {
    WireWriter w(out);
    w.u64(result.id);
    w.u8(static_cast<std::uint8_t>(result.status));
    w.text(result.text);
    // The image follows the text only for Ok, appended to the same buffer.
    if (result.status == CompileStatus::Ok) encode_image(result.image, out);
}

std::optional<std::string> decode_result(const std::uint8_t* data, std::size_t size, CompileResult* out) {
    WireReader r(data, size);
    out->id = r.u64();
    const std::uint8_t status = r.u8();
    if (status > static_cast<std::uint8_t>(CompileStatus::Failed)) return std::string("a result of no known kind");
    out->status = static_cast<CompileStatus>(status);
    out->text = r.text();
    if (!r.ok()) return std::string("the result ends early");
    // A result that is not Ok carries only its text, so anything after it is refused.
    if (out->status != CompileStatus::Ok) {
        if (!r.at_end()) return std::string("bytes after the result");
        return std::nullopt;
    }
    // The image starts where the reader stopped: with size 100 and 60 bytes remaining, it is
    // decoded from byte 40.
    const std::size_t used = size - r.remaining();
    return decode_image(data + used, r.remaining(), &out->image);
}

}  // namespace engine_plugins::wasm::jit::detail
