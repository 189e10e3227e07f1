#!/usr/bin/env bash
# Relaying beside the reference server, in one run with the same load tool:
# 4 KiB messages accepted for relay.test and forwarded to a loopback
# smtp-sink, Postfix (the anchors of ../shared/bench-peers) and Kest taking
# turns run by run at each concurrency. Reports delivered messages/s (every
# message a file at the server's sink) and each server's CPU per message.
#
#   bench/queue/relay_side_by_side.sh RUNTIME_DIR
#
# RUNTIME_DIR is an installed release runtime (cmake --install build-release
# --prefix DIR). Kest runs from a copy under $WORK on 127.0.0.1:$KEST_PORT and
# forwards to its own smtp-sink on $KEST_SINK:25; Postfix forwards to the
# anchors' relay sink (127.0.0.1:2627). Loopback only; bounded by COUNT and RUNS.
# Env: PEERS [../shared/bench-peers]  COUNT [2000]  RUNS [3]  CONCS [10 1]
#      WORK [/var/tmp/kest-relaybench]  KEST_PORT [2536]  KEST_SINK [127.0.0.62]
#      SERVERS [postfix kest] (one of them alone, for profiling; never for ratios)
set -euo pipefail
RT_SRC=$(cd "${1:?runtime dir}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
PEERS=$(cd "${PEERS:-$ROOT/../../shared/bench-peers}" && pwd)
COUNT=${COUNT:-2000}
RUNS=${RUNS:-3}
CONCS=${CONCS:-10 1}
WORK=${WORK:-/var/tmp/kest-relaybench}
KEST_PORT=${KEST_PORT:-2536}
KEST_SINK=${KEST_SINK:-127.0.0.62}
SERVERS=${SERVERS:-postfix kest}
SCRATCH=${SCRATCH:-/var/tmp/mailbench}
export SCRATCH KEST_INSTANCE=kestrelaybench

RT=$WORK/rt
SINKDIR=$WORK/relay-sink
OUT=$WORK/results-$(date +%Y%m%d-%H%M%S)
A="$PEERS/anchors.sh"

[ -f "$RT/kest.pid" ] && (cd "$RT" && ./kestctl shutdown >/dev/null 2>&1 || true)
rm -rf "$WORK"
mkdir -p "$SINKDIR" "$OUT"
chown nobody "$SINKDIR"
cp -a "$RT_SRC" "$RT"
rm -rf "$RT/Queue" "$RT/logs" "$RT/kest.cfg" "$RT/MailBox"
mkdir -p "$RT/Queue" "$RT/logs"
printf 'logfile logs\r\nlisten smtp 127.0.0.1:%s\r\nwhitelist 127.0.0.1\r\ngateway 127.0.0.1\r\nserverhostname relaybench.kest\r\n' \
  "$KEST_PORT" > "$RT/kest.cfg"
printf 'relay.test %s\r\n' "$KEST_SINK" > "$RT/StaticRoutes.txt"
export KEST_MAILBOX_DIR=$RT/MailBox

SINKPID=""
cleanup() {
  [ -n "$SINKPID" ] && kill "$SINKPID" 2>/dev/null
  (cd "$RT" && ./kestctl shutdown >/dev/null 2>&1) || true
  "$A" stop >/dev/null 2>&1 || true
}
trap cleanup EXIT

"$A" setup >/dev/null
{
  echo "date: $(date -Is)  kernel: $(uname -r)  cores: $(nproc)  load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "postfix: $(postconf -h mail_version)  COUNT=$COUNT RUNS=$RUNS CONCS=$CONCS size 4096"
} | tee "$OUT/env.txt"
: > "$SCRATCH/postfix.log"
"$A" start >/dev/null
"$A" relay-sink-start >/dev/null
eval "$("$A" pids)"   # postfix= relaysink= ...

(cd "$RT" && ./kest >/dev/null 2>&1 &)
smtp-sink -u nobody -m 512 -d "$SINKDIR/%H%M%S." "$KEST_SINK:25" 1024 &
SINKPID=$!
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/"$KEST_PORT") 2>/dev/null && break
  sleep 0.2
done
sleep 3   # the queue thread starts a moment after the listeners
KESTPID=$(cat "$RT/kest.pid")

bench() {  # label port pid count-dir concurrency
  python3 "$PEERS/smtp_bench.py" --host 127.0.0.1 --port "$2" --domain relay.test \
    --label "$1" --server-pid "$3" --count-dir "$4" --clean \
    --sizes 4096 --concurrency "$5" --count "$COUNT" --runs 1 \
    --json "$OUT/smtp_$1.jsonl"
}
# The servers take turns run by run, so a change in the machine's load during
# the run (this machine is shared) falls on both alike.
for c in $CONCS; do
  echo "=== $c session(s)  ($(date +%T))"
  for _ in $(seq 1 "$RUNS"); do
    if [[ " $SERVERS " == *" postfix "* ]]; then bench postfix-relay 2525 "$postfix" "$SCRATCH/relay-sink" "$c"; fi
    if [[ " $SERVERS " == *" kest "* ]]; then bench kest-relay "$KEST_PORT" "$KESTPID" "$SINKDIR" "$c"; fi
  done
done

python3 "$PEERS/summarize.py" "$OUT"/*.jsonl | tee "$OUT/summary.md"
echo "results: $OUT"
