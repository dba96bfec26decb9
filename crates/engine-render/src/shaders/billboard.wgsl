// Camera-facing particles, optionally stretched into streaks along their
// direction. Hard-edged squares with about one pixel of anti-aliasing.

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

const CORNERS = array<vec2<f32>, 6>(
  vec2(-1.0, -1.0), vec2(1.0, -1.0), vec2(1.0, 1.0),
  vec2(-1.0, -1.0), vec2(1.0, 1.0), vec2(-1.0, 1.0));

@vertex
fn vs_main(@builtin(vertex_index) k: u32, p: ParticleIn) -> VsOut {
  let c = CORNERS[k];
  var right = globals.cam_right.xyz;
  var up = globals.cam_up.xyz;
  if (p.stretch > 1.0) {
    // A streak lies along its world direction and turns about it towards the camera.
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
  // The stretch scales the height whether or not it exceeds 1.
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
