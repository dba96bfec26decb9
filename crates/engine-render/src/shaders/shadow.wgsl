// Depth-only shadow casters. The pass picks the shadow camera with a dynamic
// offset into "shadow-cameras"; the cutout variant drops the texels whose
// alpha is below one half, so the shadow takes the texture's silhouette.

struct ShadowCamera { view_proj: mat4x4<f32> }
@group(0) @binding(0) var<uniform> shadow_camera: ShadowCamera;
@group(1) @binding(0) var tex: texture_2d<f32>;
@group(1) @binding(1) var samp: sampler;

// The mesh pipelines' vertex and instance inputs, all nine locations.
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
  let alpha = textureSample(tex, samp, in.uv).a;
  if (alpha < 0.5) {
    discard;
  }
}
