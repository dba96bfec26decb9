@vertex fn v(@builtin(vertex_index) vi: u32) -> @builtin(position) vec4f {
  var i = 0u;
  var acc = 0.0;
  loop {
    if (i == vi) { continue; }
    let step = f32(i) * 0.5;
    acc += step;
    continuing {
      i = i + u32(step) + 1u;
      break if i > 8u;
    }
  }
  return vec4f(acc);
}
