#!/usr/bin/env bash
# Set-up and the main job on the embedded default: builds the tree, then runs a set of
# example formulas over the simulated data server's default channels for ten seconds of
# server time, prints the summary and writes out/example.csv.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)" --target lyrcalc
mkdir -p out
build/bin/lyrcalc run --seconds 10 \
  -f '<U1>*2+<U2>' \
  -f 'sqrt(sqr(<U1>)+sqr(<U2>))' \
  -f 'firl(<U1>+<U2>, 80)' \
  -f 'stddev(<U2>, 0.5)' \
  -f 'max(<F3>, 1)' \
  -f 'singen(7)*<U3>' \
  -o out/example.csv
echo "output written to out/example.csv"
