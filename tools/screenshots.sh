#!/usr/bin/env bash
# Pictures of the programs' windows, drawn offscreen over the simulated server, for a person to
# look at: build/screenshots/*.png (or the folder given as the first argument).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${LYR_BUILD_DIR:-$root/build}"
out="${1:-$build/screenshots}"

targets=()
for name in formula_window_screenshottest lyrplot lyrcalc; do
    targets+=(--target "$name")
done
cmake --build "$build" -j"${LYR_JOBS:-6}" "${targets[@]}"

mkdir -p "$out"
export QT_QPA_PLATFORM=offscreen LYR_SCREENSHOT_DIR="$out"
"$build/tests/formula_window_screenshottest" -silent
# lyrplot without a display: a formula run over time and a run's CSV as spectra.
"$build/bin/lyrplot" -f "<U1>*2" -f "Firl(<U2>, 60)+<U3>" --seconds 2 --tick-rate 1e9 --span 0.5 \
    --title "lyrplot: две формулы" -o "$out/lyrplot-formula.png"
csv="$(mktemp --suffix=.csv)"
trap 'rm -f "$csv"' EXIT
"$build/bin/lyrcalc" run -f "SinGen(50)+SinGen(1200)*0.1" --seconds 2 --tick-rate 1e9 -o "$csv" >/dev/null
"$build/bin/lyrplot" "$csv" --spectrum -o "$out/lyrplot-spectrum.png"
ls -1 "$out"/*.png
