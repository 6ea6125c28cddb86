#!/usr/bin/env bash
# Builds the per-user Windows installer with makensis (Debian's nsis):
#   scripts/build-installer.sh EXE VERSION OUTDIR [ICON.ico]
# writes OUTDIR/TavrinBridge-VERSION-setup.exe around EXE (the Windows tavrin-bridge.exe).
# Without ICON the application icon is drawn here with tools/tray-icon.
set -euo pipefail
if (($# < 3 || $# > 4)); then
  echo "usage: $0 EXE VERSION OUTDIR [ICON.ico]" >&2
  exit 2
fi
exe=$(realpath "$1")
version=$2
outdir=$3
icon=${4:+$(realpath "$4")}
cd "$(dirname "$0")/.."
root=$PWD

[ -f "$exe" ] || { echo "build-installer: no program file $exe" >&2; exit 1; }
# The version becomes a file name and an NSIS define: digits and dots, an optional -suffix.
[[ $version =~ ^([0-9]+(\.[0-9]+){0,3})(-[0-9A-Za-z.]+)?$ ]] || {
  echo "build-installer: version '$version' is not N[.N[.N[.N]]][-suffix]" >&2
  exit 1
}
numbers=${BASH_REMATCH[1]}
while [[ $(tr -cd . <<<"$numbers" | wc -c) -lt 3 ]]; do numbers+=.0; done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [ -z "$icon" ]; then
  g++ -std=c++23 -O1 -I"$root/src" -I"$root/tools/tray-icon" \
    tools/tray-icon/main.cpp tools/tray-icon/icon_file.cpp src/tray/tray_icon.cpp src/core/encoding.cpp \
    src/core/png_encode.cpp -lpng -o "$work/tavrin-tray-icon"
  icon=$work/tavrin_bridge.ico
  "$work/tavrin-tray-icon" "$icon"
fi

# The notices of the components the Windows program links, installed beside it.
python3 scripts/third_party.py notices windows | sed 's/$//' >"$work/THIRD-PARTY-NOTICES.txt"

fail() { echo "build-installer: $*" >&2; exit 1; }
name=TavrinBridge-$version-setup.exe
# With a certificate configured, the uninstaller is signed while makensis builds it, and the
# installer after (scripts/authenticode-sign.sh).
sign=()
if [ -n "${TAVRIN_AUTHENTICODE_CERT:-}${TAVRIN_AUTHENTICODE_KEY:-}" ]; then
  sign=("-X!uninstfinalize '\"$root/scripts/authenticode-sign.sh\" \"%1\"' = 0")
fi
makensis -V2 -INPUTCHARSET UTF8 "${sign[@]}" \
  -DVERSION="$version" -DVI_VERSION="$numbers" -DBRIDGE_EXE="$exe" -DNOTICES="$work/THIRD-PARTY-NOTICES.txt" \
  -DICON="$icon" -DOUTFILE="$work/$name" \
  packaging/windows/installer.nsi >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log" >&2; fail "makensis failed"; }
cat "$work/makensis.log"
# A text missing in one language would show there in another language, or as nothing.
! grep -qi "language table" "$work/makensis.log" || fail "a text is missing in one of the languages"

# What Windows shows of the installer: its version, publisher and icon in Simplified Chinese and
# English, and that it asks for no administrator rights.
resources=$(x86_64-w64-mingw32-windres -i "$work/$name" -O rc)
for block in 080403a8 040904e4; do  # Simplified Chinese (code page 936), English (1252)
  values=$(sed -n "/BLOCK \"$block\"/,/END/p" <<<"$resources")
  for value in '"CompanyName", "Tavrin"' '"ProductName", "Tavrin Bridge"' "\"ProductVersion\", \"$version\""; do
    grep -qF "VALUE $value" <<<"$values" || fail "no $value in the version information of $block"
  done
done
# "安装程序", setup
grep -qF 'VALUE "FileDescription", L"Tavrin Bridge \x5b89\x88c5\x7a0b\x5e8f"' <<<"$resources" ||
  fail "no Chinese FileDescription in the version information"
grep -qF 'VALUE "FileDescription", "Tavrin Bridge Setup"' <<<"$resources" ||
  fail "no English FileDescription in the version information"
grep -qF "PRODUCTVERSION ${numbers//./, }" <<<"$resources" || fail "no PRODUCTVERSION $numbers"
# Each image of the icon file is stored whole among the installer's resources.
perl -e '
  local $/;
  open(my $ico, "<:raw", $ARGV[0]) or die; my $icon = <$ico>;
  open(my $exe, "<:raw", $ARGV[1]) or die; my $program = <$exe>;
  my $count = unpack("v", substr($icon, 4, 2));
  for my $i (0 .. $count - 1) {
    my ($size, $offset) = unpack("VV", substr($icon, 6 + 16 * $i + 8, 8));
    exit 1 if index($program, substr($icon, $offset, $size)) < 0;
  }
  exit($count > 0 ? 0 : 1);' "$icon" "$work/$name" || fail "the installer does not carry the icon $icon"
grep -aqF 'requestedExecutionLevel level="asInvoker"' "$work/$name" || fail "the installer would ask for administrator rights"

scripts/authenticode-sign.sh "$work/$name"

mkdir -p "$outdir"
mv "$work/$name" "$outdir/$name"
echo "build-installer: $outdir/$name"
