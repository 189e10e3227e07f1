#!/usr/bin/env bash
# Installs the Debian packages Kest needs to build (and, with "test", to run
# its tests) when they are missing.
set -euo pipefail
packages=(g++ cmake make libsqlite3-dev libssl-dev publicsuffix)
if [ "${1:-}" = "test" ]; then
  packages+=(libgtest-dev googletest python3 swaks fetchmail mpop procps nsd clang python3-aiosmtpd openssl
            curl chromium chromium-driver python3-selenium iproute2 mutt strace systemd postfix bsdutils isync
            offlineimap3 neomutt getmail6 python3-dkim python3-nacl)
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
  # Postfix (a receiving peer of the outbound tests, which run their own
  # instance) must neither be configured nor started by its package: a
  # system instance on port 25 of every address would take the test ports.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo_cmd debconf-set-selections
  own_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo_cmd tee /usr/sbin/policy-rc.d >/dev/null
    $sudo_cmd chmod +x /usr/sbin/policy-rc.d
    own_policy=1
  fi
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
  [ "$own_policy" = 1 ] && $sudo_cmd rm -f /usr/sbin/policy-rc.d
fi
