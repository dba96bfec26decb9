#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "diag.hpp"

namespace engine_rhi::wgsl {

enum class Tok : std::uint8_t {
    End,
    Ident,
    IntLit,    // value in int_value, suffix in suffix ('\0', 'i', 'u')
    FloatLit,  // value in float_value, suffix in suffix ('\0', 'f')
    // punctuation
    LParen, RParen, LBrace, RBrace, LBracket, RBracket,
    Comma, Semicolon, Colon, Dot, At, Arrow, Underscore,
    Plus, Minus, Star, Slash, Percent,
    Amp, AmpAmp, Pipe, PipePipe, Caret, Tilde, Bang,
    Less, LessEq, Greater, GreaterEq, EqEq, NotEq, Shl, Shr,
    Eq, PlusEq, MinusEq, StarEq, SlashEq, PercentEq, AmpEq, PipeEq, CaretEq, ShlEq, ShrEq,
    PlusPlus, MinusMinus,
};

struct Token {
    Tok kind = Tok::End;
    SourceLoc loc;
    std::string_view text;  // identifiers and literals
    std::int64_t int_value = 0;
    double float_value = 0.0;
    char suffix = '\0';
};

const char* token_name(Tok t);

// Splits the whole source into tokens; throws CompileError on bad input.
std::vector<Token> tokenize(std::string_view source);

}  // namespace engine_rhi::wgsl
