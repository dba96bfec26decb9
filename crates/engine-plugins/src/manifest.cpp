/*
 * Parses a plugin manifest from JSON text in one streaming pass, building no document tree, and
 * reports the first problem with its line and column. Manifest::parse feeds nlohmann's SAX parser
 * through TrackingIter, which publishes how far reading has got through a shared pointer.
 * ManifestReader receives the events and keeps a stack of Frames; the top frame decides, through
 * next_role, what the next value means. A manifest is either an object with `features` or a
 * one-element array, and an entry is either an object with `id`, `wasm` and an optional `enabled`,
 * or an array of two or three of these in that order.
 */
#include "engine_plugins/manifest.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace engine_plugins {

namespace {

using json = nlohmann::json;

// An input iterator that publishes how far the JSON reader has read, so that
// errors found in callbacks can name a line and column.
struct TrackingIter {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    // p is the current byte; read_to is where each step forward publishes p, so that fail() can
    // locate an error by the bytes read so far.
    const char* p = nullptr;
    const char** read_to = nullptr;

    reference operator*() const { return *p; }
    // Publishing after the increment leaves *read_to just past the last byte consumed;
    // dereferencing publishes nothing.
    TrackingIter& operator++() {
        ++p;
        *read_to = p;
        return *this;
    }
    TrackingIter operator++(int) {
        TrackingIter t = *this;
        ++*this;
        return t;
    }
    bool operator==(const TrackingIter& o) const { return p == o.p; }
    bool operator!=(const TrackingIter& o) const { return p != o.p; }
};

// What the next value stands for, decided by where it occurs.
enum class Role { Manifest, Features, Entry, Id, Wasm, Enabled, Ignored };

// Root is before the top value, RootObject and RootArray are the two manifest shapes,
// FeaturesArray is the entry list, EntryObject and EntryArray are the two entry shapes, and Skip
// is any container whose value is ignored, whose contents pass unchecked.
enum class Ctx { Root, RootObject, RootArray, FeaturesArray, EntryObject, EntryArray, Skip };

// count numbers the values already met, and only RootArray and EntryArray frames advance it; keys
// lists an object's keys, for detecting duplicates and missing fields.
struct Frame {
    explicit Frame(Ctx c) : ctx(c) {}

    Ctx ctx;
    std::size_t count = 0;
    std::vector<std::string> keys;
    Role next = Role::Ignored;  // role of the value after the last key
};

class ManifestReader {
public:
    // text must be the buffer the TrackingIters walk, because fail() subtracts its start from
    // *read_to.
    ManifestReader(std::string_view text, const char* const* read_to) : text_(text), read_to_(read_to) {
        stack_.push_back(Frame{Ctx::Root});
    }

    Manifest manifest;
    std::string error;

    // nlohmann's SAX interface.
    bool null() { return scalar("null", Kind::Other); }
    bool boolean(bool v) {
        bool_value_ = v;
        return scalar(fmt::format("boolean `{}`", v), Kind::Bool);
    }
    bool number_integer(json::number_integer_t v) { return scalar(fmt::format("integer `{}`", v), Kind::Other); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(fmt::format("integer `{}`", v), Kind::Other); }
    bool number_float(json::number_float_t, const json::string_t& s) {
        return scalar(fmt::format("floating point `{}`", s), Kind::Other);
    }
    // Only a pointer is kept, because scalar() moves out of v; the description is formatted before
    // that move, so an error still shows the string.
    bool string(json::string_t& v) {
        string_value_ = &v;
        return scalar(fmt::format("string {}", json(v).dump()), Kind::String);
    }
    bool binary(json::binary_t&) { return scalar("bytes", Kind::Other); }

    // An entry first appends an empty FeatureEntry, which the later Id, Wasm and Enabled values
    // fill through features.back(). An ignored value opens a Skip frame, so that its end still
    // pops exactly one frame.
    bool start_object(std::size_t) {
        switch (next_role()) {
            case Role::Manifest: stack_.push_back(Frame{Ctx::RootObject}); return true;
            case Role::Entry:
                manifest.features.emplace_back();
                stack_.push_back(Frame{Ctx::EntryObject});
                return true;
            case Role::Ignored: stack_.push_back(Frame{Ctx::Skip}); return true;
            case Role::Features: return fail_type("map", "a sequence");
            case Role::Id:
            case Role::Wasm: return fail_type("map", "a string");
            case Role::Enabled: return fail_type("map", "a boolean");
        }
        return true;
    }

    bool start_array(std::size_t) {
        switch (next_role()) {
            case Role::Manifest: stack_.push_back(Frame{Ctx::RootArray}); return true;
            case Role::Features: stack_.push_back(Frame{Ctx::FeaturesArray}); return true;
            case Role::Entry:
                manifest.features.emplace_back();
                stack_.push_back(Frame{Ctx::EntryArray});
                return true;
            case Role::Ignored: stack_.push_back(Frame{Ctx::Skip}); return true;
            case Role::Id:
            case Role::Wasm: return fail_type("sequence", "a string");
            case Role::Enabled: return fail_type("sequence", "a boolean");
        }
        return true;
    }

    // Keys inside a Skip frame are neither recorded nor checked. In other frames a repeated key
    // fails: {"features":[],"features":[]} reports duplicate field `features`. Objects are only
    // pushed as RootObject, EntryObject or Skip, so the else branch serves entries.
    bool key(json::string_t& k) {
        Frame& f = stack_.back();
        if (f.ctx == Ctx::Skip) return true;
        if (std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end()) {
            return fail(fmt::format("duplicate field `{}`", k));
        }
        f.keys.push_back(k);
        if (f.ctx == Ctx::RootObject) {
            f.next = k == "features" ? Role::Features : Role::Ignored;
        } else {
            f.next = k == "id" ? Role::Id : k == "wasm" ? Role::Wasm : k == "enabled" ? Role::Enabled : Role::Ignored;
        }
        return true;
    }

    // Required keys are checked when the object closes: `features` in the manifest, and `id` and
    // `wasm` in an entry, while `enabled` may be absent.
    bool end_object() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        auto has = [&](const char* k) { return std::find(f.keys.begin(), f.keys.end(), k) != f.keys.end(); };
        if (f.ctx == Ctx::RootObject && !has("features")) return fail("missing field `features`");
        if (f.ctx == Ctx::EntryObject) {
            if (!has("id")) return fail("missing field `id`");
            if (!has("wasm")) return fail("missing field `wasm`");
        }
        return true;
    }

    // ["a", "a.wasm"] passes as an entry; a fourth value is first ignored by next_role and then
    // fails here with length 4.
    bool end_array() {
        Frame f = std::move(stack_.back());
        stack_.pop_back();
        if (f.ctx == Ctx::RootArray && f.count != 1) {
            return fail(fmt::format("invalid length {}, expected struct Manifest with 1 element", f.count));
        }
        if (f.ctx == Ctx::EntryArray && (f.count < 2 || f.count > 3)) {
            return fail(fmt::format("invalid length {}, expected struct FeatureEntry with 3 elements", f.count));
        }
        return true;
    }

    // nlohmann calls this on malformed JSON with the offset it reached; a message already set by a
    // callback is kept.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error.empty()) return false;
        // The root value is complete when only the root frame is left.
        if (root_done()) {
            error = "trailing characters" + where(position);
            return false;
        }
        std::string what = ex.what();
        // Drop nlohmann's "[json.exception...] parse error at line L, column C: ".
        auto colon = what.find(": ");
        if (colon != std::string::npos) what = what.substr(colon + 2);
        error = what + where(position);
        return false;
    }

private:
    enum class Kind { String, Bool, Other };

    bool root_done() const { return stack_.size() == 1 && root_seen_; }

    // This is called exactly once per value because it advances array positions. In Root it
    // records that the top value has begun, which root_done relies on.
    Role next_role() {
        Frame& f = stack_.back();
        switch (f.ctx) {
            case Ctx::Root: root_seen_ = true; return Role::Manifest;
            case Ctx::RootObject:
            case Ctx::EntryObject: return f.next;
            // Only the first element is the features list, but the count still grows so that
            // end_array can reject any extra elements.
            case Ctx::RootArray: return ++f.count == 1 ? Role::Features : Role::Ignored;
            case Ctx::FeaturesArray: return Role::Entry;
            case Ctx::EntryArray:
                ++f.count;
                return f.count == 1 ? Role::Id : f.count == 2 ? Role::Wasm : f.count == 3 ? Role::Enabled : Role::Ignored;
            case Ctx::Skip: return Role::Ignored;
        }
        return Role::Ignored;
    }

    // Ignored positions accept any scalar, while id and wasm need a string and enabled needs a
    // boolean, stored in the entry opened last. A scalar where the manifest, the list or a whole
    // entry is due always fails: "features": 3 gives invalid type: integer `3`, expected a
    // sequence.
    bool scalar(const std::string& found, Kind kind) {
        switch (next_role()) {
            case Role::Ignored: return true;
            case Role::Manifest: return fail_type(found, "struct Manifest");
            case Role::Features: return fail_type(found, "a sequence");
            case Role::Entry: return fail_type(found, "struct FeatureEntry");
            case Role::Id:
                if (kind != Kind::String) return fail_type(found, "a string");
                manifest.features.back().id = std::move(*string_value_);
                return true;
            case Role::Wasm:
                if (kind != Kind::String) return fail_type(found, "a string");
                manifest.features.back().wasm = std::move(*string_value_);
                return true;
            case Role::Enabled:
                if (kind != Kind::Bool) return fail_type(found, "a boolean");
                manifest.features.back().enabled = bool_value_;
                return true;
        }
        return true;
    }

    bool fail_type(std::string_view found, std::string_view expected) {
        return fail(fmt::format("invalid type: {}, expected {}", found, expected));
    }

    bool fail(const std::string& message) {
        // The position is the bytes read so far, which is not necessarily where the offending
        // value starts.
        error = message + where(static_cast<std::size_t>(*read_to_ - text_.data()));
        return false;
    }

    // " at line L column C" for a position counted in bytes read.
    std::string where(std::size_t position) const {
        position = std::min(position, text_.size());
        const std::string_view before = text_.substr(0, position);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t last_nl = before.rfind('\n');
        const std::size_t column = last_nl == std::string_view::npos ? position : position - last_nl - 1;
        return fmt::format(" at line {} column {}", line, column);
    }

    std::string_view text_;
    const char* const* read_to_;
    std::vector<Frame> stack_;
    bool root_seen_ = false;
    bool bool_value_ = false;
    json::string_t* string_value_ = nullptr;
};

}  // namespace

// This returns the manifest or a message, falling back to `invalid manifest` when parsing failed
// without setting one.
std::variant<Manifest, std::string> Manifest::parse(std::string_view text) {
    const char* read_to = text.data();
    ManifestReader reader(text, &read_to);
    TrackingIter first{text.data(), &read_to};
    TrackingIter last{text.data() + text.size(), &read_to};
    if (!json::sax_parse(first, last, &reader)) {
        return reader.error.empty() ? std::string("invalid manifest") : reader.error;
    }
    return std::move(reader.manifest);
}

}  // namespace engine_plugins
