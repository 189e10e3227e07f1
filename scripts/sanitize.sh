#!/usr/bin/env bash
# Builds Kest with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ (preset asan-ubsan) and runs every test there. Every
# process a test starts (the kest parent and child, kestctl, the test
# programs) writes its reports into one directory; the pass fails when any
# test fails or any report was written. Arguments go to ctest (-L unit).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
reports="$root/build-sanitize/sanitizer-reports"
cd "$root"
# Warnings are not errors here: GCC reports false "maybe uninitialized" cases
# under the sanitizers; the plain pass keeps warnings as errors.
cmake --preset asan-ubsan >/dev/null
cmake --build --preset asan-ubsan
rm -rf "$reports"
mkdir -p "$reports"
status=0
ctest --preset asan-ubsan "$@" || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports:"
  for f in "$reports"/*; do
    echo "== $f"
    head -c 20000 "$f"
  done
  status=1
fi
exit $status
