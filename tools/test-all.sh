#!/usr/bin/env bash
# Set-up and all tests of the default preset: bootstrap, configure, build, ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/bootstrap.sh
jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j"$jobs"
ctest --preset default -j"$jobs"
