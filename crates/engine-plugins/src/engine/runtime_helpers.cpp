// The runtime's helpers that compiled code of every tier calls. A trap or
// a failed host call leaves the run with longjmp: compiled frames hold
// nothing that needs unwinding.

#include <csetjmp>
#include <cstring>
#include <exception>
#include <string>

#include "../jit/runtime_helpers.hpp"
#include "../jit/trap_texts.hpp"
#include "engine_plugins/fuel_costs.hpp"
#include "store_state.hpp"

using engine_plugins::wasm::jit::detail::JitContext;
using engine_plugins::wasm::jit::detail::StoreState;
namespace detail = engine_plugins::wasm::jit::detail;

namespace {

// Jumps back to the point saved in s->jmp, where setjmp then returns 1; no destructors run for the
// frames it skips.
[[noreturn]] void leave(StoreState* s) { std::longjmp(s->jmp, 1); }

// The JitContext that compiled code passes in carries a pointer back to the StoreState that owns
// it.
StoreState* state(void* ctx) { return static_cast<JitContext*>(ctx)->store; }

}  // namespace

extern "C" {

// Records why the run stopped and then leaves it. The out_of_fuel flag is only set here for
// kOutOfFuel and never cleared, while a, b and c just feed the message text.
[[noreturn]] void qv_jit_trap(void* ctx, std::int32_t code, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    StoreState* s = state(ctx);
    if (code == detail::kOutOfFuel) s->out_of_fuel = true;
    s->message = detail::trap_text(static_cast<detail::TrapCode>(code), a, b, c);
    leave(s);
}

// The host function at this index gets a Caller with the store's data, a memory view that is empty
// unless the memory is exported, and a fuel counter only when the store is metered.
void qv_jit_host(void* ctx, std::uint32_t index, void* args, void* results) {
    StoreState* s = state(ctx);
    bool failed = false;
    try {
        engine_plugins::wasm::Caller caller(s->data, s->memory_view(), s->metered ? &s->ctx.fuel : nullptr);
        s->hosts[index]->fn(caller, static_cast<const engine_plugins::wasm::Val*>(args),
                            static_cast<engine_plugins::wasm::Val*>(results));
        // A Caller that reports a failure without throwing stops the run the same way an exception
        // does; its out_of_fuel flag picks the message.
        if (!caller.ok()) {
            s->out_of_fuel = caller.out_of_fuel();
            s->resource_failure = caller.failure();
            s->message = caller.out_of_fuel() ? "out of fuel" : "resource limit";
            failed = true;
        }
    } catch (const std::exception& e) {
        s->message = std::string("host failure: ") + e.what();
        failed = true;
    }
    // Leave only once the caller and everything else of this frame are gone.
    if (failed) leave(s);
}

// Returns the old size in pages, or -1 if the grow would pass max_pages. Comparing against
// max_pages - now avoids adding pages to now. With 3 pages and a maximum of 5, growing by 2 gives
// 5 pages and returns 3, while growing by 3 returns -1.
std::int32_t qv_jit_memory_grow(void* ctx, std::uint32_t pages) {
    StoreState* s = state(ctx);
    const std::uint64_t now = s->ctx.mem_size / engine_plugins::wasm::WASM_PAGE_BYTES;
    if (pages > s->max_pages - now) return -1;
    // The region is reserved up to the maximum and zero until touched.
    s->ctx.mem_size += std::uint64_t{pages} * engine_plugins::wasm::WASM_PAGE_BYTES;
    return static_cast<std::int32_t>(now);
}

void qv_jit_memory_fill(void* ctx, std::uint32_t dst, std::uint32_t value, std::uint32_t n) {
    StoreState* s = state(ctx);
    // The sum is taken in 64 bits so it cannot wrap: dst 0xFFFFFFFF with n 2 gives 0x100000001,
    // which traps instead of reaching address 1. The trap never returns, so the memset is not
    // reached.
    if (std::uint64_t{dst} + n > s->ctx.mem_size) qv_jit_trap(ctx, detail::kFillOutOfBounds, 0, 0, 0);
    // Only the low byte of value is written.
    if (n) std::memset(s->ctx.mem + dst, static_cast<int>(value & 0xFF), n);
}

void qv_jit_memory_copy(void* ctx, std::uint32_t dst, std::uint32_t src, std::uint32_t n) {
    StoreState* s = state(ctx);
    if (std::uint64_t{dst} + n > s->ctx.mem_size || std::uint64_t{src} + n > s->ctx.mem_size) {
        qv_jit_trap(ctx, detail::kCopyOutOfBounds, 0, 0, 0);
    }
    // memmove, because source and destination ranges may overlap.
    if (n) std::memmove(s->ctx.mem + dst, s->ctx.mem + src, n);
}

void qv_jit_memory_init(void* ctx, std::uint32_t segment, std::uint32_t dst, std::uint32_t src, std::uint32_t n) {
    StoreState* s = state(ctx);
    // at() throws for a segment index past the end. A dropped segment counts as size 0, so only a
    // zero-length init at source 0 passes.
    const detail::DataSegment& seg = s->data_segments.at(segment);
    const std::uint64_t size = seg.dropped ? 0 : seg.bytes.size();
    if (std::uint64_t{src} + n > size || std::uint64_t{dst} + n > s->ctx.mem_size) {
        qv_jit_trap(ctx, detail::kInitOutOfBounds, 0, 0, 0);
    }
    if (n) std::memcpy(s->ctx.mem + dst, seg.bytes.data() + src, n);
}

void qv_jit_data_drop(void* ctx, std::uint32_t segment) {
    // The bytes are freed, and the dropped flag keeps later memory_init calls treating the segment
    // as empty.
    detail::DataSegment& seg = state(ctx)->data_segments.at(segment);
    seg.dropped = true;
    seg.bytes.clear();
    seg.bytes.shrink_to_fit();
}

}  // extern "C"
