#!/usr/bin/env bash
# The Debian package alone: builds the Linux packages (scripts/package-linux.sh) and prints the
# .deb's path.
set -euo pipefail
"$(dirname "$0")/package-linux.sh" | grep '\.deb$'
