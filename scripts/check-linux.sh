#!/usr/bin/env bash
# Builds the Linux packages (scripts/package-linux.sh) and checks them as users' machines meet them.
# Anywhere: lintian and rpmlint, the .rpm's requirements, the desktop entries, the man page, the
# autostart entry's choice. As root: the .deb installed on this Debian 12 and in a Debian 13 root
# (scripts/debian-root.sh), each run in a network namespace as its user unit runs it (start and
# stop, a second start, a session without a notification area) and purged; in the Debian 13 root
# also the tarball's install.sh and uninstall.sh as an ordinary user, the program without
# libsystemd, and an HTTPS server checked against that release's own trust store.
set -euo pipefail
cd "$(dirname "$0")/.."

package=tavrin-bridge
health='{"status":"ok","input":"official-8111-only"}'
work=$(mktemp -d /tmp/tavrin-check-linux.XXXXXX)
netns=tavrin-linux-$$
root=/         # the system the current check installs into
installed_in=  # the root holding an installed package, for the cleanup
mounts=()      # mounted here, undone last first

cleanup() {
  local pid i
  for pid in $(jobs -p); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns delete "$netns" 2>/dev/null || true
  if [ -n "$installed_in" ]; then in_root "$installed_in" apt-get -y -qq purge "$package" >/dev/null 2>&1 || true; fi
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount -l "${mounts[i]}" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "check-linux: FAIL: $*" >&2; exit 1; }
step() { echo "check-linux: [${SECONDS} s] $*"; }
# Runs a command in root $1 ("/" for this system).
in_root() {
  local target=$1
  shift
  if [ "$target" = / ]; then "$@"; else chroot "$target" "$@"; fi
}
apt_get() { in_root "$root" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 -y -qq "$@"; }

mapfile -t built < <(./scripts/package-linux.sh)
deb=$(printf '%s\n' "${built[@]}" | grep '\.deb$')
rpm=$(printf '%s\n' "${built[@]}" | grep '\.rpm$')
tarball=$(printf '%s\n' "${built[@]}" | grep '\.tar\.gz$')
[ -f "$deb" ] && [ -f "$rpm" ] && [ -f "$tarball" ] || fail "not all three packages were built: ${built[*]}"
step "built $(basename "$deb"), $(basename "$rpm"), $(basename "$tarball")"

# lintian and rpmlint: errors fail, warnings are shown. They run in the background meanwhile.
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 &
lintian_pid=$!
rpmlint --rpmlintrc packaging/linux/rpmlintrc "$rpm" >"$work/rpmlint.log" 2>&1 &
rpmlint_pid=$!

# --- The packages' contents -------------------------------------------------------------------

depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] || fail "the .deb depends on more than libc6: $depends"
step "the .deb depends on $depends only; recommends $(dpkg-deb -f "$deb" Recommends)"

# What rpm asks of the system: glibc (libc, libm, the dynamic loader, their versions), rpm's own
# format features (rpmlib(...)) and the package's own autostart entry (config(...)), nothing else.
rpm -qpR "$rpm" 2>/dev/null | sed 's/ *$//' >"$work/rpm-requires"
glibc_part='(libc\.so\.6|libm\.so\.6|ld-linux-x86-64\.so\.2)(\(GLIBC_[0-9.]+\)|\(\))\(64bit\)'
others=$(grep -vE "^($glibc_part|rtld\(GNU_HASH\)|rpmlib\(.*|config\($package\) = .*)$" "$work/rpm-requires" || true)
[ -z "$others" ] || fail "the .rpm requires more than glibc: $others"
grep -q '^libc\.so\.6(GLIBC_' "$work/rpm-requires" || fail "the .rpm names no glibc version: $(cat "$work/rpm-requires")"
rpm -qp --recommends "$rpm" 2>/dev/null | sort >"$work/rpm-recommends"
printf '%s\n' 'google-noto-sans-cjk-fonts' 'libsystemd.so.0()(64bit)' 'xdg-utils' | cmp -s - "$work/rpm-recommends" ||
  fail "the .rpm recommends $(cat "$work/rpm-recommends")"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' | grep -v '/$' | grep -v '^/usr/share/lintian/' | sort >"$work/deb-files"
rpm -qpl "$rpm" 2>/dev/null | grep -v '^/usr/share/doc/tavrin-bridge$' | sort >"$work/rpm-files"
tar -tzf "$tarball" | sed 's|^[^/]*||' | grep -v '/$' | grep -vE '^/(un)?install\.sh$' | sort >"$work/tar-files"
for other in rpm tar; do
  diff "$work/deb-files" "$work/$other-files" >"$work/diff" || fail "the .$other holds other files than the .deb: $(cat "$work/diff")"
done
step "the .rpm requires only glibc ($(grep -c . "$work/rpm-requires") entries); the .rpm and the tarball hold the .deb's $(wc -l <"$work/deb-files") files"

# --- What a release is checked by -------------------------------------------------------------

# The checksums and their signature, as a player checks a download; a changed list must fail.
out=$(dirname "$deb")
(cd "$out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not verify"
for listed in "$deb" "$rpm" "$tarball" "$deb.spdx.json" "$rpm.spdx.json" "$tarball.spdx.json"; do
  grep -q "  $(basename "$listed")\$" "$out/SHA256SUMS" || fail "SHA256SUMS does not list $(basename "$listed")"
done
minisign -Vq -p "$out/SHA256SUMS.pub" -m "$out/SHA256SUMS" || fail "the signature of SHA256SUMS does not verify"
{ cat "$out/SHA256SUMS"; echo "$(printf '0%.0s' {1..64})  extra"; } >"$work/SHA256SUMS"
cp "$out/SHA256SUMS.minisig" "$work/SHA256SUMS.minisig"
! minisign -Vq -p "$out/SHA256SUMS.pub" -m "$work/SHA256SUMS" 2>/dev/null || fail "a changed SHA256SUMS verifies"
step "SHA256SUMS verifies, and its signature with SHA256SUMS.pub ($(sed -n 's/^trusted comment: //p' "$out/SHA256SUMS.minisig"))"

# The notices in every package, the .rpm's as a licence file; the bills of materials list each
# package's files and every component the program links, and nothing of libqrencode is left.
grep -qx /usr/share/doc/$package/THIRD-PARTY-NOTICES "$work/deb-files" || fail "the .deb holds no THIRD-PARTY-NOTICES"
rpm -qpL "$rpm" 2>/dev/null | grep -x /usr/share/doc/$package/THIRD-PARTY-NOTICES >/dev/null || fail "the .rpm's licence files lack the notices"
nm -C "$out/tavrin-bridge" >"$work/symbols"
! grep -qiE 'QRcode_|qrencode' "$work/symbols" || fail "the program holds libqrencode: $(grep -iE 'QRcode_|qrencode' "$work/symbols" | head -3)"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sed 's|^\./|/|' >"$work/deb-all"
tar -tzf "$tarball" | grep -v '/$' | sed 's|^[^/]*||' >"$work/tar-all"
python3 scripts/lib/check_sbom.py "$deb.spdx.json" "$deb" "$work/deb-all" "$work/symbols" | sed 's/^/check-linux: /'
python3 scripts/lib/check_sbom.py "$rpm.spdx.json" "$rpm" "$work/rpm-files" "$work/symbols" | sed 's/^/check-linux: /'
python3 scripts/lib/check_sbom.py "$tarball.spdx.json" "$tarball" "$work/tar-all" "$work/symbols" | sed 's/^/check-linux: /'
step "the notices are in each package; the bills of materials list their files and every linked component"

tree=$work/tree
dpkg-deb -x "$deb" "$tree"
for entry in usr/share/applications/tavrin-bridge.desktop etc/xdg/autostart/tavrin-bridge.desktop; do
  desktop-file-validate "$tree/$entry" || fail "desktop-file-validate: $entry"
done
step "desktop entries valid"

man_page=$tree/usr/share/man/man1/tavrin-bridge.1.gz
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$man_page" >"$work/man.txt" 2>"$work/man.err" || fail "man -l failed"
[ ! -s "$work/man.err" ] || fail "man page warnings: $(cat "$work/man.err")"
for section in "EXIT STATUS" ENVIRONMENT FILES OPTIONS; do
  grep -q "^$section" "$work/man.txt" || fail "man page has no $section section"
done
step "man page renders"

# The autostart entry's command, run as the session runs it, with stand-ins for systemctl and the
# Bridge: it starts the Bridge unless the user unit is enabled and this session starts it.
check_autostart() {  # entry
  local exec fake=$work/fake-bin row enabled active expected got
  exec=$(sed -n 's/^Exec=//p' "$1")
  mkdir -p "$fake"
  cat >"$fake/systemctl" <<'SH'
#!/bin/sh
case "$*" in
  *is-enabled*tavrin-bridge.service) exit "$UNIT_ENABLED_STATUS" ;;
  *is-active*graphical-session.target) exit "$SESSION_ACTIVE_STATUS" ;;
esac
exit 1
SH
  printf '#!/bin/sh\necho started\n' >"$fake/tavrin-bridge"
  chmod +x "$fake/systemctl" "$fake/tavrin-bridge"
  exec=${exec//exec \/*\/tavrin-bridge/exec $fake\/tavrin-bridge}  # an installed path runs the stand-in too
  #      enabled  session  expected
  local cases=("0        0        none"      # the unit is enabled and the session starts it: the unit wins
               "0        3        started"   # enabled, but no graphical-session.target to start it
               "1        0        started"   # the unit is not enabled
               "1        3        started")
  for row in "${cases[@]}"; do
    read -r enabled active expected <<<"$row"
    got=$(cd "$work" && UNIT_ENABLED_STATUS=$enabled SESSION_ACTIVE_STATUS=$active PATH="$fake:/usr/bin:/bin" \
          sh -c "$exec" || true)
    [ "${got:-none}" = "$expected" ] || fail "autostart $1 with unit status $enabled, session $active: got '${got:-none}', want $expected"
  done
}
check_autostart "$tree/etc/xdg/autostart/tavrin-bridge.desktop"
step "autostart entry leaves the Bridge to an enabled unit only in a session that starts it"

# lintian's and rpmlint's verdicts, which ran in the background meanwhile.
finish_lints() {
  wait "$lintian_pid" || { cat "$work/lintian.log" >&2; fail "lintian reports errors"; }
  grep -v '^running with root privileges' "$work/lintian.log" | sed 's/^/check-linux: lintian: /' || true
  step "lintian: no errors"
  wait "$rpmlint_pid" || true  # its status counts warnings too; the summary line tells
  grep -E '^[^ ]+: [EW]: ' "$work/rpmlint.log" | sed 's/^/check-linux: rpmlint: /' || true
  grep -qE '^ *[0-9]+ packages and [0-9]+ specfiles checked; 0 errors' "$work/rpmlint.log" ||
    { cat "$work/rpmlint.log" >&2; fail "rpmlint reports errors"; }
  step "rpmlint: no errors"
}

if [ "$(id -u)" -ne 0 ]; then
  finish_lints
  step "skipped the installs: installing packages, the Debian 13 root and the network namespace need root"
  exit 0
fi

# --- Installs, as root ------------------------------------------------------------------------

ip netns add "$netns"
ip -n "$netns" link set lo up

# A folder for one check inside root $1, and the same folder as the root's programs see it.
# On this system it lies in `work`; a root of its own is thrown away whole.
make_check_folder() {  # root name; sets dir and dir_inside
  if [ "$1" = / ]; then
    dir=$(mktemp -d "$work/$2.XXXXXX")
    dir_inside=$dir
  else
    dir=$(mktemp -d "$1/tmp/tavrin-check-$2.XXXXXX")
    dir_inside=/${dir#"$1/"}
  fi
}

# Waits at most $2 s for background job $1 to end and sets `status` to its exit status.
await_exit() {
  for _ in $(seq $(($2 * 10))); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$1" 2>/dev/null; then return 1; fi
  status=0
  wait "$1" || status=$?
}

# Runs a command in the network namespace and root `root` as user `run_as` with the session
# environment `session_env`, output to $1. Run in the background only: the job becomes the Bridge
# itself, as a unit's main process does. `hide_libsystemd` set: as on a system without it.
run_in_session() {  # output command...
  local output=$1 chroot_command=()
  shift
  [ "$root" = / ] || chroot_command=(chroot --userspec="$run_as" "$root")
  if [ -n "${hide_libsystemd:-}" ]; then
    local library
    library=$(realpath "${root%/}/usr/lib/x86_64-linux-gnu/libsystemd.so.0")
    exec unshare -m sh -c 'mount --bind /dev/null "$0" && exec "$@"' "$library" \
      ip netns exec "$netns" "${chroot_command[@]}" env -i "${session_env[@]}" "$@" </dev/null >"$output" 2>&1
  fi
  exec ip netns exec "$netns" "${chroot_command[@]}" env -i "${session_env[@]}" "$@" </dev/null >"$output" 2>&1
}

# A session for a user whose home is $1 (inside the root), in `dir`; sets session_env. For root, a
# session bus with nothing on it: the desktop has no notification area. (A bus of root's is closed
# to other users.)
start_session() {  # home-inside user
  mkdir -m 700 "$dir/runtime"
  if [ "$2" = root ]; then
    ip netns exec "$netns" dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/runtime/bus" \
      >/dev/null 2>&1 &
    for _ in $(seq 50); do [ -S "$dir/runtime/bus" ] && break; sleep 0.1; done
  else
    chown "$run_as" "$dir/runtime"
  fi
  session_env=(HOME="$1" USER="$2" LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin
               XDG_RUNTIME_DIR="$dir_inside/runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir_inside/runtime/bus")
}

# Runs the Bridge's command in the session: it serves /healthz byte-exact without an icon (its log
# line matching `icon-line`), a second start ends at once with status 0, SIGTERM ends it with status
# 0, and it made the user's cache.
check_runs() {  # label home(outside) icon-line command...
  local label=$1 home=$2 icon_line=$3 bridge second
  shift 3
  run_in_session "$dir/journal" "$@" &
  bridge=$!
  for _ in $(seq 100); do grep -q "Tavrin Bridge ready" "$dir/journal" && break; sleep 0.1; done
  grep -q "Tavrin Bridge ready address=127.0.0.1:8878" "$dir/journal" || fail "$label: not ready on 127.0.0.1:8878: $(cat "$dir/journal")"
  for _ in $(seq 100); do grep -q "notification area icon" "$dir/journal" && break; sleep 0.1; done
  grep -q "$icon_line" "$dir/journal" || fail "$label: expected no icon ($icon_line): $(cat "$dir/journal")"
  ip netns exec "$netns" curl -s --max-time 5 -o "$dir/healthz" http://127.0.0.1:8878/healthz || fail "$label: no reply from /healthz"
  printf '%s' "$health" | cmp -s - "$dir/healthz" || fail "$label: /healthz replied: $(cat "$dir/healthz")"
  step "$label: serves /healthz byte-exact without a notification area ($icon_line)"
  [ -z "${while_running:-}" ] || "$while_running"

  # A second start, as the autostart entry's would be, ends at once with status 0: a clean end
  # that Restart=on-failure leaves stopped.
  run_in_session "$dir/second" "$@" &
  second=$!
  await_exit "$second" 10 || fail "$label: second start still running after 10 s: $(cat "$dir/second")"
  [ "$status" -eq 0 ] || fail "$label: second start ended with status $status: $(cat "$dir/second")"
  grep -q "Tavrin Bridge is already running" "$dir/second" || fail "$label: second start: $(cat "$dir/second")"

  kill -TERM "$bridge"
  await_exit "$bridge" 10 || fail "$label: still running 10 s after SIGTERM"
  [ "$status" -eq 0 ] || fail "$label: stopped with status $status: $(cat "$dir/journal")"
  [ -d "$home/.cache/Tavrin/TavrinTerrain" ] || fail "$label: the run left no terrain store in the user's cache"
  step "$label: a second start and SIGTERM end with status 0"
}

# The .deb installed into `root` with apt, run as its user unit runs it, and purged.
check_deb() {  # label
  local label=$1 unit exec_start command
  make_check_folder "$root" deb
  cp "$deb" "$dir/"
  # Which of the package's paths were there before, so that the purge can be checked to leave
  # exactly those.
  dpkg-deb -c "$deb" | awk '{print $NF}' | sed "s|^\./|${root%/}/|; s|/\$||" | grep -v '^$' >"$dir/paths"
  while read -r path; do [ -e "$path" ] && echo "$path"; done <"$dir/paths" >"$dir/before" || true
  installed_in=$root
  apt_get install --no-install-recommends "$dir_inside/$(basename "$deb")" >/dev/null
  in_root "$root" dpkg -L "$package" | sed "s|^|${root%/}|" >"$dir/owned"
  [ -x "${root%/}/usr/bin/tavrin-bridge" ] || fail "$label: /usr/bin/tavrin-bridge is not installed"
  step "$label: installed ($(wc -l <"$dir/owned") paths)"

  unit=${root%/}/usr/lib/systemd/user/tavrin-bridge.service
  if [ "$root" = / ]; then
    mkdir -m 700 "$dir/verify-runtime"
    XDG_RUNTIME_DIR=$dir/verify-runtime systemd-analyze verify --user "$unit" >"$dir/verify.log" 2>&1 ||
      fail "systemd-analyze verify: $(cat "$dir/verify.log")"
    [ ! -s "$dir/verify.log" ] || fail "systemd-analyze verify complains: $(cat "$dir/verify.log")"
    step "$label: systemd-analyze verify passes for the installed unit"
  fi

  # The unit under a real systemd user manager cannot run here: a user manager refuses to start
  # unless the machine was booted with systemd, and systemd-run --user needs that manager. So the
  # unit's ExecStart runs as systemd runs it: an emptied environment holding what a user manager
  # passes, standard input from /dev/null, output captured as the journal would, stopped with
  # SIGTERM as systemctl stop does.
  exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
  [ "$(sed -n 's/^Restart=//p' "$unit")" = on-failure ] || fail "the unit must restart on failure only"
  read -r -a command <<<"$exec_start"
  mkdir -p "$dir/home"
  run_as=root:root
  start_session "$dir_inside/home" root
  check_runs "$label" "$dir/home" "notification area icon waits for the notification area" "${command[@]}"

  apt_get purge "$package" >/dev/null
  installed_in=
  if in_root "$root" dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qv not-installed; then
    fail "$label: dpkg still holds $package"
  fi
  while read -r path; do
    if [ -e "$path" ] && ! grep -qxF "$path" "$dir/before"; then fail "$label: left behind after purge: $path"; fi
  done <"$dir/owned"
  [ -d "$dir/home/.cache/Tavrin/TavrinTerrain" ] || fail "$label: the purge removed the user's cache"
  step "$label: purged: nothing left but the user's cache"
}

if in_root / dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok'; then
  fail "$package is installed already; remove it first (apt-get purge $package)"
fi
root=/
check_deb "Debian 12"

# --- Debian 13 -------------------------------------------------------------------------------

# A throwaway root: the cached one under an overlay whose changes live in memory.
base=$(./scripts/debian-root.sh | tail -n 1)
layers=$work/layers
mkdir -p "$layers"
mounts+=("$layers")
mount -t tmpfs tmpfs "$layers"
mkdir -p "$layers"/{upper,scratch,root}
root=$layers/root
mounts+=("$root")
mount -t overlay overlay -o "lowerdir=$base,upperdir=$layers/upper,workdir=$layers/scratch" "$root"
mounts+=("$root/proc" "$root/dev")
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
step "Debian 13 root: $(cat "$root/etc/debian_version") from $base"

# An HTTPS server for the terrain host, its certificate from an authority that only the root's
# ca-certificates store holds: the installed Bridge's first terrain check must reach it.
tls=$work/tls
mkdir -p "$tls/site/downloads/terrain"
echo '{}' >"$tls/site/downloads/terrain/terrain_manifest.json"
terrain_host=$(sed -n 's/^TAVRIN_TERRAIN_ORIGIN:STRING=https:\/\///p' build-linux/CMakeCache.txt)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Tavrin check CA" \
  -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$terrain_host" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\n' "$terrain_host" >"$tls/san"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
  -extfile "$tls/san" -out "$tls/server.crt" 2>/dev/null
cp "$tls/ca.crt" "$root/usr/local/share/ca-certificates/tavrin-check.crt"
chroot "$root" update-ca-certificates >/dev/null 2>&1 || fail "update-ca-certificates failed in the Debian 13 root"
echo "127.0.0.1 $terrain_host" >>"$root/etc/hosts"
cat >"$tls/serve.py" <<'PY'
import http.server, ssl, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        print(self.path, flush=True)
server = http.server.HTTPServer(("127.0.0.1", 443), lambda *a: Handler(*a, directory=sys.argv[1]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
ip netns exec "$netns" python3 "$tls/serve.py" "$tls/site" "$tls/server.crt" "$tls/server.key" >"$tls/requests" 2>"$tls/errors" &
# The store's status names the manifest's error once the pass ended: past the TLS handshake, the
# manifest is not one.
check_terrain_reached() {
  local status=
  for _ in $(seq 100); do
    status=$(ip netns exec "$netns" curl -s --max-time 5 http://127.0.0.1:8878/api/v1/cache/status || true)
    [[ "$status" == *'"error":"terrain manifest'* ]] && break
    sleep 0.1
  done
  grep -qx /downloads/terrain/terrain_manifest.json "$tls/requests" && [[ "$status" == *'"error":"terrain manifest'* ]] ||
    fail "Debian 13: the Bridge did not read https://$terrain_host through the root's trust store: $status $(cat "$tls/errors")"
  step "Debian 13: the Bridge verified https://$terrain_host against the release's ca-certificates store"
}
while_running=check_terrain_reached check_deb "Debian 13"

# The tarball, installed by an ordinary user into ~/.local, run from there without libsystemd,
# and uninstalled.
chroot "$root" groupadd --gid 4242 player
chroot "$root" useradd --create-home --uid 4242 --gid 4242 --shell /bin/sh player
home=$root/home/player
run_as=4242:4242  # numbers: this system does not know the name
(cd "$home" && find . | sort) >"$work/home-before"
make_check_folder "$root" tarball
tar -xzf "$tarball" -C "$dir"
chown -R "$run_as" "$dir"
unpacked=$dir_inside/$(basename "$tarball" .tar.gz)
chroot --userspec="$run_as" "$root" env -i HOME=/home/player PATH=/usr/bin:/bin "$unpacked/install.sh" >"$dir/install.log" 2>&1 ||
  fail "install.sh: $(cat "$dir/install.log")"
[ -x "$home/.local/bin/tavrin-bridge" ] || fail "install.sh installed no ~/.local/bin/tavrin-bridge"
for entry in .local/share/applications/tavrin-bridge.desktop .config/autostart/tavrin-bridge.desktop; do
  desktop-file-validate "$home/$entry" || fail "desktop-file-validate: ~/$entry"
  grep -qx 'TryExec=/home/player/.local/bin/tavrin-bridge' "$home/$entry" || fail "\$HOME/$entry does not name the installed program"
done
check_autostart "$home/.config/autostart/tavrin-bridge.desktop"
grep -qx 'ExecStart=/home/player/.local/bin/tavrin-bridge' "$home/.local/share/systemd/user/tavrin-bridge.service" ||
  fail "the user unit does not start the installed program"
grep -q "^OpenSSL 3" "$home/.local/share/tavrin-bridge/THIRD-PARTY-NOTICES" && [ -s "$home/.local/share/tavrin-bridge/copyright" ] ||
  fail "install.sh installed no notices beside the program's record"
step "tarball: install.sh installed into ~/.local as an ordinary user; the entries are valid and name the program"

start_session /home/player player
hide_libsystemd=1 check_runs "tarball" "$home" "notification area icon unavailable.*libsystemd.so.0" \
  /home/player/.local/bin/tavrin-bridge

chroot --userspec="$run_as" "$root" env -i HOME=/home/player PATH=/usr/bin:/bin \
  /home/player/.local/share/tavrin-bridge/uninstall.sh >"$dir/uninstall.log" 2>&1 || fail "uninstall.sh: $(cat "$dir/uninstall.log")"
(cd "$home" && find . | sort) | grep -v '^\./\.cache\(/Tavrin\(/.*\)\?\)\?$' | diff "$work/home-before" - >"$work/diff" ||
  fail "uninstall.sh left more than the cache: $(cat "$work/diff")"
[ -d "$home/.cache/Tavrin/TavrinTerrain" ] || fail "uninstall.sh removed the user's cache"
step "tarball: uninstall.sh left nothing but the user's cache"

finish_lints
