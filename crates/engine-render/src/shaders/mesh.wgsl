// Forward lighting of the 3-D scene: sun with ambient term and two shadow
// cascades, up to eight point lights (the first four with cube shadows),
// emissive, cutout and normal-up surfaces, exponential fog.

// The renderer's frame layout; the library does not build when these differ
// from it.
const MAX_POINT_LIGHTS = 8u;
const CUBE_FACES = 6;

struct PointLight {
  pos_radius: vec4<f32>,
  color_intensity: vec4<f32>,
  // x = shadow slot 0..3 or -1, y = near distance of the cube faces.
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
  lights: array<PointLight, MAX_POINT_LIGHTS>,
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
  // The model matrix itself, no inverse transpose.
  out.normal = normalize((model * vec4<f32>(v.normal, 0.0)).xyz);
  out.uv = v.uv;
  out.world_pos = world.xyz;
  out.color = v.color;
  out.flags = v.flags;
  return out;
}

// Forward, right and up axes of the six cube faces; the shadow planning
// renders face f of slot s into layer 6 s + f with the same axes.
const FACE_AXES = array<array<vec3<f32>, 3>, CUBE_FACES>(
  array<vec3<f32>, 3>(vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, -1.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(-1.0, 0.0, 0.0), vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(0.0, 1.0, 0.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, -1.0)),
  array<vec3<f32>, 3>(vec3(0.0, -1.0, 0.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 0.0, 1.0)),
  array<vec3<f32>, 3>(vec3(0.0, 0.0, 1.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)),
  array<vec3<f32>, 3>(vec3(0.0, 0.0, -1.0), vec3(-1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)),
);

// The direction towards the sun; zero when the uploaded direction is zero
// (normalize would give NaN there and the diffuse term must be 0).
fn towards_sun() -> vec3<f32> {
  let l = -globals.light_dir.xyz;
  let len2 = dot(l, l);
  if (len2 > 0.0) {
    return l * inverseSqrt(len2);
  }
  return vec3<f32>(0.0);
}

// 1 = lit, 0 = shadowed. One unfiltered comparison tap; the level is given
// explicitly because this runs in non-uniform control flow.
fn sun_shadow_factor(p_world: vec3<f32>, n: vec3<f32>) -> f32 {
  if (globals.light_dir.y >= 0.0) {
    return 1.0;
  }
  let l = towards_sun();
  let ndl = max(dot(n, l), 0.0);
  // Normal offset, larger on surfaces the light grazes.
  let p = p_world + n * (0.015 + 0.06 * (1.0 - ndl));
  for (var c = 0; c < 2; c++) {
    let clip = globals.sun_view_proj[c] * vec4<f32>(p, 1.0);
    let ndc = clip.xyz / clip.w;
    let uv = vec2<f32>(ndc.x * 0.5 + 0.5, 0.5 - ndc.y * 0.5);
    // Written as an inside test so that NaN coordinates fall through too.
    let inside = uv.x >= 0.01 && uv.x <= 0.99 && uv.y >= 0.01 && uv.y <= 0.99 && ndc.z >= 0.0 && ndc.z <= 1.0;
    if (!inside) {
      continue;
    }
    var extent = globals.sun_extents.x;
    if (c == 1) {
      extent = globals.sun_extents.y;
    }
    // The cascade maps a depth range of 4 extent onto 0..1: a bias of 0.04 units.
    let bias = 0.04 / (4.0 * extent);
    return textureSampleCompareLevel(sun_shadow, shadow_samp, uv, c, ndc.z - bias);
  }
  return 1.0;
}

// 1 = the point sees light i.
fn point_shadow_factor(p_world: vec3<f32>, n: vec3<f32>, i: u32) -> f32 {
  let light = globals.lights[i];
  let v = p_world + n * 0.05 - light.pos_radius.xyz;
  let a = abs(v);
  // Ties go to x before y before z; a zero component counts as negative.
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
  // A 0.03-unit bias along the face axis, then the depth a perspective face
  // camera with this near and far writes at that distance.
  let dref = max(d - 0.03, near);
  let depth_ref = far * (dref - near) / ((far - near) * dref);
  let layer = i32(light.shadow.x) * CUBE_FACES + face;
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
  let l = towards_sun();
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
    let count = min(u32(globals.time.y), MAX_POINT_LIGHTS);
    let mask = u32(in.flags.w);
    for (var i = 0u; i < count; i++) {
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
      // Also skips the NaN of a fragment exactly at the light.
      if (!(ndl > 0.0)) {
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
  // Fog covers emissive surfaces too; density 0 gives none.
  let dist = distance(in.world_pos, globals.camera_pos.xyz);
  let fog = clamp(exp(-globals.fog_color.a * dist), 0.0, 1.0);
  rgb = globals.fog_color.rgb * (1.0 - fog) + rgb * fog;
  return vec4<f32>(rgb, base.a);
}
