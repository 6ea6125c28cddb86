#!/usr/bin/env bash
# Makes a Debian 13 root file system with debootstrap, for installing the Linux packages as a user
# of that release would, and prints its path as the last line of standard output. It is cached
# outside the clone under /var/cache/tavrin/debian-roots (TAVRIN_DEBIAN_ROOTS names another) with
# a key of the week, the mirror, the packages and this script, so that a week-old root is made
# again with the release's updates. It is made in a temporary folder beside the cache and renamed
# into place only when complete; older roots are removed then. Root only (debootstrap).
set -euo pipefail
self=$(realpath "$0")

suite=trixie
# What the checks use inside the root besides the minimal system: the trust store, a user account.
packages=ca-certificates,passwd
cache=${TAVRIN_DEBIAN_ROOTS:-/var/cache/tavrin/debian-roots}

say() { echo "debian-root: $*" >&2; }
fail() { say "$*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "debootstrap needs root"
command -v debootstrap >/dev/null || fail "missing debootstrap: run scripts/install-deps.sh"

# The Debian mirror apt uses here.
mirror=$( (cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true) |
  sed -n 's|^URIs: *\(\S*/debian\)/\?$|\1|p; s|^deb \(\S*/debian\)/\? .*|\1|p' | head -n 1)
[ -n "$mirror" ] || fail "no Debian mirror among apt's sources"

key=$( { echo "$suite $mirror $packages"; date -u +%G-W%V; sha256sum <"$self"; } | sha256sum | cut -c1-16)
final=$cache/$suite-$key
if [ ! -d "$final" ]; then
  mkdir -p "$cache"
  find "$cache" -maxdepth 1 -name '.build-*' -mmin +720 -exec rm -rf {} +  # runs killed outright
  work=$(mktemp -d "$cache/.build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  say "making a Debian $suite root from $mirror"
  start=$SECONDS
  debootstrap --variant=minbase --include="$packages" \
    --keyring=/usr/share/keyrings/debian-archive-keyring.gpg "$suite" "$work/root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap failed (log above)"; }
  rm -rf "$work/root/var/cache/apt/archives/"*.deb
  # A finished root appears whole or not at all; a concurrent run that won keeps its own.
  mv -T "$work/root" "$final" 2>/dev/null || [ -d "$final" ] || fail "could not move the root into $final"
  find "$cache" -maxdepth 1 -name "$suite-*" ! -path "$final" -exec rm -rf {} +
  say "made in $((SECONDS - start)) s"
fi
echo "$final"
