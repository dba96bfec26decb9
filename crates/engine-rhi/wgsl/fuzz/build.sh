#!/bin/sh
# Builds the compiler's two libFuzzer targets with clang:
#   wgsl_fuzz      mutated source text (front end and diagnostics)
#   wgsl_gen_fuzz  well-typed generated programs (writer, SPIR-V validity)
# Usage: build.sh [output-dir]   (default: a fresh temporary directory)
# Prints the output directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-$(mktemp -d)}
mkdir -p "$out"
CXX=${CXX:-clang++-14}
command -v "$CXX" >/dev/null 2>&1 || CXX=clang++
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/include -I$root/src -I$root/tests"
$CXX $flags "$here/fuzz_compile.cpp" "$root"/src/*.cpp -lSPIRV-Tools -o "$out/wgsl_fuzz"
$CXX $flags "$here/fuzz_generated.cpp" "$root"/src/*.cpp -lSPIRV-Tools -o "$out/wgsl_gen_fuzz"
$CXX -std=c++20 -O1 -I"$root/tests" "$here/write_seeds.cpp" -o "$out/write_seeds"
echo "$out"
