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
