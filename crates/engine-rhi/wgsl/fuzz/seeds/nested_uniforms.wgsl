struct Light { pos: vec4f, color: vec4f }
struct Scene { sun: Light, lights: array<Light, 2> }
@group(0) @binding(0) var<uniform> scene: Scene;
@group(0) @binding(1) var<uniform> one_light: Light;
@fragment fn fs() -> @location(0) vec4f {
  let l = one_light;
  var copy = scene.lights;
  copy[1] = l;
  return scene.sun.color + copy[1].pos + l.color;
}
