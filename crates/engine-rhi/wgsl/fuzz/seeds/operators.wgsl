struct Item { pos: vec4f, tags: vec4u }
struct U { m: mat4x4f, items: array<Item, 4>, n: i32 }
struct Bag { arr: array<vec4f, 3>, count: u32 }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var dtex: texture_depth_2d;
@group(0) @binding(2) var smp: sampler;
@group(0) @binding(3) var ctex: texture_2d<f32>;
var<private> bag: Bag;

fn touch(b: Bag, k: u32) -> f32 { var c = b; c.arr[k % 3u].y = 2.0; return c.arr[k % 3u].y; }

@fragment fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let i = u32(p.x) % 4u;
  let j = u32(p.y) % 4u;
  bag.arr[i % 3u].x = 1.0;
  bag.count += 1u;
  let col = u.m[i];
  let el = u.m[i][j];
  let pos = u.items[i].pos.xyz;
  let tag = u.items[j].tags.w;
  let bv = vec3f(1.0, 2.0, 3.0) > pos;
  let sel = select(vec3f(0.0), vec3f(1.0), !bv);
  let same = all(bv == vec3<bool>(true, false, true)) || any(bv != bv);
  let vi = vec2i(i32(i), -7) / vec2i(u.n, 0) + vec2i(5, 6) % vec2i(2);
  let vu = ((vec3u(i, j, 3u) & vec3u(1u)) | (vec3u(tag) << vec3u(2u))) ^ vec3u(~i);
  let neg = -vec2f(p.xy) + vec2f(f32(-vi.x), f32(vi.y));
  let rem = vec3f(7.5) % 2.0 + 2.0 % vec3f(3.0);
  let ms = u.m * 2.0 + 0.5 * u.m - u.m;
  let lm = ms;
  let dyn = lm[j] * lm[i][j];
  let conv = vec3f(vec3i(1, 2, 3)) + vec3f(vec3<bool>(p.xyz)) + vec3f(vec3u(vu));
  let d = textureSample(dtex, smp, p.xy) + textureSampleLevel(dtex, smp, p.xy, 0) + f32(textureDimensions(ctex, 0).x) + f32(textureDimensions(dtex).y);
  let s = touch(bag, j) + f32(bag.count);
  let ivm = vec2i(3) * 2 + 2 * vec2i(1);
  return col + vec4f(el) + vec4f(sel, f32(same)) + vec4f(neg, rem.xy) + dyn + vec4f(conv, d + s + f32(ivm.x));
}
