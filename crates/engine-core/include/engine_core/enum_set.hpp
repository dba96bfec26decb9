#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

namespace engine_core {

// A fixed-size set of small enum codes, stored as bits: no allocation, cheap to
// copy into plugin snapshots every frame.
template <typename E, std::size_t N>
class EnumSet {
public:
    // Returns true when the value was not in the set before.
    bool insert(E e) {
        auto i = index(e);
        if (i >= N || bits_.test(i)) return false;
        bits_.set(i);
        return true;
    }
    // Returns true when the value was in the set.
    bool erase(E e) {
        auto i = index(e);
        if (i >= N || !bits_.test(i)) return false;
        bits_.reset(i);
        return true;
    }
    bool contains(E e) const {
        auto i = index(e);
        return i < N && bits_.test(i);
    }
    void clear() { bits_.reset(); }
    bool empty() const { return bits_.none(); }
    std::size_t size() const { return bits_.count(); }
    bool operator==(const EnumSet&) const = default;

private:
    static std::size_t index(E e) { return static_cast<std::size_t>(e); }
    std::bitset<N> bits_;
};

}  // namespace engine_core
