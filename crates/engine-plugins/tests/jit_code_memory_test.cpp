// The memory one compiled object is linked into.

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimiser/code_memory.hpp"

namespace {

using engine_plugins::wasm::jit::detail::CodeMemory;

// The protection /proc/self/maps shows for the page holding `p`.
std::string protection_of(const void* p) {
    // Each line of the maps file starts with a hexadecimal range "lo-hi", whose end is exclusive,
    // and then a permission field such as "r-xp". Only the first three letters are returned, so
    // the private or shared flag is dropped.
    const auto addr = reinterpret_cast<std::uintptr_t>(p);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        const auto dash = range.find('-');
        const auto lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (addr >= lo && addr < hi) return perms.substr(0, 3);
    }
    return "unmapped";
}

TEST(CodeMemory, SectionsShareOneMappingAlignedApartAndProtectedByKind) {
    CodeMemory mem;
    // Sizes as the linker gives them: each kind's sections with padding.
    mem.reserveAllocationSpace(5000 + 64, 64, 300 + 32, 32, 4096 + 8, 8);
    struct Want {
        std::uintptr_t size;
        unsigned align;
        int kind;  // 0 code, 1 read-only, 2 writable
    };
    // Each kind's sections fit what was reserved for it: code 5000 + 64 = 5064 of 5064, read-only
    // 200 + 100 = 300 of 332, writable 4096 + 1 = 4097 of 4104. An alignment of 0 skips the
    // alignment check below.
    const std::vector<Want> wants{{5000, 64, 0}, {64, 16, 0}, {200, 32, 1}, {100, 8, 1},
                                  {4096, 8, 2}, {1, 0, 2}};
    std::vector<std::uint8_t*> got;
    for (const Want& w : wants) {
        std::uint8_t* p = w.kind == 0 ? mem.allocateCodeSection(w.size, w.align, 0, "t")
                                      : mem.allocateDataSection(w.size, w.align, 0, "d", w.kind == 1);
        ASSERT_NE(p, nullptr) << w.size;
        if (w.align) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % w.align, 0u);
        }
        const CodeMemory::Region& r = w.kind == 0 ? mem.code() : w.kind == 1 ? mem.read_only() : mem.writable();
        EXPECT_GE(p, r.base);
        EXPECT_LE(p + w.size, r.base + r.size);
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Sections are half-open ranges, so two are apart when one ends at or before the point
            // where the other starts.
            const bool apart = p + w.size <= got[i] || got[i] + wants[i].size <= p;
            EXPECT_TRUE(apart) << "section " << got.size() << " overlaps section " << i;
        }
        // Writing every byte before finalizing shows that each section can still be written while
        // protections are unchanged.
        std::fill(p, p + w.size, std::uint8_t{0xC3});
        got.push_back(p);
    }
    // Offsets of 32 bits reach from any code to any data of the object.
    const std::uint8_t* lo = mem.code().base;
    const std::uint8_t* hi = mem.writable().base + mem.writable().size;
    // The span runs from the start of code to the end of the writable region, so code must lie
    // lowest and writable data highest.
    EXPECT_LT(static_cast<std::uint64_t>(hi - lo), 1ull << 31);

    // More than was reserved is refused rather than placed elsewhere.
    EXPECT_EQ(mem.allocateDataSection(mem.read_only().size, 8, 0, "big", true), nullptr);

    std::string error;
    // Finalizing is expected to return false; if it returns true, the error text it filled in is
    // printed.
    EXPECT_FALSE(mem.finalizeMemory(&error)) << error;
    EXPECT_EQ(protection_of(got[0]), "r-x");
    EXPECT_EQ(protection_of(got[2]), "r--");
    EXPECT_EQ(protection_of(got[4]), "rw-");
}

TEST(CodeMemory, NothingReservedNothingAllocated) {
    CodeMemory mem;
    // With nothing reserved there is no space, so even a 16-byte section is refused rather than
    // mapped on demand.
    EXPECT_EQ(mem.allocateCodeSection(16, 16, 0, "t"), nullptr);
    EXPECT_FALSE(mem.finalizeMemory(nullptr));
}

}  // namespace
