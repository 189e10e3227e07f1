#!/usr/bin/env bash
# Runs one fuzz target for SECONDS seconds: ./scripts/fuzz.sh dns_answer 3600
# Builds with clang in build-fuzz/ (libFuzzer, AddressSanitizer), first runs
# the packet tests under the same sanitizers, then fuzzes from the seed corpus
# in tests/<area>/fuzz/corpus; new inputs stay in build-fuzz/corpus-TARGET/.
set -euo pipefail
target="${1:?target, e.g. dns_answer}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
area="${target%%_*}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEST_FUZZ=ON -DKEST_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${target}_fuzz" "${area}_packet_asan_test"
"$build/bin/${area}_packet_asan_test" --gtest_brief=1
corpus="$build/corpus-$target"
mkdir -p "$corpus"
"$build/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  "$corpus" "$root/tests/$area/fuzz/corpus"
