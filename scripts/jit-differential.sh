#!/bin/sh
# Runs the compiling engine against the interpreter on random modules for a
# bounded time, in batches of seeds: binaryen's translate-to-fuzz modules
# (every size and feature set in turn) and the generator's own, whose calls
# are also compared frame by frame across the moves between tiers. Reports
# the totals; a mismatch prints its reduced module.
# Usage: scripts/jit-differential.sh BUILD_DIR [SECONDS] [FIRST_SEED]
set -eu

build=${1:?usage: $0 BUILD_DIR [SECONDS] [FIRST_SEED]}
seconds=${2:-300}
seed=${3:-1000}
batch=8
test_bin="$build/crates/engine-plugins/engine_plugins_jit_tests"
[ -x "$test_bin" ] || { echo "jit-differential: $test_bin not built" >&2; exit 2; }

# The number after the words $2 on the summary line $1, 0 without one.
field() {
    v=$(echo "$1" | sed -n "s/.*$2 \([0-9]*\).*/\1/p")
    echo "${v:-0}"
}

end=$(( $(date +%s) + seconds ))
batches=0 failed=0 modules=0 exports=0 generated=0 budget_runs=0 step_runs=0 mismatches=0
while [ "$(date +%s)" -lt "$end" ]; do
    out=$(QV_DIFF_SEEDS=$batch QV_DIFF_FIRST_SEED=$seed QV_GEN_SEEDS=$batch QV_GEN_FIRST_SEED=$seed "$test_bin" \
        --gtest_filter='DifferentialRandom.*:DifferentialGenerated.*' 2>&1) || {
        failed=$((failed + 1))
        echo "jit-differential: seeds $seed..$((seed + batch - 1)) differ:" >&2
        echo "$out" | sed -n '/Failure/,/^\[  FAILED/p' >&2
    }
    r=$(echo "$out" | grep 'random modules:' || true)
    g=$(echo "$out" | grep 'generated modules:' || true)
    modules=$((modules + $(field "$r" 'random modules:') ))
    exports=$((exports + $(field "$r" 'exports run') ))
    generated=$((generated + $(field "$g" 'generated modules:') ))
    budget_runs=$((budget_runs + $(field "$r" 'budget runs') + $(field "$g" 'budget runs') ))
    step_runs=$((step_runs + $(field "$g" 'step runs') ))
    mismatches=$((mismatches + $(field "$r" 'mismatches') + $(field "$g" 'mismatches') ))
    batches=$((batches + 1))
    seed=$((seed + batch))
done
echo "jit-differential: $modules fuzz modules ($exports exports), $generated generated modules;" \
     "$budget_runs budget runs, $step_runs calls across moves; $mismatches mismatches, $failed failing batches of $batches"
[ "$failed" -eq 0 ]
