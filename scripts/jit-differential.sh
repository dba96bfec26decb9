#!/bin/sh
# Runs the compiling engine against the interpreter on random modules for a
# bounded time, in batches of seeds, and reports how many ran and failed.
# Usage: scripts/jit-differential.sh BUILD_DIR [SECONDS] [FIRST_SEED]
set -eu

build=${1:?usage: $0 BUILD_DIR [SECONDS] [FIRST_SEED]}
seconds=${2:-300}
seed=${3:-1000}
batch=10
test_bin="$build/crates/engine-plugins/engine_plugins_jit_tests"
[ -x "$test_bin" ] || { echo "jit-differential: $test_bin not built" >&2; exit 2; }

end=$(( $(date +%s) + seconds ))
batches=0
failed=0
modules=0
exports=0
while [ "$(date +%s)" -lt "$end" ]; do
    out=$(QV_DIFF_SEEDS=$batch QV_DIFF_FIRST_SEED=$seed "$test_bin" \
        --gtest_filter='DifferentialRandom.*' 2>&1) || {
        failed=$((failed + 1))
        echo "jit-differential: seeds $seed..$((seed + batch - 1)) differ:" >&2
        echo "$out" | grep -E 'Failure|seed [0-9]+' | head -20 >&2
    }
    line=$(echo "$out" | grep 'random modules:' || true)
    m=$(echo "$line" | sed -n 's/.*random modules: \([0-9]*\).*/\1/p')
    e=$(echo "$line" | sed -n 's/.*exports run \([0-9]*\).*/\1/p')
    modules=$((modules + ${m:-0}))
    exports=$((exports + ${e:-0}))
    batches=$((batches + 1))
    seed=$((seed + batch))
done
echo "jit-differential: $modules modules, $exports exports compared at many budgets, $failed failing batches of $batches"
[ "$failed" -eq 0 ]
