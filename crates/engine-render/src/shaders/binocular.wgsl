// Two-eye composition: per pixel, the two eye pictures are averaged where
// they fuse (both points near the fixation distance) and the dominant eye
// shows, with a ghost of the other, where they do not.

struct Params {
  fixation: f32,
  ghost: f32,
  near: f32,
  f_px: f32,
  sep: f32,
  tol_lo: f32,
  tol_hi: f32,
  dominant: f32,
}

@group(0) @binding(0) var<uniform> params: Params;
@group(0) @binding(1) var left_color: texture_2d<f32>;
@group(0) @binding(2) var right_color: texture_2d<f32>;
@group(0) @binding(3) var left_depth: texture_depth_2d;
@group(0) @binding(4) var right_depth: texture_depth_2d;

// One triangle covering the screen.
const CORNERS = array<vec2<f32>, 3>(vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  return vec4<f32>(CORNERS[i], 0.0, 1.0);
}

// 1 when a point at distance z is seen single, 0 when double; the argument
// of the smoothstep is its binocular disparity in pixels.
fn fused(z: f32) -> f32 {
  let disparity = abs(params.sep * (1.0 / z - 1.0 / params.fixation) * params.f_px);
  return 1.0 - smoothstep(params.tol_lo, params.tol_hi, disparity);
}

@fragment
fn fs_main(@builtin(position) frag: vec4<f32>) -> @location(0) vec4<f32> {
  let p = vec2<i32>(frag.xy);
  let cl = textureLoad(left_color, p, 0);
  let cr = textureLoad(right_color, p, 0);
  // Reversed depth: distance = near / depth; a cleared 0 is very far.
  let zl = params.near / max(textureLoad(left_depth, p, 0), 1e-6);
  let zr = params.near / max(textureLoad(right_depth, p, 0), 1e-6);
  let fuse = min(fused(zl), fused(zr));
  let g = params.ghost + (0.5 - params.ghost) * fuse;
  let dom = mix(cl, cr, params.dominant);
  let oth = mix(cr, cl, params.dominant);
  return vec4<f32>(dom.rgb + (oth.rgb - dom.rgb) * g, 1.0);
}
