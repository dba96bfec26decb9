#pragma once

// Shaders of the shapes the renderer and the overlay hold: used by the tests
// and the compile-time benchmark.

#include <string>

namespace wgsl_test {

inline const char* const kSpriteShader = R"(
struct Camera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> camera: Camera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

struct SpriteIn {
  @location(0) pos: vec2<f32>,
  @location(1) size: vec2<f32>,
  @location(2) rot: f32,
  @location(3) color: vec4<f32>,
  @location(4) uv_min: vec2<f32>,
  @location(5) uv_max: vec2<f32>,
}

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) color: vec4<f32>,
}

const CORNERS = array<vec2<f32>, 6>(
  vec2(-0.5, -0.5), vec2(0.5, -0.5), vec2(0.5, 0.5),
  vec2(-0.5, -0.5), vec2(0.5, 0.5), vec2(-0.5, 0.5));
const UVS = array<vec2<f32>, 6>(
  vec2(0.0, 1.0), vec2(1.0, 1.0), vec2(1.0, 0.0),
  vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(0.0, 0.0));

@vertex
fn vs_main(@builtin(vertex_index) k: u32, inst: SpriteIn) -> VsOut {
  let c = CORNERS[k];
  let t = UVS[k];
  let s = c * inst.size;
  let cs = cos(inst.rot);
  let sn = sin(inst.rot);
  let rotated = vec2<f32>(s.x * cs - s.y * sn, s.x * sn + s.y * cs);
  let world = inst.pos + rotated;
  var out: VsOut;
  out.clip = camera.view_proj * vec4<f32>(world.x, world.y, 0.0, 1.0);
  out.uv = inst.uv_min + (inst.uv_max - inst.uv_min) * t;
  out.color = inst.color;
  return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return textureSample(tex, samp, in.uv) * in.color;
}
)";

inline const char* const kShadowShader = R"(
struct ShadowCamera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> shadow_camera: ShadowCamera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

struct VertexIn {
  @location(0) position: vec3<f32>,
  @location(1) normal: vec3<f32>,
  @location(2) uv: vec2<f32>,
  @location(3) m0: vec4<f32>,
  @location(4) m1: vec4<f32>,
  @location(5) m2: vec4<f32>,
  @location(6) m3: vec4<f32>,
  @location(7) color: vec4<f32>,
  @location(8) flags: vec4<f32>,
}

fn clip_of(v: VertexIn) -> vec4<f32> {
  let model = mat4x4<f32>(v.m0, v.m1, v.m2, v.m3);
  return shadow_camera.view_proj * model * vec4<f32>(v.position, 1.0);
}

@vertex
fn vs_main(v: VertexIn) -> @builtin(position) vec4<f32> {
  return clip_of(v);
}

struct CutoutOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
}

@vertex
fn vs_cutout(v: VertexIn) -> CutoutOut {
  return CutoutOut(clip_of(v), v.uv);
}

@fragment
fn fs_cutout(in: CutoutOut) {
  if (textureSample(tex, samp, in.uv).a < 0.5) {
    discard;
  }
}
)";

inline const char* const kMeshShader = R"(
struct PointLight {
  pos_radius: vec4<f32>,
  color_intensity: vec4<f32>,
  shadow: vec4<f32>,
}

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
  sun_view_proj: array<mat4x4<f32>, 2>,
  lights: array<PointLight, 8>,
  sun_extents: vec4<f32>,
}

@group(0) @binding(0) var<uniform> globals: Globals;
@group(1) @binding(0) var color_tex: texture_2d<f32>;
@group(1) @binding(1) var color_samp: sampler;
@group(2) @binding(0) var sun_shadow: texture_depth_2d_array;
@group(2) @binding(1) var shadow_samp: sampler_comparison;
@group(2) @binding(2) var point_shadow: texture_depth_2d_array;

struct VertexIn {
  @location(0) position: vec3<f32>,
  @location(1) normal: vec3<f32>,
  @location(2) uv: vec2<f32>,
  @location(3) m0: vec4<f32>,
  @location(4) m1: vec4<f32>,
  @location(5) m2: vec4<f32>,
  @location(6) m3: vec4<f32>,
  @location(7) color: vec4<f32>,
  @location(8) flags: vec4<f32>,
}

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) normal: vec3<f32>,
  @location(1) uv: vec2<f32>,
  @location(2) world_pos: vec3<f32>,
  @location(3) color: vec4<f32>,
  @location(4) @interpolate(flat) flags: vec4<f32>,
}

@vertex
fn vs_main(v: VertexIn) -> VsOut {
  let model = mat4x4<f32>(v.m0, v.m1, v.m2, v.m3);
  let world = model * vec4<f32>(v.position, 1.0);
  var out: VsOut;
  out.clip = globals.view_proj * world;
  out.normal = normalize((model * vec4<f32>(v.normal, 0.0)).xyz);
  out.uv = v.uv;
  out.world_pos = world.xyz;
  out.color = v.color;
  out.flags = v.flags;
  return out;
}

// Forward, right and up axes of the six cube faces.
const FACE_AXES = array<array<vec3<f32>, 3>, 6>(
  array<vec3<f32>, 3>(vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, -1.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(-1.0, 0.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, -1.0)),
  array<vec3<f32>, 3>(vec3(0.0, -1.0, 0.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, 1.0)),
  array<vec3<f32>, 3>(vec3(0.0, 0.0, 1.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(0.0, 0.0, -1.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)),
);

fn sun_shadow_factor(p_world: vec3<f32>, n: vec3<f32>) -> f32 {
  if (globals.light_dir.y >= 0.0) {
    return 1.0;
  }
  let l = normalize(-globals.light_dir.xyz);
  let ndl = max(dot(n, l), 0.0);
  let p = p_world + n * (0.015 + 0.06 * (1.0 - ndl));
  for (var c = 0; c < 2; c++) {
    let clip = globals.sun_view_proj[c] * vec4<f32>(p, 1.0);
    let ndc = clip.xyz / clip.w;
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    if (uv.x < 0.01 || uv.x > 0.99 || uv.y < 0.01 || uv.y > 0.99 || ndc.z < 0.0 || ndc.z > 1.0) {
      continue;
    }
    var extent = globals.sun_extents.x;
    if (c == 1) {
      extent = globals.sun_extents.y;
    }
    let bias = 0.04 / (4.0 * extent);
    return textureSampleCompareLevel(sun_shadow, shadow_samp, uv, c, ndc.z - bias);
  }
  return 1.0;
}

fn point_shadow_factor(p_world: vec3<f32>, n: vec3<f32>, i: u32) -> f32 {
  let light = globals.lights[i];
  let v = p_world + n * 0.05 - light.pos_radius.xyz;
  let a = abs(v);
  var face: i32;
  if (a.x >= a.y && a.x >= a.z) {
    face = select(1, 0, v.x > 0.0);
  } else if (a.y >= a.z) {
    face = select(3, 2, v.y > 0.0);
  } else {
    face = select(5, 4, v.z > 0.0);
  }
  let axes = FACE_AXES[face];
  let d = dot(v, axes[0]);
  let sx = dot(v, axes[1]) / d;
  let sy = dot(v, axes[2]) / d;
  let uv = vec2<f32>(sx * 0.5 + 0.5, 0.5 - sy * 0.5);
  let near = light.shadow.y;
  let far = light.pos_radius.w;
  let dref = max(d - 0.03, near);
  let depth_ref = far * (dref - near) / ((far - near) * dref);
  let layer = i32(light.shadow.x) * 6 + face;
  return textureSampleCompareLevel(point_shadow, shadow_samp, uv, layer, depth_ref);
}

@fragment
fn fs_main(in: VsOut, @builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
  let base = textureSample(color_tex, color_samp, in.uv) * in.color;
  if (in.flags.y > 0.5 && base.a < 0.5) {
    discard;
  }
  var n = normalize(in.normal);
  if (in.flags.z > 0.5) {
    n = vec3<f32>(0.0, 1.0, 0.0);
  } else if (!front) {
    n = -n;
  }
  let l = normalize(-globals.light_dir.xyz);
  let diff = max(dot(n, l), 0.0);
  let ambient = globals.light_color.a;
  var rgb: vec3<f32>;
  if (in.flags.x > 0.5) {
    rgb = base.rgb;
  } else {
    var shadow = 1.0;
    if (diff > 0.0) {
      shadow = sun_shadow_factor(in.world_pos, n);
    }
    let lit = ambient + diff * (1.0 - ambient) * shadow;
    rgb = base.rgb * lit * globals.light_color.rgb;
    let count = u32(globals.time.y);
    let mask = u32(in.flags.w);
    for (var i = 0u; i < count; i = i + 1u) {
      if (((mask >> i) & 1u) == 0u) {
        continue;
      }
      let light = globals.lights[i];
      let to_light = light.pos_radius.xyz - in.world_pos;
      let pd = length(to_light);
      if (pd >= light.pos_radius.w) {
        continue;
      }
      let ndl = dot(n, to_light / pd);
      if (ndl <= 0.0) {
        continue;
      }
      let atten = 1.0 - pd / light.pos_radius.w;
      var vis = 1.0;
      if (light.shadow.x >= 0.0) {
        vis = point_shadow_factor(in.world_pos, n, i);
      }
      rgb += base.rgb * (ndl * atten * atten * light.color_intensity.w * vis) * light.color_intensity.rgb;
    }
  }
  let dist = distance(in.world_pos, globals.camera_pos.xyz);
  let fog = clamp(exp(-globals.fog_color.a * dist), 0.0, 1.0);
  rgb = globals.fog_color.rgb * (1.0 - fog) + rgb * fog;
  return vec4<f32>(rgb, base.a);
}
)";

// The first ten fields of the scene block, shared by particles and fires.
inline const char* const kGlobalsHead = R"(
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
)";

inline const std::string kBillboardShader = std::string(kGlobalsHead) + R"(
struct ParticleIn {
  @location(0) pos: vec3<f32>,
  @location(1) size: f32,
  @location(2) color: vec4<f32>,
  @location(3) stretch: f32,
  @location(4) dir: vec3<f32>,
}

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) color: vec4<f32>,
  @location(2) world: vec3<f32>,
}

@vertex
fn vs_main(@builtin(vertex_index) k: u32, p: ParticleIn) -> VsOut {
  var corners = array<vec2<f32>, 6>(
    vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0),
    vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0));
  let c = corners[k];
  var right = globals.cam_right.xyz;
  var up = globals.cam_up.xyz;
  if (p.stretch > 1.0) {
    var axis = p.dir;
    if (dot(axis, axis) < 1e-6) {
      axis = vec3<f32>(0.0, 1.0, 0.0);
    }
    up = normalize(axis);
    let side = cross(up, globals.camera_pos.xyz - p.pos);
    if (dot(side, side) > 1e-6) {
      right = normalize(side);
    }
  }
  let world = p.pos + (right * c.x + up * c.y * p.stretch) * p.size;
  var out: VsOut;
  out.clip = globals.view_proj * vec4<f32>(world, 1.0);
  out.uv = c;
  out.color = p.color;
  out.world = world;
  return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  let d = max(abs(in.uv.x), abs(in.uv.y));
  let e = fwidth(d);
  let a = (1.0 - smoothstep(1.0 - e, 1.0, d)) * in.color.a;
  let dist = length(in.world - globals.camera_pos.xyz);
  let f = clamp(exp(-globals.fog_color.a * dist), 0.0, 1.0);
  let rgb = globals.fog_color.rgb * (1.0 - f) + in.color.rgb * f;
  return vec4<f32>(rgb, a);
}
)";

inline const std::string kFireShader = std::string(kGlobalsHead) + R"(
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
  let fr = r * (0.85 + (0.12 - 0.85) * clamp(hy, 0.0, 1.0));
  let rr = length(local.xz) / max(fr, 0.001);
  let shape = clamp(1.0 - rr * rr, 0.0, 1.0) * clamp(1.0 - 0.7 * hy, 0.0, 1.0);
  if (shape <= 0.001) {
    return 0.0;
  }
  let n = fbm3(local * (3.2 / r) + vec3<f32>(0.0, -2.2 * t, 0.0));
  return shape * smoothstep(0.35, 0.95, n);
}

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
  var s = t0 + hash3(in.world * 91.7 + t) * dt;
  var acc = vec3<f32>(0.0);
  var alpha = 0.0;
  for (var step_i = 0; step_i < 28; step_i++) {
    let p = o + dir * s;
    let dens = density(p, in.base, r, t);
    if (dens > 0.001) {
      let hy = clamp((p.y - in.base.y) / (2.2 * r), 0.0, 1.0);
      let temp = (1.0 - hy) * dens * 1.6;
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
)";

inline const char* const kBinocularShader = R"(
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

@vertex
fn vs_main(@builtin(vertex_index) i: u32) -> @builtin(position) vec4<f32> {
  let corners = array<vec2<f32>, 3>(vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  return vec4<f32>(corners[i], 0.0, 1.0);
}

fn fused(z: f32) -> f32 {
  let disparity = abs(params.sep * (1.0 / z - 1.0 / params.fixation) * params.f_px);
  return 1.0 - smoothstep(params.tol_lo, params.tol_hi, disparity);
}

@fragment
fn fs_main(@builtin(position) frag: vec4<f32>) -> @location(0) vec4<f32> {
  let p = vec2<i32>(frag.xy);
  let cl = textureLoad(left_color, p, 0);
  let cr = textureLoad(right_color, p, 0);
  let zl = params.near / max(textureLoad(left_depth, p, 0), 1e-6);
  let zr = params.near / max(textureLoad(right_depth, p, 0), 1e-6);
  let fuse = min(fused(zl), fused(zr));
  let g = params.ghost + (0.5 - params.ghost) * fuse;
  let dom = mix(cl, cr, params.dominant);
  let oth = mix(cr, cl, params.dominant);
  return vec4<f32>(dom.rgb + (oth.rgb - dom.rgb) * g, 1.0);
}
)";

// The overlay's GUI: 2-D textured, vertex-coloured triangles in pixels.
inline const char* const kOverlayShader = R"(
struct Screen {
  size_px: vec2<f32>,
  pixels_per_point: f32,
  _pad: f32,
}
@group(0) @binding(0) var<uniform> screen: Screen;
@group(1) @binding(0) var font_tex: texture_2d<f32>;
@group(1) @binding(1) var font_samp: sampler;

struct VsOut {
  @builtin(position) clip: vec4<f32>,
  @location(0) uv: vec2<f32>,
  @location(1) color: vec4<f32>,
}

fn unpack_color(c: u32) -> vec4<f32> {
  return vec4<f32>(f32(c & 255u), f32((c >> 8u) & 255u), f32((c >> 16u) & 255u), f32(c >> 24u)) / 255.0;
}

@vertex
fn vs_main(@location(0) pos: vec2<f32>, @location(1) uv: vec2<f32>, @location(2) color: u32) -> VsOut {
  var out: VsOut;
  out.clip = vec4<f32>(2.0 * pos.x / screen.size_px.x - 1.0, 1.0 - 2.0 * pos.y / screen.size_px.y, 0.0, 1.0);
  out.uv = uv;
  out.color = unpack_color(color);
  return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return in.color * textureSample(font_tex, font_samp, in.uv);
}
)";

}  // namespace wgsl_test
