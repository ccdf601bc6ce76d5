#!/usr/bin/env bash
# Builds the fuzz preset and runs every fuzz target for SECONDS (default 60) on its seed corpus.
# A crash, leak or sanitizer report fails the run. The seed is fixed so that a run repeats the
# same inputs (up to where its time ends) and a green run stays green.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)" --target fuzz_targets
shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
for t in "${targets[@]}"; do
  name=$(basename "$t"); area=${name#fuzz_}
  work=$(mktemp -d)
  # fuzz_host_stream reads the corpus of fuzz/host: the longest area prefix with a corpus.
  seeds=
  while :; do
    if [ -d "fuzz/$area/corpus" ]; then seeds=fuzz/$area/corpus; break; fi
    [ "$area" = "${area%_*}" ] && break
    area=${area%_*}
  done
  echo "fuzz: $name for ${seconds}s"
  "$t" -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       "$work" ${seeds:+"$seeds"} 2>&1 | tail -n 15
  rm -rf "$work"
done
