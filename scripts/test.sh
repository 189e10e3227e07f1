#!/usr/bin/env bash
# ./scripts/test.sh          builds once (dev preset: warnings are errors) and
#                            runs every test once: unit, conversation,
#                            end-to-end, trial and browser tests, and every
#                            fuzz target over its seed corpus.
# ./scripts/test.sh --full   the same, then every test again built with
#                            AddressSanitizer and UndefinedBehaviorSanitizer
#                            (scripts/sanitize.sh), then every fuzz target for
#                            KEST_FUZZ_SECONDS (20) seconds. CI runs this.
# Installs the Debian packages the tests need when they are missing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
full=0
case "${1:-}" in
  "") ;;
  --full) full=1 ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac
cd "$root"
"$root/scripts/deps.sh" test
start=$SECONDS
cmake --preset dev >/dev/null
cmake --build --preset dev
ctest --preset dev
echo "== quick pass: $((SECONDS - start)) s"
[ $full -eq 1 ] || exit 0
"$root/scripts/sanitize.sh"
echo "== sanitizer pass done: $((SECONDS - start)) s"
"$root/scripts/fuzz.sh" all "${KEST_FUZZ_SECONDS:-20}"
echo "== full run: $((SECONDS - start)) s"
