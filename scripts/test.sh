#!/usr/bin/env bash
# Builds Kest with its tests (warnings are errors) and runs every test; then
# runs them all again built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and every fuzz target for a bounded time.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh" test
build="$root/build-test"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEST_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j2 --timeout 600)
"$root/scripts/sanitize.sh"
for target in dns_answer smtp_conversation pop3_conversation mailbox_wireform queue_record core_config webadmin_request \
              spamscore_score imap_command; do
  "$root/scripts/fuzz.sh" "$target" "${KEST_FUZZ_SECONDS:-20}"
done
