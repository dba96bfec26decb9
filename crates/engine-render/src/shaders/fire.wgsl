// Volumetric fires: a camera-facing quad covers the flame's bounding sphere
// and each fragment ray-marches a procedural density. The result is a
// premultiplied colour drawn with one-one blending, so fires only add light.

// The first ten fields of the scene block (bytes 0..207).
struct Globals {
  view_proj: mat4x4<f32>,
  camera_pos: vec4<f32>,
  light_dir: vec4<f32>,
  light_color: vec4<f32>,
  fog_color: vec4<f32>,
  point_pos: vec4<f32>,
  point_color: vec4<f32>,
  cam_right: vec4<f32>,
  cam_up: vec4<f32>,
  time: vec4<f32>,
}
@group(0) @binding(0) var<uniform> globals: Globals;

struct FireIn {
  @location(0) pos: vec3<f32>,
  @location(1) scale: f32,
  @location(2) intensity: f32,
}

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) world: vec3<f32>,
  @location(1) @interpolate(flat) base: vec3<f32>,
  @location(2) @interpolate(flat) radius: f32,
  @location(3) @interpolate(flat) intensity: f32,
}

// 2.4 R wide, from 0.2 R below to 3.0 R above the base.
const CORNERS = array<vec2<f32>, 6>(
  vec2(-1.2, -0.2), vec2(1.2, -0.2), vec2(1.2, 3.0),
  vec2(-1.2, -0.2), vec2(1.2, 3.0), vec2(-1.2, 3.0));

@vertex
fn vs_main(@builtin(vertex_index) k: u32, f: FireIn) -> VsOut {
  let c = CORNERS[k];
  let world = f.pos + (globals.cam_right.xyz * c.x + globals.cam_up.xyz * c.y) * f.scale;
  return VsOut(globals.view_proj * vec4<f32>(world, 1.0), world, f.pos, f.scale, f.intensity);
}

fn hash3(p: vec3<f32>) -> f32 {
  return fract(sin(dot(p, vec3<f32>(127.1, 311.7, 74.7))) * 43758.5453);
}

// Value noise, blended trilinearly: x first, then y, then z.
fn noise3(p: vec3<f32>) -> f32 {
  let i = floor(p);
  let f = fract(p);
  let u = f * f * (3.0 - 2.0 * f);
  let a = mix(hash3(i + vec3(0.0, 0.0, 0.0)), hash3(i + vec3(1.0, 0.0, 0.0)), u.x);
  let b = mix(hash3(i + vec3(0.0, 1.0, 0.0)), hash3(i + vec3(1.0, 1.0, 0.0)), u.x);
  let c = mix(hash3(i + vec3(0.0, 0.0, 1.0)), hash3(i + vec3(1.0, 0.0, 1.0)), u.x);
  let d = mix(hash3(i + vec3(0.0, 1.0, 1.0)), hash3(i + vec3(1.0, 1.0, 1.0)), u.x);
  return mix(mix(a, b, u.y), mix(c, d, u.y), u.z);
}

fn fbm3(p_in: vec3<f32>) -> f32 {
  var p = p_in;
  var a = 0.5;
  var sum = 0.0;
  for (var o = 0; o < 4; o++) {
    sum += a * noise3(p);
    p = p * 2.0;
    a *= 0.5;
  }
  return sum;
}

fn density(p: vec3<f32>, base: vec3<f32>, r: f32, t: f32) -> f32 {
  let local = p - base;
  let hy = local.y / (2.2 * r);
  if (hy < 0.0 || hy > 1.05) {
    return 0.0;
  }
  // Wide at the bottom, narrow at the top.
  let fr = r * (0.85 + (0.12 - 0.85) * clamp(hy, 0.0, 1.0));
  let rr = length(local.xz) / max(fr, 0.001);
  let shape = clamp(1.0 - rr * rr, 0.0, 1.0) * clamp(1.0 - 0.7 * hy, 0.0, 1.0);
  if (shape <= 0.001) {
    return 0.0;
  }
  // The noise scrolls down in noise space, so the flames rise.
  let n = fbm3(local * (3.2 / r) + vec3<f32>(0.0, -2.2 * t, 0.0));
  return shape * smoothstep(0.35, 0.95, n);
}

// Dark red, orange, yellow, near white.
fn heat_color(t: f32) -> vec3<f32> {
  var c = mix(vec3<f32>(0.5, 0.03, 0.0), vec3<f32>(1.0, 0.32, 0.0), smoothstep(0.0, 0.4, t));
  c = mix(c, vec3<f32>(1.0, 0.78, 0.18), smoothstep(0.4, 0.72, t));
  c = mix(c, vec3<f32>(1.0, 1.0, 0.9), smoothstep(0.78, 1.0, t));
  return c;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let t = globals.time.x;
  let r = in.radius;
  let o = globals.camera_pos.xyz;
  let dir = normalize(in.world - o);
  // Bounding sphere of the flame.
  let center = in.base + vec3<f32>(0.0, 1.1 * r, 0.0);
  let q = o - center;
  let b = dot(q, dir);
  let c = dot(q, q) - (2.4 * r) * (2.4 * r);
  let disc = b * b - c;
  if (disc < 0.0) {
    discard;
  }
  var t0 = -b - sqrt(disc);
  let t1 = -b + sqrt(disc);
  if (t1 < 0.0) {
    discard;
  }
  t0 = max(t0, 0.0);
  let dt = (t1 - t0) / 28.0;
  // A per-pixel jitter of the first step against banding.
  var s = t0 + hash3(in.world * 91.7 + t) * dt;
  var acc = vec3<f32>(0.0);
  var alpha = 0.0;
  for (var step_i = 0; step_i < 28; step_i++) {
    let p = o + dir * s;
    let dens = density(p, in.base, r, t);
    if (dens > 0.001) {
      let hy = clamp((p.y - in.base.y) / (2.2 * r), 0.0, 1.0);
      let temp = (1.0 - hy) * dens * 1.6;  // hotter at the bottom
      let k = dens * dt * 6.0;
      acc += heat_color(temp) * k;
      alpha += k;
    }
    s += dt;
    if (alpha > 1.5) {
      break;
    }
  }
  return vec4<f32>(acc * in.intensity, clamp(alpha, 0.0, 1.0) * in.intensity);
}
