#!/usr/bin/env bash
# Installs the Debian 12 packages of the named lists in scripts/packages/ (run, package, test; all
# three when none is named). Safe to run again: it does nothing when they are present.
set -euo pipefail
lists=("$@")
((${#lists[@]})) || lists=(run package test)
packages=()
for list in "${lists[@]}"; do
  file="$(dirname "$0")/packages/$list.txt"
  [ -f "$file" ] || { echo "no package list $file" >&2; exit 2; }
  packages+=($(sed 's/#.*//' "$file"))
done
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
