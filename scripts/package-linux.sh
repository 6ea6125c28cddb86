#!/usr/bin/env bash
# Builds the self-contained Linux program in build-linux/ (every library but glibc linked in;
# libsystemd loaded at run time) and packages that one build three ways, printing their paths:
#   build-linux/tavrin-bridge_<version>_amd64.deb             Debian, Ubuntu
#   build-linux/tavrin-bridge-<version>-1.x86_64.rpm          Fedora, openSUSE
#   build-linux/tavrin-bridge-<version>-linux-x86_64.tar.gz   the rest, with a per-user install.sh
# Beside them: an SPDX 2.3 bill of materials of each (<package>.spdx.json), SHA256SUMS over the six
# files and its minisign signature SHA256SUMS.minisig with the public key SHA256SUMS.pub.
#
# The same commit gives the same bytes: times come from the commit (SOURCE_DATE_EPOCH), folders
# are mapped to fixed names, modes do not follow the umask, archives have a fixed order and owner.
# It fails when the program needs a shared library beyond glibc's, or a glibc newer than
# max_glibc, the oldest release the README names.
#
# Environment:
#   TAVRIN_RELEASE_KEY           the release's minisign secret key file; without it the checksums
#                                are signed with a key made for this build, and the build says it
#                                is unofficial
#   TAVRIN_RELEASE_KEY_PASSWORD  its password, if it has one
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh run package
umask 022
max_glibc=2.34
out=$PWD/build-linux
say() { echo "package-linux: $*" >&2; }
fail() { say "FAIL: $*"; exit 1; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || fail "not a git clone: set SOURCE_DATE_EPOCH"
fi
export SOURCE_DATE_EPOCH
if [ -n "${TAVRIN_RELEASE_KEY:-}" ]; then
  [ -f "$TAVRIN_RELEASE_KEY" ] || fail "TAVRIN_RELEASE_KEY names no file: $TAVRIN_RELEASE_KEY"
  provenance="reproducible; SHA256SUMS signed"
else
  provenance="reproducible; unofficial build"
fi

cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BUILD_TESTS=OFF \
  -DTAVRIN_SELF_CONTAINED=ON -DTAVRIN_REPRODUCIBLE=ON "-DTAVRIN_BUILD_PROVENANCE=$provenance" >/dev/null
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
export TAVRIN_BRIDGE_VERSION=$version
work=$(mktemp -d "$out/.package-XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -f "$out"/tavrin-bridge_*.deb "$out"/tavrin-bridge-*.rpm "$out"/tavrin-bridge-*-linux-x86_64.tar.gz \
  "$out"/*.spdx.json "$out"/SHA256SUMS*
deb=tavrin-bridge_${version}_amd64.deb
rpm=tavrin-bridge-$version-1.x86_64.rpm
name=tavrin-bridge-$version-linux-x86_64
tarball=$name.tar.gz

# The Debian package.
(cd "$out" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
mv "$work/deb/$deb" "$out/"

# The same files, staged, for the RPM and the tarball.
stage=$work/stage
DESTDIR=$stage cmake --install "$out" --prefix /usr --strip >/dev/null
rm -r "$stage/usr/share/lintian"

# The RPM package, its build time and host fixed.
date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" '+%a %b %d %Y')
maintainer=$(sed -n 's/^TAVRIN_PACKAGE_MAINTAINER:STRING=//p' "$out/CMakeCache.txt")
url=$(sed -n 's/^TAVRIN_PROJECT_URL:STRING=//p' "$out/CMakeCache.txt")
license=$(python3 scripts/third_party.py rpm-license)
sed -e "s|@VERSION@|$version|g; s|@URL@|$url|g; s|@DATE@|$date|g; s|@MAINTAINER@|$maintainer|g; s|@LICENSE@|$license|g" \
  packaging/linux/tavrin-bridge.spec.in >"$work/tavrin-bridge.spec"
cp -a "$stage" "$work/rpmroot"
cp -a "$stage" "$work/rpm-tree"  # rpmbuild removes its build root when done
rpmbuild -bb --quiet --define "_topdir $work/rpm" --define "_build_id_links none" \
  --define "use_source_date_epoch_as_buildtime 1" --define "clamp_mtime_to_source_date_epoch 1" \
  --define "_buildhost reproducible" --buildroot "$work/rpmroot" \
  "$work/tavrin-bridge.spec" >"$work/rpmbuild.log" 2>&1 || { cat "$work/rpmbuild.log" >&2; fail "rpmbuild"; }
mv "$work/rpm/RPMS/x86_64/$rpm" "$out/"

# The tarball: the same tree, with the per-user installer and uninstaller beside it.
mv "$stage" "$work/$name"
install -m 755 packaging/linux/install.sh packaging/linux/uninstall.sh "$work/$name/"
tar -C "$work" --sort=name --owner=0 --group=0 --numeric-owner --mode=u+w,go-w,a+rX \
  --mtime="@$SOURCE_DATE_EPOCH" --clamp-mtime -cf - "$name" | gzip -9 -n >"$out/$tarball"

# A bill of materials of each, from the files it holds.
dpkg-deb -x "$out/$deb" "$work/deb-tree"
for package in "$deb:deb-tree" "$rpm:rpm-tree" "$tarball:$name"; do
  python3 scripts/third_party.py spdx "${package%%:*}" "$out/${package%%:*}" "$work/${package#*:}" linux \
    >"$work/bom.json"
  mv "$work/bom.json" "$out/${package%%:*}.spdx.json"
done

# The checksums, signed.
files=("$deb" "$rpm" "$tarball" "$deb.spdx.json" "$rpm.spdx.json" "$tarball.spdx.json")
(cd "$out" && sha256sum "${files[@]}") >"$out/SHA256SUMS"
key=${TAVRIN_RELEASE_KEY:-}
password=${TAVRIN_RELEASE_KEY_PASSWORD:-}
comment="Tavrin Bridge $version, official release"
if [ -z "$key" ]; then
  key=$work/build.key
  minisign -G -W -f -p "$work/build.pub" -s "$key" >/dev/null
  comment="Tavrin Bridge $version, UNOFFICIAL build: signed with a key made for this build only"
  say "UNOFFICIAL BUILD: no release key (TAVRIN_RELEASE_KEY); SHA256SUMS is signed with a key made for this build"
fi
printf '%s\n' "$password" | minisign -R -s "$key" -p "$out/SHA256SUMS.pub" >/dev/null 2>&1 ||
  fail "could not read the public key of $key"
printf '%s\n' "$password" | minisign -S -s "$key" -m "$out/SHA256SUMS" -x "$out/SHA256SUMS.minisig" \
  -t "$comment" >/dev/null 2>&1 || fail "could not sign SHA256SUMS with $key"
minisign -Vq -p "$out/SHA256SUMS.pub" -m "$out/SHA256SUMS" -x "$out/SHA256SUMS.minisig" || fail "the signature does not verify"

ls "$out/$deb" "$out/$rpm" "$out/$tarball"
