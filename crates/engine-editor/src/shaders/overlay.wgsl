// The debug overlay's GUI meshes: positions in GUI points, texture
// coordinates into the font atlas, sRGB-encoded straight-alpha colours.
struct Screen {
  size_px: vec2<f32>,
  pixels_per_point: f32,
  // 1 when the target encodes to sRGB on write: the vertex colours are then
  // decoded to linear first, so that they come out as given.
  srgb_target: f32,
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

fn srgb_to_linear(c: vec3<f32>) -> vec3<f32> {
  let lo = c / 12.92;
  let hi = pow((c + vec3<f32>(0.055)) / 1.055, vec3<f32>(2.4));
  return select(hi, lo, c <= vec3<f32>(0.04045));
}

@vertex
fn vs_main(@location(0) pos: vec2<f32>, @location(1) uv: vec2<f32>, @location(2) color: u32) -> VsOut {
  var out: VsOut;
  let px = pos * screen.pixels_per_point;
  out.clip = vec4<f32>(2.0 * px.x / screen.size_px.x - 1.0, 1.0 - 2.0 * px.y / screen.size_px.y, 0.0, 1.0);
  out.uv = uv;
  let c = unpack_color(color);
  var rgb = c.rgb;
  if (screen.srgb_target > 0.5) {
    rgb = srgb_to_linear(rgb);
  }
  out.color = vec4<f32>(rgb, c.a);
  return out;
}

@fragment
fn fs_main(in: VsOut) -> @location(0) vec4<f32> {
  return in.color * textureSample(font_tex, font_samp, in.uv);
}
