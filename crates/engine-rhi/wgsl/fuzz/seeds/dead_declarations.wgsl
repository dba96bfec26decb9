@vertex fn v() -> @builtin(position) vec4f {
  var n = 0.0;
  loop {
    break;
    var w = 1.0;
    let y = 2.0;
    continuing { w += y; n = w; }
  }
  return vec4f(n);
}
