// Rotated, textured 2-D quads: world sprites (camera "camera2d") and UI
// rectangles and glyphs (camera "ui-camera"). The quad comes from the vertex
// index; the instance record carries the rest.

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

// Two triangles; the texture's top row (t.y = 0) lands on the corners with c.y = +0.5.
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
