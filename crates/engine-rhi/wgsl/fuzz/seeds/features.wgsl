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
