#!/usr/bin/env bash
# Checks the C++ files changed since BASE (default: the previous commit) against .clang-format.
# Prints the files that differ and fails when there are any.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-HEAD~1}
if ! git rev-parse -q --verify "$base^{commit}" >/dev/null; then
  base=$(git hash-object -t tree /dev/null)
fi
format=$(command -v clang-format-16 || command -v clang-format || true)
if [ -z "$format" ]; then
  echo "check-format: clang-format-16 is not installed (tools/bootstrap.sh installs it)" >&2
  exit 1
fi
mapfile -t files < <(git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.h' '*.hpp' '*.cc')
bad=()
for f in "${files[@]}"; do
  [ -f "$f" ] || continue
  if ! "$format" --dry-run --Werror "$f" >/dev/null 2>&1; then
    bad+=("$f")
  fi
done
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: these files differ from .clang-format (run $format -i on them):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} changed files formatted"
