/*
 * Turns WGSL source text into a flat token vector in one forward pass, stopping with a
 * CompileError at the first bad character, comment or literal. The Lexer keeps a byte position
 * together with a line and a column, and advance() updates all three at once, so every token
 * carries the location of its own first character. run() alternates between skipping blanks and
 * comments and reading one identifier, number or punctuation token, and always ends the vector
 * with an End token. Token text is a string_view into the source, so the source must outlive the
 * tokens. Literal values are decoded here and range-checked against their suffix.
 */
#include "lexer.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace engine_rhi::wgsl {

// Names a token kind for error messages, with punctuation quoted as it is spelled. The trailing
// return covers a value that matches no case of the switch.
const char* token_name(Tok t) {
    switch (t) {
        case Tok::End: return "end of input";
        case Tok::Ident: return "identifier";
        case Tok::IntLit: return "integer literal";
        case Tok::FloatLit: return "float literal";
        case Tok::LParen: return "'('";
        case Tok::RParen: return "')'";
        case Tok::LBrace: return "'{'";
        case Tok::RBrace: return "'}'";
        case Tok::LBracket: return "'['";
        case Tok::RBracket: return "']'";
        case Tok::Comma: return "','";
        case Tok::Semicolon: return "';'";
        case Tok::Colon: return "':'";
        case Tok::Dot: return "'.'";
        case Tok::At: return "'@'";
        case Tok::Arrow: return "'->'";
        case Tok::Underscore: return "'_'";
        case Tok::Plus: return "'+'";
        case Tok::Minus: return "'-'";
        case Tok::Star: return "'*'";
        case Tok::Slash: return "'/'";
        case Tok::Percent: return "'%'";
        case Tok::Amp: return "'&'";
        case Tok::AmpAmp: return "'&&'";
        case Tok::Pipe: return "'|'";
        case Tok::PipePipe: return "'||'";
        case Tok::Caret: return "'^'";
        case Tok::Tilde: return "'~'";
        case Tok::Bang: return "'!'";
        case Tok::Less: return "'<'";
        case Tok::LessEq: return "'<='";
        case Tok::Greater: return "'>'";
        case Tok::GreaterEq: return "'>='";
        case Tok::EqEq: return "'=='";
        case Tok::NotEq: return "'!='";
        case Tok::Shl: return "'<<'";
        case Tok::Shr: return "'>>'";
        case Tok::Eq: return "'='";
        case Tok::PlusEq: return "'+='";
        case Tok::MinusEq: return "'-='";
        case Tok::StarEq: return "'*='";
        case Tok::SlashEq: return "'/='";
        case Tok::PercentEq: return "'%='";
        case Tok::AmpEq: return "'&='";
        case Tok::PipeEq: return "'|='";
        case Tok::CaretEq: return "'^='";
        case Tok::ShlEq: return "'<<='";
        case Tok::ShrEq: return "'>>='";
        case Tok::PlusPlus: return "'++'";
        case Tok::MinusMinus: return "'--'";
    }
    return "token";
}

namespace {

// These character classes are ASCII-only. A byte of 0x80 or above never starts an identifier or a
// number, so it reaches punct(), which rejects it.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

class Lexer {
public:
    explicit Lexer(std::string_view src) : src_(src) {}

    // Each pass skips blanks first, so t.loc is the token's first character and not the whitespace
    // before it. The reserve is only a capacity guess, and the vector still grows as needed.
    std::vector<Token> run() {
        std::vector<Token> out;
        out.reserve(src_.size() / 2 + 16);
        for (;;) {
            skip_space_and_comments();
            Token t;
            t.loc = here();
            // End is always appended last, so the parser can rely on a final sentinel token.
            if (pos_ >= src_.size()) {
                t.kind = Tok::End;
                out.push_back(t);
                return out;
            }
            char c = src_[pos_];
            if (is_ident_start(c)) {
                std::size_t start = pos_;
                while (pos_ < src_.size() && is_ident_char(src_[pos_])) advance();
                t.text = src_.substr(start, pos_ - start);
                // A lone '_' is the phony-assignment token. A longer name such as '_a' is an
                // ordinary identifier, but '__a' is rejected.
                if (t.text == "_") {
                    t.kind = Tok::Underscore;
                } else {
                    if (t.text.size() >= 2 && t.text[0] == '_' && t.text[1] == '_')
                        fail(t.loc, "identifiers must not start with two underscores");
                    t.kind = Tok::Ident;
                }
            } else if (is_digit(c) || (c == '.' && pos_ + 1 < src_.size() && is_digit(src_[pos_ + 1]))) {
                // This branch is reached for a leading digit or for a '.' directly followed by a
                // digit. So '.5' is a number, while a lone '.' stays member-access punctuation.
                number(t);
            } else {
                punct(t);
            }
            out.push_back(t);
        }
    }

private:
    SourceLoc here() const { return {line_, col_}; }

    // Moves one byte forward and keeps line and column in step. A newline starts column 1 of the
    // next line. Every other byte, including '\r' and each byte of a multi-byte character in a
    // comment, counts as one column. The caller must make sure pos_ is in range.
    void advance() {
        if (src_[pos_] == '\n') {
            ++line_;
            col_ = 1;
        } else {
            ++col_;
        }
        ++pos_;
    }

    // Looks k bytes ahead and yields '\0' past the end. This lets the digit, exponent and suffix
    // loops stop at end of input without their own bounds checks.
    char peek(std::size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }

    // A line comment stops before its newline, which the next pass then consumes as whitespace.
    void skip_space_and_comments() {
        while (pos_ < src_.size()) {
            char c = src_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (pos_ < src_.size() && src_[pos_] != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                // Block comments nest.
                SourceLoc start = here();
                advance();
                advance();
                int depth = 1;
                while (depth > 0) {
                    if (pos_ >= src_.size()) fail(start, "unterminated block comment");
                    if (src_[pos_] == '/' && peek(1) == '*') {
                        advance();
                        advance();
                        ++depth;
                    } else if (src_[pos_] == '*' && peek(1) == '/') {
                        advance();
                        advance();
                        --depth;
                    } else {
                        advance();
                    }
                }
            } else {
                return;
            }
        }
    }

    // Scans the literal in two steps: first the digits, point and exponent that form body, then an
    // optional one-letter suffix, so body never contains the suffix. Hex literals count digits on
    // both sides of the point. So '0x' alone and '0x.p1' are errors, while '0x.8p1' is accepted.
    void number(Token& t) {
        std::size_t start = pos_;
        bool is_float = false;
        bool hex = false;
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            hex = true;
            advance();
            advance();
            std::size_t digits = 0;
            while (is_hex(peek())) { advance(); ++digits; }
            if (peek() == '.') {
                is_float = true;
                advance();
                while (is_hex(peek())) { advance(); ++digits; }
            }
            if (digits == 0) fail(t.loc, "hexadecimal literal has no digits");
            // A binary exponent 'p' makes a hex literal a float even without a point, as in
            // '0x1p4'.
            if (peek() == 'p' || peek() == 'P') {
                is_float = true;
                advance();
                if (peek() == '+' || peek() == '-') advance();
                if (!is_digit(peek())) fail(t.loc, "missing exponent digits in float literal");
                while (is_digit(peek())) advance();
            }
        } else {
            while (is_digit(peek())) advance();
            // A trailing point with no fraction digits, as in '1.', still makes a float.
            if (peek() == '.') {
                is_float = true;
                advance();
                while (is_digit(peek())) advance();
            }
            if (peek() == 'e' || peek() == 'E') {
                is_float = true;
                advance();
                if (peek() == '+' || peek() == '-') advance();
                if (!is_digit(peek())) fail(t.loc, "missing exponent digits in float literal");
                while (is_digit(peek())) advance();
            }
        }
        std::string body(src_.substr(start, pos_ - start));
        char suffix = '\0';
        // An 'f' that follows hex digits has already been read as a digit, so '0x1f' is the
        // integer 31 and not 0x1 with a suffix.
        if (peek() == 'i' || peek() == 'u' || peek() == 'f' || peek() == 'h') {
            suffix = peek();
            advance();
        }
        // Rejects a literal glued to further letters or digits, such as '1ux' or '3abc', instead
        // of splitting it into two tokens.
        if (is_ident_char(peek())) fail(t.loc, "invalid suffix on numeric literal");
        t.text = src_.substr(start, pos_ - start);
        if (suffix == 'h') fail(t.loc, "f16 literals are not supported");
        if (hex && is_float && suffix == 'f' && body.find_first_of("pP") == std::string::npos)
            fail(t.loc, "invalid suffix on numeric literal");
        // Integer suffixes only go on integer literals, so '1.5i' and '1e3u' are rejected.
        if ((suffix == 'i' || suffix == 'u') && is_float) fail(t.loc, "invalid suffix on float literal");
        if (suffix == 'f' && !is_float && hex) fail(t.loc, "invalid suffix on numeric literal");
        // A decimal integer with an f suffix becomes a float literal: '1f' gives FloatLit 1.0.
        if (suffix == 'f') is_float = true;

        if (is_float) {
            t.kind = Tok::FloatLit;
            t.suffix = suffix;
            // strtod reads body without the suffix and also accepts the hex float form, so
            // '0x1.8p1' gives 3.0.
            double v = std::strtod(body.c_str(), nullptr);
            // A value past the double range comes back as infinity, as with '1e400', and is
            // rejected.
            if (!std::isfinite(v)) fail(t.loc, "float literal is out of range");
            // An f-suffixed value must also fit in f32, so '1e39f' fails. The same value without a
            // suffix is an abstract float and is kept as a double.
            if (suffix == 'f' && std::fabs(v) > static_cast<double>(FLT_MAX))
                fail(t.loc, "value " + std::string(t.text) + " cannot be represented as f32");
            t.float_value = v;
            return;
        }
        // '0' and '0u' pass but '012' does not. Decimal floats such as '0.5' have already returned
        // above.
        if (!hex && body.size() > 1 && body[0] == '0') fail(t.loc, "integer literal must not have leading zeros");
        // Accumulate with an overflow check; abstract integers are 64-bit.
        unsigned long long v = 0;
        bool overflow = false;
        std::size_t i = hex ? 2 : 0;
        unsigned base = hex ? 16 : 10;
        for (; i < body.size(); ++i) {
            char c = body[i];
            // 'c | 0x20' lowercases a hex letter, so 'A' and 'a' both decode to 10. The index
            // starts past '0x' for hex.
            unsigned d = is_digit(c) ? unsigned(c - '0') : unsigned((c | 0x20) - 'a' + 10);
            // This check keeps v * base + d within the largest int64. With base 10 and v =
            // 922337203685477580, digit 7 still fits and gives 9223372036854775807, but digit 8
            // sets overflow. The loop keeps going after that, and the error is raised once the
            // token kind is set.
            if (v > (0x7fffffffffffffffULL - d) / base) overflow = true;
            v = v * base + d;
        }
        t.kind = Tok::IntLit;
        t.suffix = suffix;
        if (overflow) fail(t.loc, "integer literal is out of range");
        // The minus sign is a separate token, so the literal alone must fit: '2147483648i' is
        // rejected even when written after '-'.
        if (suffix == 'i' && v > 0x7fffffffULL)
            fail(t.loc, "value " + std::string(t.text) + " cannot be represented as i32");
        if (suffix == 'u' && v > 0xffffffffULL)
            fail(t.loc, "value " + std::string(t.text) + " cannot be represented as u32");
        // The overflow check above keeps v within int64, so this cast keeps the value unchanged.
        t.int_value = static_cast<std::int64_t>(v);
    }

    // Picks the longest operator that matches at pos_, using up to two bytes of lookahead. So
    // '<<=' wins over '<<' and '<', and '->' is tried before '--' and '-='. take() records the
    // exact spelling as text and advances by its length. '_' never reaches here, because run()
    // treats it as an identifier start.
    void punct(Token& t) {
        char c = peek();
        char n = peek(1);
        char n2 = peek(2);
        auto take = [&](Tok k, int len) {
            t.kind = k;
            t.text = src_.substr(pos_, static_cast<std::size_t>(len));
            for (int i = 0; i < len; ++i) advance();
        };
        switch (c) {
            case '(': return take(Tok::LParen, 1);
            case ')': return take(Tok::RParen, 1);
            case '{': return take(Tok::LBrace, 1);
            case '}': return take(Tok::RBrace, 1);
            case '[': return take(Tok::LBracket, 1);
            case ']': return take(Tok::RBracket, 1);
            case ',': return take(Tok::Comma, 1);
            case ';': return take(Tok::Semicolon, 1);
            case ':': return take(Tok::Colon, 1);
            case '.': return take(Tok::Dot, 1);
            case '@': return take(Tok::At, 1);
            case '~': return take(Tok::Tilde, 1);
            case '+':
                if (n == '+') return take(Tok::PlusPlus, 2);
                if (n == '=') return take(Tok::PlusEq, 2);
                return take(Tok::Plus, 1);
            case '-':
                if (n == '>') return take(Tok::Arrow, 2);
                if (n == '-') return take(Tok::MinusMinus, 2);
                if (n == '=') return take(Tok::MinusEq, 2);
                return take(Tok::Minus, 1);
            case '*': return n == '=' ? take(Tok::StarEq, 2) : take(Tok::Star, 1);
            case '/': return n == '=' ? take(Tok::SlashEq, 2) : take(Tok::Slash, 1);
            case '%': return n == '=' ? take(Tok::PercentEq, 2) : take(Tok::Percent, 1);
            case '^': return n == '=' ? take(Tok::CaretEq, 2) : take(Tok::Caret, 1);
            case '&':
                if (n == '&') return take(Tok::AmpAmp, 2);
                if (n == '=') return take(Tok::AmpEq, 2);
                return take(Tok::Amp, 1);
            case '|':
                if (n == '|') return take(Tok::PipePipe, 2);
                if (n == '=') return take(Tok::PipeEq, 2);
                return take(Tok::Pipe, 1);
            case '!': return n == '=' ? take(Tok::NotEq, 2) : take(Tok::Bang, 1);
            case '=': return n == '=' ? take(Tok::EqEq, 2) : take(Tok::Eq, 1);
            case '<':
                if (n == '<') return n2 == '=' ? take(Tok::ShlEq, 3) : take(Tok::Shl, 2);
                if (n == '=') return take(Tok::LessEq, 2);
                return take(Tok::Less, 1);
            case '>':
                if (n == '>') return n2 == '=' ? take(Tok::ShrEq, 3) : take(Tok::Shr, 2);
                if (n == '=') return take(Tok::GreaterEq, 2);
                return take(Tok::Greater, 1);
            default: break;
        }
        // Handles a byte that starts no token. Non-ASCII gets its own message. Control bytes and
        // DEL are printed as a \xNN escape so the message stays readable, and any other character
        // is quoted as it is.
        unsigned char uc = static_cast<unsigned char>(c);
        if (uc >= 0x80) fail(t.loc, "non-ASCII characters are only allowed in comments");
        char buf[8];
        if (uc < 0x20 || uc == 0x7f) {
            static const char* hexd = "0123456789abcdef";
            buf[0] = '\\'; buf[1] = 'x'; buf[2] = hexd[uc >> 4]; buf[3] = hexd[uc & 15]; buf[4] = 0;
        } else {
            buf[0] = c; buf[1] = 0;
        }
        fail(t.loc, std::string("invalid character '") + buf + "'");
    }

    // A view, so every token's text borrows from the caller's source string.
    std::string_view src_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    std::uint32_t col_ = 1;
};

}  // namespace

// Builds a fresh Lexer on each call, so tokenize keeps no state between sources.
std::vector<Token> tokenize(std::string_view source) { return Lexer(source).run(); }

}  // namespace engine_rhi::wgsl
