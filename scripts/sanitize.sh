#!/usr/bin/env bash
# Builds Kest with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ and runs every test there. Every process a test starts (the
# kest parent and child, kestctl, the test programs) writes its reports into
# one directory; the pass fails when any test fails or any report was written.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-sanitize"
reports="$build/sanitizer-reports"
# Warnings are not errors here: GCC reports false "maybe uninitialized" cases
# under the sanitizers; the plain pass keeps warnings as errors.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_BENCH=OFF -DKEST_WERROR=OFF \
  -DKEST_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"$(nproc)"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
status=0
(cd "$build" && ctest --output-on-failure -j2 --timeout 900) || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  echo "Sanitizer reports:"
  for f in "$reports"/*; do
    echo "== $f"
    head -c 20000 "$f"
  done
  status=1
fi
exit $status
