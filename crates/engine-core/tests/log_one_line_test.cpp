// Every logged message stays one line: control characters from any text are
// shown escaped, while the level colours of the standard-error sink stay.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine_core/log.hpp"

namespace {

using engine_core::log::ColorStyle;
using engine_core::log::Filter;

// Shaped like a real log record and full of non-ASCII text. If a line break before it were kept,
// it would read as a separate record.
const std::string kForged =
    "[20:00:00.000 error engine_plugins] plugin 'heartbeat' crasheó/excedió fuel; desactivado: …";

TEST(LogOneLine, ControlCharactersAreEscapedAndTextIsKept) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"line break before a forged line", "tick\n" + kForged, "tick\\n" + kForged},
        {"carriage return", "a\r\nb\r", "a\\r\\nb\\r"},
        {"escape sequence", "\x1b[2K\x1b[31mrojo\x1b[0m", "\\x1b[2K\\x1b[31mrojo\\x1b[0m"},
        {"tab", "col1\tcol2", "col1\\tcol2"},
        {"NUL, bell, backspace and DEL", std::string("a\0b\a\b\x7f", 6), "a\\x00b\\x07\\x08\\x7f"},
        // One control byte among printable text, which alone must send the
        // message through the escaping.
        {"DEL after a letter", "a\x7f", "a\\x7f"},
        {"DEL alone", "\x7f", "\\x7f"},
        {"the last C0 control alone", "\x1f", "\\x1f"},
        {"C1 next-line and CSI", "a\xc2\x85" "b\xc2\x9b" "31m", "a\\u{85}b\\u{9b}31m"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
        {"Unicode line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u{2028}b\\u{2029}"},
        {"accents and other scripts untouched", "crasheó/excedió fuel; raíz ñandú … 日本 😀 \xc2\xa0",
         "crasheó/excedió fuel; raíz ñandú … 日本 😀 \xc2\xa0"},
        {"backslashes untouched", "ya escapado: \\n C:\\x", "ya escapado: \\n C:\\x"},
        {"bytes that are not UTF-8", "\xff\xfe ok", "\\xff\\xfe ok"},
        {"a lone continuation byte, the 8-bit CSI", "\x9b" "31m", "\\x9b31m"},
        {"a sequence cut short", "\xe2\x80" "x \xc3", "\\xe2\\x80x \\xc3"},
        {"an overlong line break", "\xc0\x8a", "\\xc0\\x8a"},
        {"a surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    // Configured once before the loop. The expected lines rely on DEFAULT_FILTER letting info from
    // engine_plugins through.
    engine_core::log::configure(Filter::parse(engine_core::log::DEFAULT_FILTER), ColorStyle::Never);
    auto log = engine_core::log::get("engine_plugins");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Capture per case, so lines() holds only this case's message.
        engine_core::log::Capture cap;
        log->info("[plugin] {}", c.text);
        // Captured lines have the form "LEVEL target: message", with no timestamp.
        EXPECT_EQ(cap.lines(), std::vector<std::string>{"INFO engine_plugins: [plugin] " + c.shown});
    }
}

// Escaping covers the whole formatted message, so the break written into the format string itself
// is escaped along with the argument's carriage return.
TEST(LogOneLine, TheFormatStringIsEscapedToo) {
    engine_core::log::Capture cap;
    engine_core::log::get("engine_audio")->error("uno\ndos {}", "tres\rcuatro");
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"ERROR engine_audio: uno\\ndos tres\\rcuatro"});
}

// Standard error, written to a file while alive.
class StderrToFile {
public:
    // Flushing first sends earlier buffered text to the real stream. Descriptor 2 is then pointed
    // at a fresh mkstemp file, and the file's own descriptor can be closed because descriptor 2
    // keeps the file open.
    StderrToFile() {
        std::fflush(stderr);
        saved_ = ::dup(2);
        std::string tmpl = (std::filesystem::temp_directory_path() / "qv-log-XXXXXX").string();
        const int fd = ::mkstemp(tmpl.data());
        path_ = tmpl;
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Restores descriptor 2 if text() has not already done so, then deletes the temporary file.
    ~StderrToFile() {
        restore();
        std::filesystem::remove(path_);
    }
    // Restoring first flushes stderr, so everything written is in the file before it is read. Any
    // later writes go to the real standard error.
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    // saved_ of -1 marks descriptor 2 as already restored, so text() and the destructor can both
    // call this.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    int saved_ = -1;
    std::filesystem::path path_;
};

TEST(LogOneLine, StandardErrorGetsOneColouredLinePerMessage) {
    // Colour is forced on so the level escapes appear even though stderr is now a file.
    engine_core::log::configure(Filter::parse(engine_core::log::DEFAULT_FILTER), ColorStyle::Always);
    std::string text;
    {
        // Scoped so the temporary file is gone before the copied text is parsed.
        StderrToFile err;
        engine_core::log::get("engine_plugins")->info("[plugin] {}", "tick\n" + kForged + "\x1b[0m");
        engine_core::log::get("engine_plugins")->info("[plugin] {}", "hola");
        text = err.text();
    }
    // Puts back the default configuration, with Auto colour, for later tests.
    engine_core::log::configure(Filter::parse(engine_core::log::DEFAULT_FILTER), ColorStyle::Auto);

    std::vector<std::string> lines;
    // Splits on line breaks and keeps only complete lines. An unterminated tail would be dropped,
    // which is why the last byte is checked separately.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    ASSERT_EQ(lines.size(), 2u) << text;
    EXPECT_EQ(text.back(), '\n');
    for (const std::string& l : lines) {
        // Each line starts with the sink's bracketed header, so no escaped break began a line of
        // its own.
        EXPECT_EQ(l.front(), '[');
        // spdlog's own colour codes around the level are real escapes.
        EXPECT_NE(l.find(" \x1b[32minfo\x1b[m engine_plugins] [plugin] "), std::string::npos) << l;
    }
    // The message's own escape sequence shows as the text \x1b[0m, while the sink's level colours
    // nearby stay live.
    EXPECT_TRUE(lines[0].ends_with("] [plugin] tick\\n" + kForged + "\\x1b[0m")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] [plugin] hola")) << lines[1];
}

}  // namespace
