#pragma once

// Memory for one compiled object: every section of it in one mapping.
//
// The code is compiled for the small code model, so calls, jump tables and
// constants are reached with 32-bit offsets from the instruction pointer.
// That only holds while all sections of an object lie within 2 GiB of each
// other; mapping each section on its own gives no such promise (a linear
// memory reserved by another thread can land between them). The linker
// tells the whole size before it places anything, so one mapping is made
// up front and the sections are carved from it: code, then read-only data,
// then writable data, each starting on a page of its own so that each gets
// its own protection when the object is finished.

#include <cstddef>
#include <cstdint>
#include <string>

#include <llvm/ExecutionEngine/RTDyldMemoryManager.h>

namespace engine_plugins::wasm::jit::detail {

class CodeMemory final : public llvm::RTDyldMemoryManager {
public:
    CodeMemory() = default;
    CodeMemory(const CodeMemory&) = delete;
    CodeMemory& operator=(const CodeMemory&) = delete;
    ~CodeMemory() override;

    bool needsToReserveAllocationSpace() override { return true; }
    void reserveAllocationSpace(uintptr_t code_size, uint32_t code_align, uintptr_t ro_size, uint32_t ro_align,
                                uintptr_t rw_size, uint32_t rw_align) override;
    uint8_t* allocateCodeSection(uintptr_t size, unsigned alignment, unsigned section_id,
                                 llvm::StringRef section_name) override;
    uint8_t* allocateDataSection(uintptr_t size, unsigned alignment, unsigned section_id,
                                 llvm::StringRef section_name, bool read_only) override;
    bool finalizeMemory(std::string* error) override;

    // Where each kind of section lives, for tests.
    struct Region {
        std::uint8_t* base = nullptr;
        std::size_t size = 0;  // a whole number of pages
        std::size_t used = 0;
    };
    const Region& code() const { return code_; }
    const Region& read_only() const { return ro_; }
    const Region& writable() const { return rw_; }

private:
    static std::uint8_t* take(Region& r, std::uintptr_t size, unsigned alignment);

    void* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    Region code_, ro_, rw_;
};

}  // namespace engine_plugins::wasm::jit::detail
