#!/usr/bin/env bash
# Runs one fuzz target for SECONDS seconds: ./scripts/fuzz.sh smtp_conversation 3600
# ("all" runs every target in turn). Builds with clang in build-fuzz/ (preset
# fuzz: libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer), then fuzzes
# from the seed corpus in tests/<area>/fuzz/corpus; new inputs stay in
# build-fuzz/corpus-TARGET/, and a crash is written to build-fuzz/ as
# crash-<hash> (add it to the seed corpus once fixed).
set -euo pipefail
target="${1:?target, e.g. smtp_conversation, or all}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
cd "$root"
cmake --preset fuzz >/dev/null
# Every fuzz target is a build target named TARGET_fuzz.
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\.\.\. \(.*\)_fuzz$/\1/p' | sort)
if [ "$target" != all ]; then
  if ! printf '%s\n' "${targets[@]}" | grep -qx "$target"; then
    echo "no fuzz target $target; targets: ${targets[*]}" >&2
    exit 2
  fi
  targets=("$target")
fi
cmake --build --preset fuzz --target "${targets[@]/%/_fuzz}"
for t in "${targets[@]}"; do
  echo "== fuzzing $t for $seconds s"
  corpus="$build/corpus-$t"
  mkdir -p "$corpus"
  (cd "$build" && ASAN_OPTIONS=detect_leaks=1 "$build/bin/${t}_fuzz" -max_total_time="$seconds" \
    -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 "$corpus" "$root/tests/${t%%_*}/fuzz/corpus")
done
