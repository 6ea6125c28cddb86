#!/usr/bin/env bash
# Idle memory of the Bridge with an empty store: starts it in a fresh home, waits until it has
# settled, and prints resident (VmRSS), private (Private_Clean + Private_Dirty) and proportional
# (Pss) memory from /proc. With -v, the per-mapping breakdown too.
#
# Usage: bench/memory/idle_memory.sh [-v] BRIDGE [SECONDS_IDLE]   (default 5)
set -euo pipefail
verbose=false
[ "${1:-}" = -v ] && { verbose=true; shift; }
bridge=${1:?usage: idle_memory.sh [-v] BRIDGE [SECONDS_IDLE]}
idle=${2:-5}
home=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$home"; }
trap cleanup EXIT
mkdir -m 700 "$home/run"
HOME=$home XDG_RUNTIME_DIR=$home/run XDG_CACHE_HOME=$home/cache "$bridge" -listen 127.0.0.1:0 >"$home/log" 2>&1 &
pid=$!
sleep "$idle"
grep -q 'ready' "$home/log" || { cat "$home/log" >&2; exit 1; }
rss=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
read -r private pss < <(awk '/^Private_(Clean|Dirty):/{p+=$2} /^Pss:/{s+=$2} END{print p, s}' "/proc/$pid/smaps")
printf 'resident %.1f MiB, private %.1f MiB, proportional %.1f MiB\n' "$(bc -l <<<"$rss/1024")" \
  "$(bc -l <<<"$private/1024")" "$(bc -l <<<"$pss/1024")"
if $verbose; then
  echo "   rss  private   pss (KiB)  mapping"
  awk '/^[0-9a-f]+-[0-9a-f]+ /{name=$6; if (name == "") name="[anon]"}
       /^Rss:/{r[name]+=$2} /^Private_(Clean|Dirty):/{p[name]+=$2} /^Pss:/{s[name]+=$2}
       END{for (n in r) if (r[n] > 0) printf "%6d %8d %5d  %s\n", r[n], p[n], s[n], n}' "/proc/$pid/smaps" | sort -rn
fi
