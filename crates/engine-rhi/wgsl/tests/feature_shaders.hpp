#pragma once

// Shaders that exercise the compiler's features beyond the renderer's own
// shapes; the compile tests check them and the fuzzers start from them.

namespace wgsl_test {

// Language features beyond the renderer's shaders, in one module.
inline const char* const kFeatureTour = R"(
alias Color = vec4f;
const K: u32 = 3u;
const HALF = 0.5;
const TABLE = array(1, 2, 3, 4);
var<private> counter: i32 = 7;

struct Inner { a: vec3<f32>, b: f32 }
struct Block { m: mat3x3<f32>, inner: array<Inner, 2>, v3: vec3u, tail: f32 }
@group(0) @binding(0) var<uniform> u: Block;
@group(0) @binding(1) var<uniform> just_a_matrix: mat4x4f;
@group(0) @binding(2) var img: texture_2d<f32>;
@group(0) @binding(3) var layers: texture_2d_array<f32>;
@group(0) @binding(4) var smp: sampler;

fn side_effect() -> bool {
  counter += 1;
  return counter > 3;
}

fn integer_math(a: i32, b: i32, c: u32) -> i32 {
  var x = a / b + a % b;
  x <<= 2u;
  x = x ^ (x >> 1u);
  let y = (c & 0xffu) | (c << K);
  x -= i32(y);
  x++;
  x--;
  return clamp(x, -100, 100) + abs(x) + sign(x) + min(a, b) + max(a, b);
}

@vertex
fn vs(@builtin(vertex_index) vi: u32, @builtin(instance_index) ii: u32) -> @builtin(position) vec4f {
  var v = vec4<f32>(f32(vi), f32(ii), 0.0, 1.0);
  v.x = v.x * HALF;
  v[1] += f32(TABLE[vi % 4u]);
  let m = mat2x2<f32>(1.0, 2.0, 3.0, 4.0) * mat2x2f(vec2(1.0, 0.0), vec2(0.0, 1.0));
  v = vec4(m * v.xy, v.zw) + just_a_matrix[0] * 0.0;
  return v;
}

@fragment
fn fs(@builtin(position) p: vec4f, @location(0) @interpolate(flat) id: u32,
      @location(1) @interpolate(linear, centroid) t: vec2f) -> @location(0) Color {
  var acc = vec3<f32>(0.0);
  var i = 0;
  loop {
    if (i >= 4) { break; }
    acc += vec3(f32(i)) * u.inner[i % 2].a;
    continuing {
      i += 1;
      break if i > 10;
    }
  }
  var j = 0u;
  while j < K {
    j = j + 1u;
    if (j == 2u) { continue; }
    acc.y += 0.25;
  }
  if ((side_effect() && p.x > 0.0) || !side_effect()) {
    acc.z = 1.0;
  }
  let dims = textureDimensions(img);
  let texel = textureLoad(img, vec2<u32>(p.xy) % dims, 0);
  let layered = textureSampleLevel(layers, smp, t, i32(id), 0.0) + textureSample(layers, smp, t, 1u);
  let rows = u.m * vec3(1.0, 2.0, 3.0) + vec3<f32>(u.v3) * u.tail;
  let b = select(vec3(0.0), vec3(1.0), acc > vec3(0.5));
  let s = bitcast<f32>(u32(integer_math(i, 3, id)));
  let ang = atan2(t.y, t.x) + inverseSqrt(2.0) + pow(t.x, 2.0) + exp2(t.y) + log(2.0) + trunc(s) + round(1.5);
  let shaped = fract(t * 3.0) + step(vec2(0.5), t) + dpdx(t) + dpdy(t) - ceil(t) + floor(t);
  return Color(acc + rows + b + texel.rgb + layered.rgb + vec3(ang, shaped), f32(all(b > vec3(0.5))));
}
)";

// Nested loops with break, continue and return, short-circuits in loop
// conditions and break-if, dead code after returns, dynamic writes into
// vectors and matrices, frag_depth output.
inline const char* const kControlFlow = R"(
struct Flags { on: bool, level: i32 }
struct FragOut { @location(0) color: vec4f, @builtin(frag_depth) depth: f32 }
var<private> table: array<vec4f, 4>;
var<private> hits: u32;
@group(0) @binding(0) var layers: texture_2d_array<f32>;
@group(0) @binding(1) var depths: texture_depth_2d_array;

fn count() -> bool { hits += 1u; return hits < 3u; }
fn make_flags(x: f32) -> Flags { return Flags(x > 0.0, i32(x)); }
fn noop() { hits += 0u; }
fn both_return(x: f32) -> f32 {
  if (x > 0.0) { return 1.0; } else { return 2.0; }
}
fn maybe_discard(x: f32) -> f32 {
  if (x < -10.0) { discard; }
  return x;
}
fn loops(n: i32) -> i32 {
  var total = 0;
  for (var i = 0; i < n; i++) {
    var j = 0;
    loop {
      if (j >= i) { break; }
      if ((j & 1) == 1) { j++; continue; }
      total += j;
      if (total > 100) { return total; }
      j++;
    }
    while (count() && total > 1000) { total -= 1; }
    if (i == 7) { continue; } else if (i == 9) { break; }
  }
  loop { break; }
  for (;;) { if (total < 0) { total = 0; } break; }
  loop {
    total += 1;
    continuing { break if (total > 5 && count()) || total > 50; }
  }
  return total;
}

@fragment fn fs(@builtin(position) p: vec4f, @builtin(front_facing) ff: bool) -> FragOut {
  var v = vec4f(0.0);
  let i = u32(p.x) % 4u;
  v[i] = 1.0;
  var m = mat3x3f();
  m[i % 3u] = vec3f(1.0);
  m[1][i % 3u] = 2.0;
  table[i] = v;
  let arr = array<f32, 4>(1.0, 2.0, 3.0, 4.0);
  var acc = 0.0;
  for (var k = 0u; k < 4u; k++) { acc += arr[(k + i) % 4u]; }
  let f = make_flags(p.y);
  if (f.on && ff) { acc += f32(f.level); }
  noop();
  acc += both_return(acc) + maybe_discard(p.x) + f32(loops(i32(i)));
  let t = textureLoad(layers, vec2i(0, 0), 1, 0) + vec4f(textureLoad(depths, vec2u(0u), 0u, 0));
  var out: FragOut;
  out.color = v + table[(i + 1u) % 4u] + vec4f(m[0], acc) + t;
  out.depth = 0.5;
  return out;
}
)";

// Vector, matrix and boolean operator forms, dynamic access into uniform
// matrices and arrays, private structures, conversions of vectors.
inline const char* const kOperators = R"(
struct Item { pos: vec4f, tags: vec4u }
struct U { m: mat4x4f, items: array<Item, 4>, n: i32 }
struct Bag { arr: array<vec4f, 3>, count: u32 }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var dtex: texture_depth_2d;
@group(0) @binding(2) var smp: sampler;
@group(0) @binding(3) var ctex: texture_2d<f32>;
var<private> bag: Bag;

fn touch(b: Bag, k: u32) -> f32 { var c = b; c.arr[k % 3u].y = 2.0; return c.arr[k % 3u].y; }

@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let i = u32(p.x) % 4u;
  let j = u32(p.y) % 4u;
  bag.arr[i % 3u].x = 1.0;
  bag.count += 1u;
  let col = u.m[i];
  let el = u.m[i][j];
  let pos = u.items[i].pos.xyz;
  let tag = u.items[j].tags.w;
  let bv = vec3f(1.0, 2.0, 3.0) > pos;
  let sel = select(vec3f(0.0), vec3f(1.0), !bv);
  let same = all(bv == vec3<bool>(true, false, true)) || any(bv != bv);
  let vi = vec2i(i32(i), -7) / vec2i(u.n, 0) + vec2i(5, 6) % vec2i(2);
  let vu = ((vec3u(i, j, 3u) & vec3u(1u)) | (vec3u(tag) << vec3u(2u))) ^ vec3u(~i);
  let neg = -vec2f(p.xy) + vec2f(f32(-vi.x), f32(vi.y));
  let rem = vec3f(7.5) % 2.0 + 2.0 % vec3f(3.0);
  let ms = u.m * 2.0 + 0.5 * u.m - u.m;
  let lm = ms;
  let dyn = lm[j] * lm[i][j];
  let conv = vec3f(vec3i(1, 2, 3)) + vec3f(vec3<bool>(p.xyz)) + vec3f(vec3u(vu));
  let d = textureSample(dtex, smp, p.xy) + textureSampleLevel(dtex, smp, p.xy, 0) + f32(textureDimensions(ctex, 0).x) + f32(textureDimensions(dtex).y);
  let s = touch(bag, j) + f32(bag.count);
  let ivm = vec2i(3) * 2 + 2 * vec2i(1);
  return col + vec4f(el) + vec4f(sel, f32(same)) + vec4f(neg, rem.xy) + dyn + vec4f(conv, d + s + f32(ivm.x));
}
)";

// Textures and samplers handed through helper functions.
inline const char* const kHandleParams = R"(
@group(0) @binding(0) var maps: texture_depth_2d_array;
@group(0) @binding(1) var cmp: sampler_comparison;
@group(0) @binding(2) var img: texture_2d<f32>;
@group(0) @binding(3) var smp: sampler;
fn tap(t: texture_depth_2d_array, s: sampler_comparison, uv: vec2f, layer: i32) -> f32 {
  return textureSampleCompareLevel(t, s, uv, layer, 0.5);
}
fn two_taps(t: texture_depth_2d_array, s: sampler_comparison, uv: vec2f) -> f32 {
  return tap(t, s, uv, 0) + tap(t, s, uv, 1);
}
fn color(t: texture_2d<f32>, s: sampler, uv: vec2f) -> vec4f { return textureSample(t, s, uv); }
@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  return color(img, smp, p.xy) * two_taps(maps, cmp, p.xy / 32.0);
}
)";

// A continue that jumps over a let that the continuing block reads.
inline const char* const kContinuing = R"(
@vertex fn v(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4f {
  var i = 0u;
  var acc = 0.0;
  loop {
    if (i == vi) { continue; }
    let step = f32(i) * 0.5;
    acc += step;
    continuing {
      i = i + u32(step) + 1u;
      break if i > 8u;
    }
  }
  for (var k = 0; k < 4; k++) {
    let twice = k * 2;
    if (twice > 4) { continue; }
    acc += f32(twice);
  }
  return vec4f(acc);
}
)";

// A uniform structure that another uniform block also contains.
inline const char* const kNestedUniforms = R"(
struct Light { pos: vec4f, color: vec4f }
struct Scene { sun: Light, lights: array<Light, 2> }
@group(0) @binding(0) var<uniform> scene: Scene;
@group(0) @binding(1) var<uniform> one_light: Light;
@fragment fn fs() -> @location(0) vec4f {
  let l = one_light;
  var copy = scene.lights;
  copy[1] = l;
  return scene.sun.color + copy[1].pos + l.color;
}
)";

// Loops inside continuing blocks and declarations after a break.
inline const char* const kDeadDeclarations = R"(
@vertex fn v() -> @builtin(position) vec4f {
  var n = 0.0;
  loop {
    break;
    var w = 1.0;
    let y = 2.0;
    continuing { w += y; n = w; }
  }
  var i = 0;
  loop {
    i++;
    continuing {
      for (var k = 0; k < 3; k++) { if (k == i) { continue; } if (k > 1) { break; } n += 1.0; }
      break if i > 2;
    }
  }
  return vec4f(n);
}
)";

// 2-D triangles given in pixels (y down), each vertex with a colour packed
// into one u32 (RGBA8, red in the low byte), modulated by a texture: integer
// vertex input, shifts by a computed amount in a helper, a bare vector
// uniform read through a swizzle.
inline const char* const kPixelTriangles = R"(
@group(0) @binding(0) var<uniform> viewport: vec4<f32>;  // xy: size in pixels
@group(1) @binding(0) var tint_tex: texture_2d<f32>;
@group(1) @binding(1) var tint_samp: sampler;

struct Varyings {
  @location(0) colour: vec4<f32>,
  @location(1) uv: vec2<f32>,
  @builtin(position) position: vec4<f32>,
}

fn channel(packed: u32, index: u32) -> f32 {
  return f32((packed >> (8u * index)) & 255u) / 255.0;
}

@vertex
fn vs_main(@location(0) pixel: vec2<f32>, @location(1) uv: vec2<f32>, @location(2) packed: u32) -> Varyings {
  let ndc = pixel / viewport.xy * vec2<f32>(2.0, -2.0) + vec2<f32>(-1.0, 1.0);
  var out: Varyings;
  out.position = vec4<f32>(ndc, 0.0, 1.0);
  out.uv = uv;
  out.colour = vec4<f32>(channel(packed, 0u), channel(packed, 1u), channel(packed, 2u), channel(packed, 3u));
  return out;
}

@fragment
fn fs_main(in: Varyings) -> @location(0) vec4<f32> {
  return in.colour * textureSample(tint_tex, tint_samp, in.uv);
}
)";

}  // namespace wgsl_test
