#!/usr/bin/env bash
# The long randomized sync run: seeds FIRST..LAST, ROUNDS rounds each, one
# process per seed (a crash or hang of one seed does not stop the run), at
# most JOBS at once, at low priority. Prints every failing seed and a summary;
# the log of each failing seed is kept in OUT.
#
#   scripts/randomized-long.sh [BUILD_DIR]
#   FIRST=1 LAST=6000 ROUNDS=30 JOBS=2 OUT=/tmp/pelk-randomized scripts/randomized-long.sh build
set -u
BUILD_DIR=${1:-build}
FIRST=${FIRST:-1}
LAST=${LAST:-6000}
ROUNDS=${ROUNDS:-30}
JOBS=${JOBS:-2}
SEED_TIMEOUT=${SEED_TIMEOUT:-300}
OUT=${OUT:-/tmp/pelk-randomized}
TEST_BIN="$BUILD_DIR/tests/test_sync"
[ -x "$TEST_BIN" ] || { echo "missing $TEST_BIN (build the test_sync target first)" >&2; exit 2; }
mkdir -p "$OUT"
: > "$OUT/failing"
: > "$OUT/done"
export TEST_BIN ROUNDS OUT SEED_TIMEOUT

run_seed() {
    local seed=$1
    if ! PELK_SYNC_SEED=$seed PELK_SYNC_ROUNDS=$ROUNDS timeout "$SEED_TIMEOUT" nice -n 10 \
        "$TEST_BIN" --gtest_filter='*RandomizedSync.*' > "$OUT/seed-$seed.log" 2>&1; then
        echo "$seed" >> "$OUT/failing"
        echo "seed $seed FAILED (log: $OUT/seed-$seed.log)"
    else
        rm -f "$OUT/seed-$seed.log"
    fi
    echo "$seed" >> "$OUT/done"
}
export -f run_seed

start=$(date -u +%s)
echo "randomized run: seeds $FIRST..$LAST, $ROUNDS rounds, $JOBS at once, started $(date -u '+%F %T') UTC"
seq "$FIRST" "$LAST" | xargs -P "$JOBS" -I{} bash -c 'run_seed {}'
end=$(date -u +%s)
failed=$(sort -n "$OUT/failing" | tr '\n' ' ')
count=$(wc -l < "$OUT/failing")
echo "finished $(date -u '+%F %T') UTC after $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s:" \
     "$(wc -l < "$OUT/done") seeds run, $count failing${failed:+: $failed}"
[ "$count" -eq 0 ]
