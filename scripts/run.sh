#!/usr/bin/env bash
# Builds Kest (release), lays out a runtime directory in ./runtime and runs
# the server there in the foreground on the default loopback configuration:
# SMTP 127.0.0.1:2525, POP3 127.0.0.1:1110, web administration
# http://127.0.0.1:8080/ (white-listed for 127.0.0.1 only). Stop it with Ctrl-C or
# "runtime/kestctl shutdown".
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/deps.sh"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release
cmake --install "$root/build-release" --prefix "$root/runtime" >/dev/null
cd "$root/runtime"
echo "Kest runtime directory: $root/runtime"
exec ./kest
