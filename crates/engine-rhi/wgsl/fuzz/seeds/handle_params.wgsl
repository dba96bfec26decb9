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
