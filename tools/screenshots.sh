#!/usr/bin/env bash
# Pictures of the programs' windows, drawn offscreen over the simulated server, for a person to
# look at: build/screenshots/*.png (or the folder given as the first argument).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LYR_BUILD_DIR:-$root/build}"
out="${1:-$build/screenshots}"

targets=()
for name in formula_window_screenshottest; do
    targets+=(--target "$name")
done
cmake --build "$build" -j"${LYR_JOBS:-6}" "${targets[@]}"

mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen LYR_SCREENSHOT_DIR="$out"
"$build/tests/formula_window_screenshottest" -silent
ls -1 "$out"/*.png
