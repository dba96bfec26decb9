/*
 * Implements the byte arena behind a render list and the list's copying and per-frame reset.
 * `store` asks `allocate` for room, which takes bytes from the current block or moves to the next
 * kept block, replacing or adding one when it does not fit. `rewind` only resets the cursor, so
 * blocks survive from frame to frame. Copies of a render list re-store each text view into their
 * own arena, and `begin_frame` clears the lists and rewinds the arena together.
 */
#include "engine_core/draw.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace engine_core::draw {

TextArena::TextArena(TextArena&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      current_(std::exchange(other.current_, 0)),
      used_(std::exchange(other.used_, 0)) {
    // A moved-from vector is only valid but unspecified; clearing it makes the source own no
    // blocks, to match its zeroed cursor.
    other.blocks_.clear();
}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
    // Without this check a self-move would clear the arena's own blocks.
    if (this != &other) {
        blocks_ = std::move(other.blocks_);
        other.blocks_.clear();
        current_ = std::exchange(other.current_, 0);
        used_ = std::exchange(other.used_, 0);
    }
    return *this;
}

std::span<char> TextArena::allocate(std::size_t n) {
    // A zero-length request takes no bytes and leaves the cursor alone; `store` then returns an
    // empty view.
    if (n == 0) return {};
    // Example: with a 4096-byte block and 4000 bytes used, a 100-byte text fails this test and
    // goes to the next block.
    if (current_ < blocks_.size() && blocks_[current_].size - used_ >= n) {
        char* at = blocks_[current_].bytes.get() + used_;
        used_ += n;
        return {at, n};
    }
    // The next block: the current one when nothing is in it yet. A block
    // after the current one holds nothing of this frame, so one that is too
    // small is replaced; the same frame again then finds every block fitting.
    const std::size_t next = current_ < blocks_.size() && used_ > 0 ? current_ + 1 : current_;
    if (next >= blocks_.size() || blocks_[next].size < n) {
        Block block;
        // Example: a 5000-byte text gets a 5000-byte block of its own, a 10-byte text a 4096-byte
        // one.
        block.size = std::max(BLOCK_SIZE, n);
        block.bytes = std::make_unique_for_overwrite<char[]>(block.size);
        if (next < blocks_.size()) {
            blocks_[next] = std::move(block);
        } else {
            blocks_.push_back(std::move(block));
        }
    }
    current_ = next;
    // The new text starts the block, so the used count is set to `n` rather than added to.
    used_ = n;
    return {blocks_[current_].bytes.get(), n};
}

std::string_view TextArena::store(std::string_view text) {
    std::span<char> out = allocate(text.size());
    if (out.empty()) return {};
    std::memcpy(out.data(), text.data(), text.size());
    return {out.data(), out.size()};
}

void TextArena::rewind() {
    current_ = 0;
    used_ = 0;
}

std::size_t TextArena::capacity() const {
    std::size_t total = 0;
    for (const Block& b : blocks_) total += b.size;
    return total;
}

RenderList::RenderList(const RenderList& other) : RenderListFields(other) {
    // The base copy still points every view into `other`'s arena; re-storing gives this list its
    // own bytes.
    for (TextDraw& t : texts) t.text = text_bytes_.store(t.text);
}

RenderList& RenderList::operator=(const RenderList& other) {
    if (this != &other) {
        RenderListFields::operator=(other);
        // Rewinding first reuses this list's blocks; the views being copied point into `other`'s
        // arena, which stays intact.
        text_bytes_.rewind();
        for (TextDraw& t : texts) t.text = text_bytes_.store(t.text);
    }
    return *this;
}

void RenderList::begin_frame() {
    sprites.clear();
    point_lights.clear();
    meshes.clear();
    sprites3d.clear();
    particles.clear();
    fires.clear();
    ui_rects.clear();
    texts.clear();
    // Views from earlier `store_text` calls may now be overwritten by the next frame's texts.
    text_bytes_.rewind();
}

}  // namespace engine_core::draw
