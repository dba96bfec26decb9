#include <gtest/gtest.h>

#include <string>

#include "engine_rhi/wgsl/compiler.hpp"

using engine_rhi::wgsl::compile_to_spirv;

namespace {

// One table row. All three members point at string literals with static storage, so the rows own
// nothing and the pointers stay valid for the whole test run.
struct BadSource {
    // Becomes the last part of the generated test name. GoogleTest accepts only letters, digits
    // and underscores here, and each name must be unique across the table.
    const char* name;
    // Passed to the compiler unchanged. It includes the VS prefix wherever the row uses it.
    const char* source;
    const char* expected;  // "line:column: message"
};

// Holds no state of its own. TestWithParam supplies GetParam, which returns the current row.
class MalformedSource : public ::testing::TestWithParam<BadSource> {};

// Runs once for each entry of kCases.
TEST_P(MalformedSource, ReportsLineColumnAndMessage) {
    const BadSource& c = GetParam();
    // The result carries an optional module and a list of errors. A failed compile must leave the
    // module empty and report its diagnostics in the list.
    auto r = compile_to_spirv(c.source);
    // Uses EXPECT rather than ASSERT, so a wrongly produced module is reported and the error
    // checks below still run.
    EXPECT_FALSE(r.module.has_value());
    // ASSERT stops the test here when the count is not one, so errors[0] is never read from an
    // empty list. Requiring exactly one also fails any case where one mistake produces further
    // follow-on diagnostics.
    ASSERT_EQ(r.errors.size(), 1u);
    // Compares the full formatted text, so a change in position, wording or quoting breaks the
    // case.
    EXPECT_EQ(r.errors[0].to_string(), c.expected);
}

// Most cases sit on line 3 after a valid vertex stage, so lines are counted too.
#define VS "@vertex fn v() -> @builtin(position) vec4f { return vec4f(0.0); }\n\n"

const BadSource kCases[] = {
    // Lexical.
    {"bad_char", VS "fn f() { let a = 1 # 2; }", "3:20: invalid character '#'"},
    {"open_comment", VS "  /* never /* closed */ ", "3:3: unterminated block comment"},
    {"i32_range", VS "const c = 3000000000i;", "3:11: value 3000000000i cannot be represented as i32"},
    {"bad_suffix", VS "const c = 12abc;", "3:11: invalid suffix on numeric literal"},
    {"leading_zero", VS "const c = 012;", "3:11: integer literal must not have leading zeros"},
    // Syntax.
    {"missing_paren", VS "fn f() -> f32 { return (1.0; }", "3:28: expected ')', found ';'"},
    {"missing_semicolon", VS "fn f() {\n  let a = 1\n}", "5:1: expected ';', found '}'"},
    {"mixed_logic", VS "fn f(a: bool, b: bool, c: bool) -> bool { return a && b || c; }",
     "3:57: mixing '&&' and '||' needs parentheses"},
    {"mixed_bitwise", VS "fn f(a: u32) -> u32 { return a & 1u + 2u; }",
     "3:37: mixing this operator with a bitwise operator needs parentheses"},
    {"chained_compare", VS "fn f(a: i32) -> bool { return 0 < a < 5; }", "3:37: chained comparisons need parentheses"},
    {"deep_nesting", VS "const c = ((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
                        "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1;",
     "3:111: nesting is too deep"},
    {"switch", VS "fn f(a: i32) { switch a { default {} } }", "3:16: switch statements are not supported"},
    // Names and types.
    {"unknown_ident", VS "fn f() -> f32 { return fog; }", "3:24: unknown identifier 'fog'"},
    {"unknown_type", VS "fn f(a: float) {}", "3:9: unknown type 'float'"},
    {"unknown_function", VS "fn f() -> f32 { return saturate(0.5); }", "3:24: unknown function 'saturate'"},
    {"redeclared", VS "fn f() { let a = 1; var a = 2; }", "3:25: redeclaration of 'a'"},
    {"type_mismatch_let", VS "fn f() { let a: f32 = 1i; }", "3:23: type mismatch: expected 'f32', found 'i32'"},
    {"type_mismatch_return", VS "fn f() -> vec3f { return vec4f(1.0); }",
     "3:26: type mismatch: expected 'vec3<f32>', found 'vec4<f32>'"},
    {"operator_types", VS "fn f(a: vec3f, b: vec2f) -> vec3f { return a + b; }",
     "3:46: operator '+' cannot be applied to 'vec3<f32>' and 'vec2<f32>'"},
    {"mixed_int_float", VS "fn f(a: i32, b: f32) -> f32 { return a * b; }",
     "3:40: operator '*' cannot be applied to 'i32' and 'f32'"},
    {"no_member", VS "struct S { a: f32 }\nfn f(s: S) -> f32 { return s.b; }", "4:30: structure 'S' has no member 'b'"},
    {"bad_swizzle", VS "fn f(v: vec3f) -> f32 { return v.w; }", "3:34: swizzle 'w' reaches past the end of 'vec3<f32>'"},
    {"const_index", VS "fn f() -> f32 { let a = array(1.0, 2.0); return a[2]; }",
     "3:51: index 2 is out of bounds for 'array<f32, 2>'"},
    {"assign_let", VS "fn f() { let a = 1; a = 2; }", "3:21: cannot assign to 'a', it is not a 'var'"},
    {"assign_uniform", VS "@group(0) @binding(0) var<uniform> u: vec4f;\nfn f() { u.x = 1.0; }",
     "4:10: cannot assign to a uniform variable"},
    {"condition_type", VS "fn f(a: f32) { if (a) { } }", "3:20: condition must be a bool, found 'f32'"},
    {"missing_return", VS "fn f(a: f32) -> f32 {\n  if (a > 0.0) { return 1.0; }\n}",
     "3:4: missing return at the end of function 'f'"},
    {"missing_return_value", VS "fn f() -> f32 { return; }", "3:17: missing return value: function 'f' returns 'f32'"},
    {"break_outside_loop", VS "fn f() { break; }", "3:10: 'break' outside of a loop"},
    {"const_not_const", VS "fn f(a: f32) { const c = a; }", "3:26: 'const' initializer must be a constant expression"},
    {"const_div_zero", VS "const c = 1 / 0;", "3:13: integer division by zero in constant expression"},
    {"recursion", VS "fn a() { b(); }\nfn b() { a(); }", "3:4: recursion is not allowed: a -> b -> a"},
    {"arg_count", VS "fn g(x: f32) -> f32 { return x; }\nfn f() -> f32 { return g(1.0, 2.0); }",
     "4:24: function 'g' expects 1 argument, found 2"},
    {"arg_type", VS "fn g(x: f32) -> f32 { return x; }\nfn f() -> f32 { return g(1u); }",
     "4:26: argument 1 of 'g': type mismatch: expected 'f32', found 'u32'"},
    // Built-in calls.
    {"builtin_arg_type", VS "fn f(a: i32) -> f32 { return sqrt(a); }", "3:30: no matching call to 'sqrt(i32)'"},
    {"builtin_arg_count", VS "fn f(a: f32) -> f32 { return clamp(a, 0.0); }",
     "3:30: no matching call to 'clamp(f32, abstract-float)'"},
    {"builtin_shape", VS "fn f(a: vec3f, b: vec2f) -> f32 { return dot(a, b); }",
     "3:42: no matching call to 'dot(vec3<f32>, vec2<f32>)'"},
    {"texture_args", VS "@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler_comparison;\n"
                        "@fragment fn f() -> @location(0) vec4f { return textureSample(t, s, vec2f(0.0)); }",
     "5:49: no matching call to 'textureSample(texture_2d<f32>, sampler_comparison, vec2<f32>)'"},
    {"unused_builtin_result", VS "fn f(a: f32) { sin(a); }", "3:16: the result of 'sin' must be used"},
    // Shader interface and resources.
    {"vertex_without_position", "@vertex fn v() -> @location(0) vec4f { return vec4f(0.0); }",
     "1:12: vertex entry point 'v' must return a @builtin(position) value"},
    {"missing_location", VS "@fragment fn f(a: vec2f) -> @location(0) vec4f { return vec4f(a, 0.0, 1.0); }",
     "3:16: parameter 'a' needs a @location or @builtin attribute"},
    {"integer_not_flat", VS "@fragment fn f(@location(0) i: u32) -> @location(0) vec4f { return vec4f(0.0); }",
     "3:29: integer parameter 'i' must be declared with @interpolate(flat)"},
    {"builtin_type", VS "@fragment fn f(@builtin(front_facing) b: u32) -> @location(0) vec4f { return vec4f(0.0); }",
     "3:39: built-in value of parameter 'b' must have type 'bool', found 'u32'"},
    {"duplicate_location", VS "struct O { @location(0) a: vec4f, @location(0) b: vec4f }\n@fragment fn f() -> O { return O(); }",
     "3:35: @location(0) is used twice in the shader outputs"},
    {"missing_binding", VS "@group(0) var<uniform> u: vec4f;", "3:11: resource variable 'u' needs @group and @binding"},
    {"uniform_stride", VS "@group(0) @binding(0) var<uniform> u: array<f32, 4>;",
     "3:39: uniform arrays need an element stride that is a multiple of 16 bytes, 'array<f32, 4>' has 4"},
    {"storage_buffer", VS "@group(0) @binding(0) var<storage> s: array<f32, 4>;",
     "3:27: the 'storage' address space is not supported"},
    {"sample_in_vertex", "@group(0) @binding(0) var t: texture_2d<f32>;\n@group(0) @binding(1) var s: sampler;\n"
                         "fn tap() -> vec4f { return textureSample(t, s, vec2f(0.0)); }\n"
                         "@vertex fn v() -> @builtin(position) vec4f { return tap(); }",
     "3:28: 'textureSample' can only be used in a fragment shader (reached from vertex entry point 'v')"},
    {"discard_in_vertex", "@vertex fn v() -> @builtin(position) vec4f { discard; return vec4f(0.0); }",
     "1:46: 'discard' can only be used in a fragment shader (reached from vertex entry point 'v')"},
    {"texture_entry_param", VS "@fragment fn f(t: texture_2d<f32>) -> @location(0) vec4f { return vec4f(0.0); }",
     "3:19: parameter 't' cannot have type 'texture_2d<f32>'"},
    {"texture_in_let", VS "@group(0) @binding(0) var t: texture_2d<f32>;\nfn f() { let x = t; }",
     "4:18: 'let' cannot hold a value of type 'texture_2d<f32>'"},
    {"struct_chain_too_deep", VS "struct S0 { a: f32 }\n"
                              "struct S1 { a: S0 } struct S2 { a: S1 } struct S3 { a: S2 } struct S4 { a: S3 }\n"
                              "struct S5 { a: S4 } struct S6 { a: S5 } struct S7 { a: S6 } struct S8 { a: S7 }\n"
                              "struct S9 { a: S8 } struct S10 { a: S9 } struct S11 { a: S10 } struct S12 { a: S11 }\n"
                              "struct S13 { a: S12 } struct S14 { a: S13 } struct S15 { a: S14 } struct S16 { a: S15 }\n"
                              "struct S17 { a: S16 } struct S18 { a: S17 } struct S19 { a: S18 } struct S20 { a: S19 }\n"
                              "struct S21 { a: S20 } struct S22 { a: S21 } struct S23 { a: S22 } struct S24 { a: S23 }\n"
                              "struct S25 { a: S24 } struct S26 { a: S25 } struct S27 { a: S26 } struct S28 { a: S27 }\n"
                              "struct S29 { a: S28 } struct S30 { a: S29 } struct S31 { a: S30 } struct S32 { a: S31 }\n",
     "11:80: types nest too deeply"},
    {"no_entry_point", "fn f() {}", "1:1: the shader has no @vertex or @fragment entry point"},
};

// ValuesIn creates one instance per array element. The lambda turns each row's name into the test
// suffix, giving names such as Table/MalformedSource.ReportsLineColumnAndMessage/bad_char, so a
// failure points directly to its row.
INSTANTIATE_TEST_SUITE_P(Table, MalformedSource, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadSource>& i) { return std::string(i.param.name); });

}  // namespace
