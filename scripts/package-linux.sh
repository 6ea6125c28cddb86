#!/usr/bin/env bash
# Builds the self-contained Linux program in build-linux/ (every library but glibc linked in;
# libsystemd loaded at run time) and packages that one build three ways, printing their paths:
#   build-linux/tavrin-bridge_<version>_amd64.deb             Debian, Ubuntu
#   build-linux/tavrin-bridge-<version>-1.x86_64.rpm          Fedora, openSUSE
#   build-linux/tavrin-bridge-<version>-linux-x86_64.tar.gz   the rest, with a per-user install.sh
# It fails when the program needs a shared library beyond glibc's, or a glibc newer than
# max_glibc, the oldest release the README names.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run package
max_glibc=2.34
out=$PWD/build-linux
deps=$(./scripts/build-linux-deps.sh | tail -n 1)
say() { echo "package-linux: $*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

if [ "$(sed -n 's/^TAVRIN_LINUX_DEPS:PATH=//p' "$out/CMakeCache.txt" 2>/dev/null)" != "$deps" ]; then
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF \
    -DTAVRIN_SELF_CONTAINED=ON -DTAVRIN_LINUX_DEPS="$deps" >/dev/null
fi
cmake --build "$out" -j "${TAVRIN_JOBS:-$(nproc)}" --target tavrin-bridge tavrin-desktop-files >&2

# What the program asks of the system it runs on.
program=$out/tavrin-bridge
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }' | sort | tr '\n' ' ')
for library in $needed; do
  case $library in libc.so.6 | libm.so.6 | ld-linux-x86-64.so.2) ;; *) fail "the program needs $library" ;; esac
done
glibc=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
say "the program needs glibc $glibc or newer (shared libraries: $needed)"
[ "$(printf '%s\n' "$glibc" "$max_glibc" | sort -V | tail -n 1)" = "$max_glibc" ] ||
  fail "glibc $glibc is newer than $max_glibc: $(objdump -T "$program" | grep "GLIBC_$glibc")"

version=$(sed -n 's/^TAVRIN_BRIDGE_VERSION:STRING=//p' "$out/CMakeCache.txt")
work=$(mktemp -d "$out/.package-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -f "$out"/tavrin-bridge_*.deb "$out"/tavrin-bridge-*.rpm "$out"/tavrin-bridge-*-linux-x86_64.tar.gz

# The Debian package.
(cd "$out" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
mv "$work"/deb/tavrin-bridge_*_amd64.deb "$out/"

# The same files, staged, for the RPM and the tarball.
stage=$work/stage
DESTDIR=$stage cmake --install "$out" --prefix /usr --strip >/dev/null
rm -r "$stage/usr/share/lintian"

# The RPM package.
date=$(LC_ALL=C date -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}" '+%a %b %d %Y')
maintainer=$(sed -n 's/^TAVRIN_PACKAGE_MAINTAINER:STRING=//p' "$out/CMakeCache.txt")
url=$(sed -n 's/^TAVRIN_PROJECT_URL:STRING=//p' "$out/CMakeCache.txt")
sed -e "s|@VERSION@|$version|g; s|@URL@|$url|g; s|@DATE@|$date|g; s|@MAINTAINER@|$maintainer|g" \
  packaging/linux/tavrin-bridge.spec.in >"$work/tavrin-bridge.spec"
cp -a "$stage" "$work/rpmroot"
rpmbuild -bb --quiet --define "_topdir $work/rpm" --define "_build_id_links none" --buildroot "$work/rpmroot" \
  "$work/tavrin-bridge.spec" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log" >&2; fail "rpmbuild"; }
mv "$work/rpm/RPMS/x86_64/tavrin-bridge-$version-1.x86_64.rpm" "$out/"

# The tarball: the same tree, with the per-user installer and uninstaller beside it.
name=tavrin-bridge-$version-linux-x86_64
mv "$stage" "$work/$name"
install -m 755 packaging/linux/install.sh packaging/linux/uninstall.sh "$work/$name/"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@${SOURCE_DATE_EPOCH:-0}" \
  -czf "$out/$name.tar.gz" "$name"

ls "$out"/tavrin-bridge_"$version"_amd64.deb "$out/tavrin-bridge-$version-1.x86_64.rpm" "$out/$name.tar.gz"
