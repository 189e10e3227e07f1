#!/usr/bin/env bash
# Runs one fuzz target for SECONDS seconds: ./scripts/fuzz.sh smtp_conversation 3600
# Targets: dns_answer, smtp_conversation, pop3_conversation, mailbox_wireform,
# queue_record, core_config, webadmin_request, spamscore_score, imap_command.
# Builds with clang in build-fuzz/ (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), then
# fuzzes from the seed corpus in tests/<area>/fuzz/corpus; new inputs stay in
# build-fuzz/corpus-TARGET/, and a crash is written to build-fuzz/ as
# crash-<hash> (add it to the seed corpus once fixed).
set -euo pipefail
target="${1:?target, e.g. smtp_conversation}"
seconds="${2:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
area="${target%%_*}"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKEST_FUZZ=ON -DKEST_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target "${target}_fuzz"
corpus="$build/corpus-$target"
mkdir -p "$corpus"
cd "$build"
ASAN_OPTIONS=detect_leaks=1 "$build/bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -timeout=10 -rss_limit_mb=2048 "$corpus" "$root/tests/$area/fuzz/corpus"
