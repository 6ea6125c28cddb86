#!/usr/bin/env bash
# Builds the static libraries the self-contained Linux build needs and Debian 12 ships no .a for:
# libqrencode, from Debian's source package. The others (OpenSSL, libpng, zlib, Boost.JSON and
# Boost.URL, libstdc++) are Debian's own .a files. The prefix (include/, lib/, lib/pkgconfig) is
# cached outside the clone under a key of the source version, the compiler and this script, built
# in a temporary folder beside the cache and renamed into place only when complete.
#
# Usage: scripts/build-linux-deps.sh    prints the prefix as the last line of standard output.
# Environment: TAVRIN_LINUX_DEPS_CACHE, the cache folder (default /var/cache/tavrin/linux-deps as
# root, else ~/.cache/tavrin/linux-deps).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

source_packages=(qrencode)
launcher=$(command -v ccache || true)
if [ "$(id -u)" -eq 0 ]; then
  cache=${TAVRIN_LINUX_DEPS_CACHE:-/var/cache/tavrin/linux-deps}
  sudo=""
else
  cache=${TAVRIN_LINUX_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/linux-deps}
  sudo=sudo
fi
sources=$cache/sources

say() { echo "build-linux-deps: $*" >&2; }
fail() { say "$*"; exit 1; }
# shellcheck source=lib/debian-sources.sh
. scripts/lib/debian-sources.sh

describe_inputs() {
  local package
  for package in "${source_packages[@]}"; do echo "source $package ${chosen[$package]}"; done
  echo "compiler $(cc -dumpfullversion) $(cc -dumpmachine)"
  echo "script $(cat "$self" scripts/lib/debian-sources.sh | sha256sum | cut -d' ' -f1)"
}

build_qrencode() {
  unpack_source qrencode "$work/qrencode"
  cmake -S "$work/qrencode" -B "$work/qrencode/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DWITH_TOOLS=OFF -DWITH_TESTS=OFF -DCMAKE_C_COMPILER_LAUNCHER="$launcher"
  cmake --build "$work/qrencode/build"
  cmake --install "$work/qrencode/build"
}

# .pc files name the prefix relative to themselves, so the finished prefix can move into place.
make_relocatable() {
  local pc
  rm -rf "${prefix:?}/bin" "${prefix:?}/share"
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|; s|$prefix|\${prefix}|g" "$pc"
  done
  if grep -rlI "$prefix" "$prefix" >&2; then fail "the files above name the temporary prefix"; fi
}

$sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"
mkdir -p "$sources"
find "$cache" -maxdepth 1 -name '.build-*' -mmin +720 -exec rm -rf {} +  # runs killed outright
ensure_deb_src qrencode
choose_sources "${source_packages[@]}"
key=$(describe_inputs | sha256sum | cut -c1-16)
final=$cache/$key
if [ ! -d "$final" ]; then
  work=$(mktemp -d "$cache/.build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  prefix=$work/prefix
  mkdir -p "$prefix"
  describe_inputs >"$prefix/INPUTS"
  say "building qrencode"
  build_qrencode >"$work/qrencode.log" 2>&1 || { tail -n 40 "$work/qrencode.log" >&2; fail "qrencode failed (log above)"; }
  make_relocatable
  # A finished prefix appears whole or not at all; a concurrent run that won keeps its own.
  mv -T "$prefix" "$final" 2>/dev/null || [ -d "$final" ] || fail "could not move the prefix into $final"
fi
echo "$final"
