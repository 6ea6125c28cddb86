#!/usr/bin/env bash
# Idle memory of the Bridge with an empty store: starts it in a fresh home, waits until it has
# settled, and prints resident (VmRSS), private (Private_Clean + Private_Dirty), private dirty
# and proportional (Pss) memory from /proc. With -v, the per-mapping breakdown too.
# bench/load/compare.sh prints the same figures beside its load figures.
#
# Usage: bench/memory/idle_memory.sh [-v] BRIDGE [SECONDS_IDLE]   (default 5)
set -euo pipefail
verbose=false
[ "${1:-}" = -v ] && { verbose=true; shift; }
bridge=${1:?usage: idle_memory.sh [-v] BRIDGE [SECONDS_IDLE]}
idle=${2:-5}
source "$(dirname "$0")/../load/lib.sh"
WORK=$(mktemp -d)  # removed by lib.sh's cleanup, with the Bridge stopped
flush_program_pages "$bridge"
start_bridge "$bridge"
sleep "$idle"
private_dirty=$(private_dirty_kib "$BRIDGE_PID")
echo "resident $(mib "$(rss_kib "$BRIDGE_PID")"), private $(mib "$(private_kib "$BRIDGE_PID")")," \
  "private dirty $(mib "$private_dirty"), proportional $(mib "$(pss_kib "$BRIDGE_PID")")"
if $verbose; then
  echo "   rss  private   pss (KiB)  mapping"
  memory_by_mapping "$BRIDGE_PID"
fi
