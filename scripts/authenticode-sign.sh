#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (osslsigncode, Debian package osslsigncode)
# when a certificate and key are configured, and does nothing otherwise:
#   scripts/authenticode-sign.sh FILE...
# build-windows.sh signs the program, build-installer.sh the uninstaller (while makensis builds
# it) and the installer.
# Environment:
#   TAVRIN_AUTHENTICODE_CERT       the code-signing certificate, with its chain (PEM or DER)
#   TAVRIN_AUTHENTICODE_KEY        its private key
#   TAVRIN_AUTHENTICODE_PASSWORD   the key's password, if it has one
#   TAVRIN_AUTHENTICODE_TIMESTAMP  an RFC 3161 timestamp server's URL, if one is to be used
set -euo pipefail
say() { echo "authenticode-sign: $*" >&2; }

cert=${TAVRIN_AUTHENTICODE_CERT:-}
key=${TAVRIN_AUTHENTICODE_KEY:-}
if [ -z "$cert" ] && [ -z "$key" ]; then
  exit 0
fi
[ -f "$cert" ] && [ -f "$key" ] || { say "TAVRIN_AUTHENTICODE_CERT and TAVRIN_AUTHENTICODE_KEY must both name files"; exit 1; }
command -v osslsigncode >/dev/null || { say "osslsigncode is not installed: run scripts/install-deps.sh"; exit 1; }

options=(-certs "$cert" -key "$key" -h sha256 -n "Tavrin Bridge" -i "https://tavrin.app")
if [ -n "${TAVRIN_AUTHENTICODE_PASSWORD:-}" ]; then
  # From a file of this run's own, not the command line that any user can read.
  password_file=$(mktemp)
  printf '%s' "$TAVRIN_AUTHENTICODE_PASSWORD" >"$password_file"
  options+=(-readpass "$password_file")
fi
[ -z "${TAVRIN_AUTHENTICODE_TIMESTAMP:-}" ] || options+=(-ts "$TAVRIN_AUTHENTICODE_TIMESTAMP")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch" "${password_file:-}"' EXIT
for file in "$@"; do
  if ! osslsigncode sign "${options[@]}" -in "$file" -out "$scratch/signed" >"$scratch/log" 2>&1; then
    cat "$scratch/log" >&2
    say "could not sign $file"
    exit 1
  fi
  chmod --reference="$file" "$scratch/signed"
  mv -f "$scratch/signed" "$file"
  say "signed $file"
done
