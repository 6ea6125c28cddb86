#!/usr/bin/env bash
# Tests the Windows installer under Wine:
#   scripts/test-installer.sh SETUP.exe BRIDGE.exe
# SETUP.exe is the installer under test (TavrinBridge-<version>-setup.exe) and BRIDGE.exe the
# program it carries; an older installer is built here from a changed copy of BRIDGE.exe to test an
# upgrade. Runs as root in a network namespace of its own (the installed Bridge takes its usual
# port there), with a private Wine prefix and X display, all removed on every exit.
set -euo pipefail

readonly health_body='{"status":"ok","input":"official-8111-only"}'
readonly older_version=0.0.1
readonly uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrinBridge'
readonly run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
readonly run_value='Tavrin Bridge'
readonly wait_seconds=60
# The installer's languages (Windows language ids) and the Start-menu shortcut's description in each.
readonly english=1033 chinese=2052
declare -A shortcut_description=([$english]="Relays the game's telemetry to the Tavrin web app"
                                 [$chinese]="将游戏的遥测数据转发给 Tavrin 网页应用")
# Debian's wine64 package alone has no "wine" command.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver64)

step() {
  echo "test-installer: $* (${SECONDS}s)"
}

fail() {
  echo "test-installer: FAIL: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------------------------
# Outside the namespace: arguments, the older installer, the namespace and the clean-up.

outside() {
  if (($# != 2)); then
    echo "usage: $0 SETUP.exe BRIDGE.exe" >&2
    exit 2
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-installer: skipped (needs root to create a network namespace)"
    exit 0
  fi
  local tool
  for tool in Xvfb makensis curl ip pgrep openssl osslsigncode; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh)"
  done
  [ -x "$wine" ] || fail "wine64 is not installed (scripts/install-deps.sh)"
  setup=$(realpath "$1")
  bridge=$(realpath "$2")
  [[ $(basename "$setup") =~ ^TavrinBridge-(.+)-setup\.exe$ ]] || fail "$setup is not TavrinBridge-<version>-setup.exe"
  [ -f "$setup" ] && [ -f "$bridge" ] || fail "no such file: $setup or $bridge"

  work=$(mktemp -d)
  ns=tavrin-installer-$$
  trap clean_up EXIT
  trap 'exit 1' INT TERM

  # The older release: another program file (a trailing block, which Windows ignores) and version,
  # its installer and uninstaller signed with Authenticode by a certificate made here.
  mkdir -p "$work/older"
  { cat "$bridge"; head -c 4096 /dev/zero; } >"$work/older/tavrin-bridge.exe"
  make_code_signing_certificate "$work/authenticode"
  TAVRIN_AUTHENTICODE_CERT=$work/authenticode/signer.pem TAVRIN_AUTHENTICODE_KEY=$work/authenticode/signer.key \
    TAVRIN_AUTHENTICODE_PASSWORD=test-password \
    "$(dirname "$0")/build-installer.sh" "$work/older/tavrin-bridge.exe" "$older_version" "$work/older" \
    /usr/share/nsis/Contrib/Graphics/Icons/modern-install.ico >"$work/older/build.log" 2>&1 ||
    { cat "$work/older/build.log" >&2; fail "could not build the older installer"; }
  check_signed "$work/older/TavrinBridge-$older_version-setup.exe"
  if [ -z "${TAVRIN_AUTHENTICODE_CERT:-}" ]; then
    ! check_signed "$setup" 2>/dev/null || fail "the installer under test verifies, though no certificate signed it"
  fi
  step "Authenticode: the older installer is signed and verifies with the test authority"

  ip netns add "$ns"
  ip netns exec "$ns" ip link set lo up
  TAVRIN_INSTALLER_TEST_DIR=$work ip netns exec "$ns" "$BASH" "$0" "$setup" "$bridge"
}

clean_up() {
  stop_wine_and_display
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}

stop_wine_and_display() {
  if [ -d "$work/prefix" ]; then
    WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
    WINEPREFIX=$work/prefix "$wineserver" -w 2>/dev/null || true
  fi
  if [ -s "$work/xvfb.pid" ]; then
    kill "$(cat "$work/xvfb.pid")" 2>/dev/null || true
    rm -f "$work/xvfb.pid"
  fi
}

# A code-signing certificate and key (password test-password) issued by an authority of its own,
# in folder $1: ca.pem, signer.pem, signer.key.
make_code_signing_certificate() {
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Tavrin test code-signing authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
    -keyout "$1/ca.key" -out "$1/ca.pem" 2>/dev/null
  openssl req -newkey rsa:3072 -subj "/CN=Tavrin test signer" -passout pass:test-password \
    -keyout "$1/signer.key" -out "$1/signer.csr" 2>/dev/null
  printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature extendedKeyUsage=codeSigning >"$1/signer.ext"
  openssl x509 -req -in "$1/signer.csr" -CA "$1/ca.pem" -CAkey "$1/ca.key" -CAcreateserial -days 2 \
    -extfile "$1/signer.ext" -out "$1/signer.pem" 2>/dev/null
}

# Whether $1 carries an Authenticode signature that verifies with the test authority.
check_signed() {
  osslsigncode verify -CAfile "$work/authenticode/ca.pem" -in "$1" >"$work/verify.log" 2>&1 ||
    { echo "test-installer: $1 does not verify: $(tail -n 5 "$work/verify.log")" >&2; return 1; }
}

# ---------------------------------------------------------------------------------------------
# Inside the namespace: a display, a Wine prefix, then the installs and uninstalls.

inside() {
  setup=$1
  bridge=$2
  work=$TAVRIN_INSTALLER_TEST_DIR
  trap stop_wine_and_display EXIT
  trap 'exit 1' INT TERM
  version=$(basename "$setup" | sed 's/^TavrinBridge-\(.*\)-setup\.exe$/\1/')
  older_setup=$work/older/TavrinBridge-$older_version-setup.exe
  older_bridge=$work/older/tavrin-bridge.exe

  start_display
  start_wine
  step "Wine prefix ready"
  language=$english  # the language of this English Wine
  check_install_upgrade_uninstall
  step "installed, upgraded and uninstalled in English, keeping the terrain data and the logs"
  language=$chinese
  check_choice_kept_and_data_removed
  step "reinstalled in Chinese, kept start at sign-in off, uninstalled with the terrain data and the logs"
  echo "test-installer: the installer of $version installs, upgrades and uninstalls under Wine"
}

start_display() {
  Xvfb -displayfd 3 -nolisten tcp -screen 0 800x600x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  echo $! >"$work/xvfb.pid"
  local i
  for ((i = 0; i < wait_seconds * 10; i++)); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  export DISPLAY=:$(head -n1 "$work/display")
}

start_wine() {
  export WINEPREFIX=$work/prefix WINEDEBUG=-all HOME=$work/home
  # No Mono or Gecko set-up, and no Linux menu entries for the shortcuts.
  export WINEDLLOVERRIDES='mscoree,mshtml,winemenubuilder.exe=d'
  mkdir -p "$HOME"
  "$wine" wineboot --init >"$work/wineboot.log" 2>&1 || fail "wineboot failed: $(tail -n5 "$work/wineboot.log")"
  local users=()
  for dir in "$WINEPREFIX"/drive_c/users/*; do
    [ "$(basename "$dir")" = Public ] || users+=("$dir")
  done
  ((${#users[@]} == 1)) || fail "expected one Wine user folder, found ${#users[@]}"
  local user
  user=$(basename "${users[0]}")
  local_data=${users[0]}/AppData/Local
  install_dir="$local_data/Programs/Tavrin Bridge"
  install_dir_windows="C:\\users\\$user\\AppData\\Local\\Programs\\Tavrin Bridge"
  programs_menu="${users[0]}/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
  terrain_dir=$local_data/Tavrin/TavrinTerrain
  log_dir=$local_data/Tavrin/Logs
}

# ---------------------------------------------------------------------------------------------
# The scenarios.

check_install_upgrade_uninstall() {
  # Terrain data downloaded and a log written before; only the uninstaller's option may remove them.
  mkdir -p "$terrain_dir/objects" "$log_dir"
  echo "terrain object" >"$terrain_dir/objects/kept.bin"
  echo "2026/01/01 00:00:00 INFO earlier record" >"$log_dir/tavrin-bridge.1.log"

  run_setup "$older_setup"
  check_installed "$older_version" "$older_bridge"
  check_signed "$install_dir/uninstall.exe" || fail "the older installer's uninstaller is not signed"
  check_run_value present
  check_health
  wait_until "one Bridge runs" one_bridge_runs
  local older_pids
  older_pids=$(bridge_pids)

  # The upgrade stops the running older Bridge, replaces its file and starts the new one.
  run_setup "$setup"
  check_installed "$version" "$bridge"
  check_run_value present
  check_health
  wait_until "one Bridge runs after the upgrade" one_bridge_runs
  local pids
  pids=$(bridge_pids)
  [ "$pids" != "$older_pids" ] || fail "the older Bridge ($older_pids) was not stopped by the upgrade"

  run_uninstaller
  check_removed
  [ -f "$terrain_dir/objects/kept.bin" ] || fail "the uninstaller removed the terrain data without being asked"
  [ -f "$log_dir/tavrin-bridge.1.log" ] || fail "the uninstaller removed the logs without being asked"
}

check_choice_kept_and_data_removed() {
  # Chosen in an earlier install (as the language dialog keeps it): the installer speaks Chinese.
  "$wine" reg add "$uninstall_key" /v "Installer Language" /t REG_SZ /d "$chinese" /f >>"$work/wine.log" 2>&1 ||
    fail "could not set the installer's language"
  run_setup "$setup"
  check_installed "$version" "$bridge"
  check_run_value present

  # Turned off (as installing with the box unticked leaves it); a later install keeps it off.
  "$wine" reg delete "$run_key" /v "$run_value" /f >>"$work/wine.log" 2>&1 || fail "could not delete the Run value"
  run_setup "$setup"
  check_installed "$version" "$bridge"
  check_run_value absent

  run_uninstaller /REMOVEDATA
  check_removed
  [ ! -e "$terrain_dir" ] || fail "/REMOVEDATA left the terrain data: $(find "$terrain_dir")"
  [ ! -e "$log_dir" ] || fail "/REMOVEDATA left the logs: $(find "$log_dir")"
  [ ! -e "$local_data/Tavrin" ] || fail "/REMOVEDATA left the Bridge's data folder: $(find "$local_data/Tavrin")"
}

# ---------------------------------------------------------------------------------------------
# Running the installer and the uninstaller.

run_setup() {
  "$wine" "$1" /S >>"$work/wine.log" 2>&1 || fail "silent install of $(basename "$1") failed (status $?)"
}

# Started by its Windows path, as Windows starts it from the uninstall entry (a Unix path would
# become a Z: path for the program folder). It copies itself to a temporary folder and runs from
# there, so that it can delete itself: the command ends at once, the copy later.
run_uninstaller() {
  [ -f "$install_dir/uninstall.exe" ] || fail "no uninstaller in $install_dir"
  "$wine" "$install_dir_windows\\uninstall.exe" /S "$@" >>"$work/wine.log" 2>&1 || fail "silent uninstall failed"
  wait_until "the uninstaller ends" uninstaller_gone
}

uninstaller_gone() {
  [ -z "$(prefix_pids '~nsu')" ]
}

# ---------------------------------------------------------------------------------------------
# Checks.

check_installed() {
  local expected_version=$1 expected_bridge=$2
  local files
  files=$(cd "$install_dir" && find . -mindepth 1 -printf '%P\n' | sort | tr '\n' ' ')
  [ "$files" = "THIRD-PARTY-NOTICES.txt tavrin-bridge.exe uninstall.exe " ] || fail "installed files: $files"
  # The notices name every component the program links, the MinGW-w64 runtime among them.
  for component in OpenSSL "Boost JSON" libpng zlib "QR Code generator" "libstdc++" "MinGW-w64 runtime" winpthreads; do
    grep -qF "$component" "$install_dir/THIRD-PARTY-NOTICES.txt" || fail "the notices do not name $component"
  done
  cmp -s "$install_dir/tavrin-bridge.exe" "$expected_bridge" || fail "the installed program is not $expected_bridge"

  local shortcuts
  shortcuts=$(cd "$programs_menu" && find . -iname '*tavrin*' -printf '%P\n' | LC_ALL=C sort | tr '\n' ' ')
  [ "$shortcuts" = "Tavrin Bridge third-party notices.lnk Tavrin Bridge.lnk " ] ||
    fail "Start-menu entries: '$shortcuts'"
  grep -aqF "$install_dir_windows\\THIRD-PARTY-NOTICES.txt" "$programs_menu/Tavrin Bridge third-party notices.lnk" ||
    fail "the notices' Start-menu shortcut does not point at the installed notices"
  grep -aqF "$install_dir_windows\\tavrin-bridge.exe" "$programs_menu/Tavrin Bridge.lnk" ||
    fail "the Start-menu shortcut does not point at the installed program"
  # Windows keeps the shortcut's description in UTF-16.
  local description=${shortcut_description[$language]}
  contains_utf16 "$programs_menu/Tavrin Bridge.lnk" "$description" ||
    fail "the Start-menu shortcut is not described in language $language as \"$description\""

  check_uninstall_entry "$expected_version"
}

check_uninstall_entry() {
  local values expected size_kb files_kb
  # A read right after the installer returned once came back without the entry's size: it counts
  # as missing only when it stays so.
  wait_until "the uninstall entry holds EstimatedSize" uninstall_entry_sized
  values=$(registry_values "$uninstall_key")
  size_kb=$(sed -n 's/^EstimatedSize|REG_DWORD|//p' <<<"$values")
  [ -n "$size_kb" ] || fail "no EstimatedSize in the uninstall entry"
  files_kb=$(($(du -cb "$install_dir"/* | tail -n1 | cut -f1) / 1024))
  (((size_kb) >= files_kb - 1 && (size_kb) <= files_kb + 1)) ||
    fail "EstimatedSize $((size_kb)) KiB, the files take $files_kb KiB"
  expected=$(sort <<EOF
DisplayIcon|REG_SZ|$install_dir_windows\\tavrin-bridge.exe,0
DisplayName|REG_SZ|Tavrin Bridge
DisplayVersion|REG_SZ|$1
InstallLocation|REG_SZ|$install_dir_windows
Installer Language|REG_SZ|$language
NoModify|REG_DWORD|0x1
NoRepair|REG_DWORD|0x1
Publisher|REG_SZ|Tavrin
QuietUninstallString|REG_SZ|"$install_dir_windows\\uninstall.exe" /S
UninstallString|REG_SZ|"$install_dir_windows\\uninstall.exe"
EOF
  )
  local actual
  actual=$(grep -v '^EstimatedSize|' <<<"$values" | sort)
  [ "$actual" = "$expected" ] || fail "uninstall entry:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /')"
}

uninstall_entry_sized() {
  registry_values "$uninstall_key" | grep -q '^EstimatedSize|'
}

# present: exactly one value starts the installed program, under our name; absent: none does.
check_run_value() {
  local starting
  starting=$(registry_values "$run_key" | grep -iF 'tavrin-bridge.exe' || true)
  case $1 in
    present) [ "$starting" = "$run_value|REG_SZ|\"$install_dir_windows\\tavrin-bridge.exe\"" ] ||
      fail "Run values starting the Bridge: '$starting'" ;;
    absent) [ -z "$starting" ] || fail "a Run value still starts the Bridge: $starting" ;;
  esac
}

check_removed() {
  [ ! -e "$install_dir" ] || fail "left in the program folder: $(find "$install_dir")"
  [ ! -e "$programs_menu/Tavrin Bridge.lnk" ] || fail "the Start-menu shortcut is still there"
  [ ! -e "$programs_menu/Tavrin Bridge third-party notices.lnk" ] || fail "the notices' shortcut is still there"
  ! "$wine" reg query "$uninstall_key" >/dev/null 2>&1 || fail "the uninstall entry is still there"
  check_run_value absent
  local pids
  pids=$(bridge_pids)
  [ -z "$pids" ] || fail "a Bridge still runs after the uninstall: $pids"
  ! curl -s --max-time 2 -o /dev/null "http://127.0.0.1:8878/healthz" || fail "something still answers on 8878"
}

# The installer starts the Bridge without waiting for it, so it may take a moment to answer.
check_health() {
  printf '%s' "$health_body" >"$work/health.expected"
  wait_until "the installed Bridge answers /healthz byte-exact" health_matches
}

health_matches() {
  curl -s --max-time 2 -o "$work/health.got" "http://127.0.0.1:8878/healthz" &&
    cmp -s "$work/health.got" "$work/health.expected"
}

# ---------------------------------------------------------------------------------------------
# Helpers.

# "name|type|data" per value of a key; nothing when the key does not exist.
registry_values() {
  "$wine" reg query "$1" 2>/dev/null | tr -d '\r' | sed -n 's/^    \([^ ].*\)    \(REG_[A-Z_]*\)    \(.*\)$/\1|\2|\3/p' || true
}

# Whether the file holds the (UTF-8) text in UTF-16LE.
contains_utf16() {  # file text
  perl -CA -MEncode -e '
    local $/;
    open(my $file, "<:raw", $ARGV[0]) or exit 1;
    exit(index(<$file>, encode("UTF-16LE", $ARGV[1])) >= 0 ? 0 : 1);' "$1" "$2"
}

# Linux process ids of this test's Wine prefix whose command line matches the regular expression:
# pgrep narrows the search first, as reading every process's environment is slow on a busy machine.
prefix_pids() {
  local pid
  for pid in $(pgrep -f -- "$1" || true); do
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}

# Processes whose program is the installed Bridge (Wine shows the Windows path as the command).
bridge_pids() {
  local pid program
  for pid in $(prefix_pids 'tavrin-bridge\.exe'); do
    program=$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | head -n1)
    [ "${program,,}" = "${install_dir_windows,,}\\tavrin-bridge.exe" ] && echo "$pid"
  done | sort -n | tr '\n' ' ' | sed 's/ $//'
}

# A Bridge being started passes through a short-lived launcher process: wait for one to remain.
one_bridge_runs() {
  [ "$(bridge_pids | wc -w)" -eq 1 ]
}

wait_until() {
  local what=$1 i
  shift
  for ((i = 0; i < wait_seconds * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  fail "timed out: $what"
}

if [ -n "${TAVRIN_INSTALLER_TEST_DIR:-}" ]; then
  inside "$@"
else
  outside "$@"
fi
