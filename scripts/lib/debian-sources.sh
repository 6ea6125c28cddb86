# shellcheck shell=bash
# Fetching and unpacking Debian 12's source packages, for scripts that build a library from
# Debian's own source. Source it after setting:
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

# The package's source versions, newest first.
source_versions() {
  local versions=() v i
  mapfile -t versions < <(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -u)
  for ((i = 1; i < ${#versions[@]}; i++)); do  # insertion sort by Debian's version order
    v=${versions[i]}
    local j=$((i - 1))
    while ((j >= 0)) && dpkg --compare-versions "${versions[j]}" lt "$v"; do
      versions[j + 1]=${versions[j]}
      j=$((j - 1))
    done
    versions[j + 1]=$v
  done
  printf '%s\n' "${versions[@]}"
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

# Fetches a version of a source package: "whole" fetches every file, "upstream" only the upstream
# tarballs (for a mirror without the Debian part). Fails when the mirror lacks one of them.
fetch_source() {  # package version whole|upstream
  local uri file size hash files=0
  while read -r uri file size hash; do
    [ "$3" = whole ] || [[ "$file" == *.orig.tar.* ]] || continue
    fetch_file "${uri//\'/}" "$file" "$hash" || return 1
    files=$((files + 1))
  done < <(apt-get source --print-uris --only-source "$1=$2" 2>/dev/null | grep "^'" | sort -k3,3n)
  ((files > 0))
}

# Chooses each package's newest version that this mirror serves whole; failing that, the newest
# whose upstream tarball it serves. Sets chosen[package]="version whole|upstream".
declare -A chosen
choose_sources() {  # package...
  local package version part versions
  for package in "$@"; do
    mapfile -t versions < <(source_versions "$package")
    ((${#versions[@]})) || fail "no source package $package"
    for part in whole upstream; do
      for version in "${versions[@]}"; do
        fetch_source "$package" "$version" "$part" || continue
        chosen[$package]="$version $part"
        break 2
      done
    done
    [ -n "${chosen[$package]:-}" ] || fail "no version of the source package $package could be fetched"
    [ "$part" = whole ] ||
      say "warning: the mirror lacks the Debian part of $package ${version}; building its upstream source"
  done
}

# Unpacks a fetched source package into $2.
unpack_source() {  # package target
  local version=${chosen[$1]% *} state=${chosen[$1]#* }
  local upstream=${version#*:}
  upstream=${upstream%-*}
  if [ "$state" = whole ]; then
    dpkg-source -q -x "$sources/${1}_${version#*:}.dsc" "$2" >/dev/null 2>&1 ||
      fail "dpkg-source could not unpack $1 $version"
  else
    mkdir -p "$2"
    tar -xf "$(ls "$sources/${1}_${upstream}".orig.tar.* | grep -v '\.asc$' | head -1)" -C "$2" --strip-components=1
  fi
}
