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
failed=()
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
  # A failing target does not stop the others; the run fails at the end and names it.
  if ! "$t" -seed=1 -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$work/" "$work" ${seeds:+"$seeds"} >"$work.log" 2>&1; then
    failed+=("$name")
    grep -m1 -B2 -A40 -E '^==[0-9]+==|ERROR: libFuzzer|SUMMARY:' "$work.log" || tail -n 60 "$work.log"
    for a in "$work"/crash-* "$work"/timeout-* "$work"/leak-* "$work"/oom-*; do
      if [ -f "$a" ]; then echo "fuzz: $name input: $(base64 -w0 "$a")"; fi
    done
  else
    tail -n 8 "$work.log"
  fi
  rm -rf "$work" "$work.log"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
