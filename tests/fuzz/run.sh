#!/usr/bin/env bash
# Builds the libFuzzer targets in build-asan/ (preset "asan": clang 19, ASan+UBSan, whose libraries
# the sanitizer tests use too) and runs each on a copy of its corpus in tests/fuzz/corpus/<name>/
# for SECONDS seconds (default 5), one target per core at once.
# Fails when a target crashes, leaks, times out or runs out of memory; the input that did it is
# left in build-asan/crashes/<name>/. The checked-in corpora are never written to.
#
#   tests/fuzz/run.sh [SECONDS] [NAME...]
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-5}
shift || true
corpus_root=tests/fuzz/corpus
if [ "$#" -gt 0 ]; then
  names=("$@")
else
  names=()
  for dir in "$corpus_root"/*/; do names+=("$(basename "$dir")"); done
fi

cmake --preset asan >/dev/null
cmake --build build-asan -j "${QUORVANE_FUZZ_JOBS:-2}" --target "${names[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Leaks count as faults; a failed property aborts, which ASan reports with the stack.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

# Each libFuzzer run uses one core, so up to one run per core goes at once
# (QUORVANE_FUZZ_RUNS, default the machine's cores); each keeps its full time and its own log.
runs=${QUORVANE_FUZZ_RUNS:-$(nproc)}
fuzz_one() {  # name
  local status=0
  build-asan/bin/"fuzz_$1" "$work/$1" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="build-asan/crashes/$1/" -print_final_stats=1 \
    >"$work/$1.log" 2>&1 || status=$?
  echo "$status" >"$work/$1.status"
}
for name in "${names[@]}"; do
  # Runs on a temporary copy: what the fuzzer adds stays out of the repository.
  mkdir -p "$work/$name" "build-asan/crashes/$name"
  cp "$corpus_root/$name"/* "$work/$name/"
  while [ "$(jobs -rp | wc -l)" -ge "$runs" ]; do wait -n || true; done
  fuzz_one "$name" &
done
wait

failed=()
for name in "${names[@]}"; do
  echo "== fuzz $name (${seconds} s)"
  if [ "$(cat "$work/$name.status")" != 0 ]; then
    tail -n 60 "$work/$name.log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$work/$name.log" | tr '\n' ' '
    echo
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: faults in ${failed[*]} (inputs in build-asan/crashes/)"
  exit 1
fi
echo "fuzz: no faults"
