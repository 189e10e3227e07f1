#!/usr/bin/env bash
# Installs Kest as a service that does not run as root (run as root):
# - a "kest" system user and group (no login shell, home = the runtime
#   directory);
# - the runtime directory (/opt/kest): programs, libraries, HTML/, Queue/,
#   logs/, MailBox/ and kest.cfg, all owned by that user and closed to
#   others; an existing kest.cfg is kept (the new one is written beside it
#   as kest.cfg.new), and so are the store, the queue and the logs;
# - the systemd unit /etc/systemd/system/kest.service, which runs kest as
#   that user with CAP_NET_BIND_SERVICE (ports 25, 110, 143, 465, 993, 995)
#   and nothing else of root's, and the sandboxing of dist/kest.service.
# Then: systemctl enable --now kest. kestctl run as root acts as the
# directory's owner, so the files it makes stay the service's.
#
#   scripts/install.sh [--prefix DIR] [--user NAME] [--build DIR] [--unit-dir DIR]
#
# --build takes the programs of an existing build tree instead of building
# the release preset; --unit-dir writes the unit elsewhere (and leaves
# systemd alone).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
prefix=/opt/kest
user=kest
build=""
unit_dir=/etc/systemd/system
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix="$2"; shift 2 ;;
    --user) user="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --unit-dir) unit_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--prefix DIR] [--user NAME] [--build DIR] [--unit-dir DIR]" >&2; exit 2 ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: run as root (it creates the $user user and installs a system unit)" >&2
  exit 1
fi
case "$prefix" in
  /*) ;;
  *) echo "install.sh: --prefix must be an absolute path" >&2; exit 2 ;;
esac
prefix="${prefix%/}"
if [ -z "$prefix" ]; then
  echo "install.sh: the runtime directory cannot be /" >&2
  exit 2
fi

if [ -z "$build" ]; then
  "$root/scripts/deps.sh"
  (cd "$root" && cmake --preset release >/dev/null && cmake --build --preset release)
  build="$root/build-release"
fi

# The user and its group.
if ! getent group "$user" >/dev/null; then
  groupadd --system "$user"
fi
if ! getent passwd "$user" >/dev/null; then
  useradd --system --gid "$user" --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin \
    --comment "Kest mail server" "$user"
fi
group="$(id -gn "$user")"

# The programs, staged first so that nothing the operator changed is lost.
stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage" >/dev/null
mkdir -p "$prefix"
if [ -e "$prefix/kest.cfg" ]; then
  mv "$stage/kest.cfg" "$stage/kest.cfg.new"
fi
cp -a "$stage/." "$prefix/"

# What the sandbox lets the service write must exist before it starts:
# the unit's directory is read-only to it.
mkdir -p "$prefix/MailBox" "$prefix/Queue" "$prefix/logs"
for f in kest.pid kest.child.pid CachedIPs.dat; do
  [ -e "$prefix/$f" ] || : >"$prefix/$f"
done

chown -R "$user:$group" "$prefix"
chmod 0750 "$prefix" "$prefix/MailBox" "$prefix/Queue" "$prefix/logs"
chmod 0640 "$prefix/kest.cfg"

# The unit, for this directory and user.
unit="$(sed -e "s|/opt/kest|$prefix|g" -e "s|^User=kest$|User=$user|" -e "s|^Group=kest$|Group=$group|" \
  "$root/dist/kest.service")"
printf '%s\n' "$unit" >"$prefix/kest.service"
mkdir -p "$unit_dir"
printf '%s\n' "$unit" >"$unit_dir/kest.service"
chmod 0644 "$unit_dir/kest.service"
if [ "$unit_dir" = /etc/systemd/system ] && [ -d /run/systemd/system ]; then
  systemctl daemon-reload
fi

echo "Kest installed in $prefix, owned by $user:$group; unit $unit_dir/kest.service"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze security --offline=true "$unit_dir/kest.service" 2>/dev/null | tail -n 1 || true
fi
echo "Start it with: systemctl enable --now kest"
