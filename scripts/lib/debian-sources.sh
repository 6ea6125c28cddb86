# shellcheck shell=bash
# Fetching and unpacking Debian 12's source packages, for scripts that build a library from
# Debian's own source, at the versions packaging/third-party.tsv pins. Source it after setting:
#   root     the clone
#   sources  the folder the fetched files are cached in
#   sudo     "" as root, else "sudo"
# and defining say and fail.

# deb-src twins of the enabled bookworm entries, in the two formats apt reads.
deb_src_stanzas() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] && [ "$(basename "$file")" != tavrin-deb-src.sources ] || continue
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
      /(^|\n)Types:[^\n]*deb-src/ || /(^|\n)Enabled: *no/ { next }
      /(^|\n)Types:([^\n]* )?deb( |\n|$)/ && /(^|\n)Suites:[^\n]*bookworm/ {
        gsub(/(^|\n)#[^\n]*/, ""); sub(/^\n+/, ""); sub(/Types:[^\n]*/, "Types: deb-src"); print
      }' "$file"
  done
}
deb_src_lines() {
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" && / bookworm/ { $1 = "deb-src"; print }' || true
}

# Writes the deb-src entries when they differ from what is there, then refreshes apt's lists.
ensure_deb_src() {  # a source package that must then be known
  local changed=false name content
  for name in sources list; do
    if [ "$name" = sources ]; then content=$(deb_src_stanzas); else content=$(deb_src_lines); fi
    local file=/etc/apt/sources.list.d/tavrin-deb-src.$name
    if [ -z "$content" ]; then
      [ ! -e "$file" ] || { $sudo rm -f "$file"; changed=true; }
    elif [ "$content" != "$(cat "$file" 2>/dev/null)" ]; then
      printf '%s\n' "$content" | $sudo tee "$file" >/dev/null
      changed=true
    fi
  done
  if $changed || [ -z "$(apt-cache showsrc --only-source "$1" 2>/dev/null)" ]; then
    say "refreshing apt's lists for the deb-src entries"
    $sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
  fi
  [ -n "$(apt-cache showsrc --only-source "$1" 2>/dev/null)" ] || fail "no bookworm deb-src entry works"
}

# Fetches one file of a source package into the source cache, checked against the hash in apt's
# signed index. Fails when the mirror does not have it.
fetch_file() {  # uri file hash
  local target=$sources/$2
  if [ -f "$target" ] && [ "SHA256:$(sha256sum "$target" | cut -d' ' -f1)" = "$3" ]; then
    return 0
  fi
  local partial=$target.partial
  rm -f "$partial"
  if /usr/lib/apt/apt-helper -qq download-file "$1" "$partial" "$3" >/dev/null 2>&1; then
    mv -f "$partial" "$target"
  else
    rm -f "$partial"
    return 1
  fi
}

# Fetches a version of a source package pinned by one of its files (packaging/third-party.tsv):
# its .dsc, and then every file of it; or its upstream tarball alone. Each file is checked against
# apt's signed index, and the pinned one also against the pinned SHA-256. Fails when the mirror
# lacks a file or the pinned file differs.
fetch_source() {  # package version pinned-file sha256
  local uri file size hash whole=false
  [[ "$3" == *.dsc ]] && whole=true
  local found=false
  while read -r uri file size hash; do
    $whole || [ "$file" = "$3" ] || continue
    if [ "$file" = "$3" ]; then
      [ "$hash" = "SHA256:$4" ] || fail "$file: the mirror's SHA-256 ${hash#SHA256:} is not the pinned $4"
      found=true
    fi
    fetch_file "${uri//\'/}" "$file" "$hash" || fail "the mirror does not serve $file"
  done < <(apt-get source --print-uris --only-source "$1=$2" 2>/dev/null | grep "^'" | sort -k3,3n)
  $found || fail "the source package $1 $2 has no file $3"
}

# Each package's version pinned in packaging/third-party.tsv. Sets chosen[package]="version file".
declare -A chosen
choose_sources() {  # package...
  local package pinned version file hash
  for package in "$@"; do
    pinned=$(python3 "$root/scripts/third_party.py" pinned "$package") || fail "no pinned version of $package"
    read -r version file hash <<<"$pinned"
    fetch_source "$package" "$version" "$file" "$hash"
    chosen[$package]="$version $file"
  done
}

# Unpacks a fetched source package into $2: from its .dsc with Debian's patches applied, or its
# pinned upstream tarball.
unpack_source() {  # package target
  local version=${chosen[$1]% *} file=${chosen[$1]#* }
  if [[ "$file" == *.dsc ]]; then
    dpkg-source -q -x "$sources/$file" "$2" >/dev/null 2>&1 || fail "dpkg-source could not unpack $1 $version"
  else
    mkdir -p "$2"
    tar -xf "$sources/$file" -C "$2" --strip-components=1 || fail "could not unpack $file"
  fi
}
