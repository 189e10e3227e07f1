#!/usr/bin/env bash
# Installs the Debian packages Kest needs to build (and, with "test", to run
# its tests) when they are missing.
set -euo pipefail
packages=(g++ cmake make libsqlite3-dev libssl-dev publicsuffix)
if [ "${1:-}" = "test" ]; then
  packages+=(libgtest-dev googletest python3 swaks fetchmail mpop procps nsd clang python3-aiosmtpd openssl
            curl chromium chromium-driver python3-selenium iproute2 mutt strace systemd python3-dkim python3-nacl)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi
