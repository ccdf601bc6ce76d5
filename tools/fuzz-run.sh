#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS (default 60) on its seed corpus.
# A crash, leak or sanitizer report fails the run. The seed is fixed so that a run repeats the
# same inputs (up to where its time ends) and a green run stays green.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t"); area=${name#fuzz_}
  work=$(mktemp -d)
  seeds=fuzz/$area/corpus
  # Targets named fuzz_<area>_<kind> share their area's seeds.
  [ -d "$seeds" ] || seeds=fuzz/${area%%_*}/corpus
  echo "fuzz: $name for ${seconds}s"
  "$t" -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       "$work" ${seeds:+$( [ -d "$seeds" ] && echo "$seeds")} 2>&1 | tail -n 15
  rm -rf "$work"
done
