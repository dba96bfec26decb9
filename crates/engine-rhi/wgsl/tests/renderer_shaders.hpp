#pragma once

// The overlay's GUI shader as a compiler test shader: the compile and draw
// tests check it and the fuzzers start from it. The renderer's own shaders
// live with the renderer and are checked by its tests.

namespace wgsl_test {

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
