#!/usr/bin/env bash
# Builds the Windows program's libraries with Debian's MinGW-w64 compilers, static, into a prefix
# (include/, lib/, lib/pkgconfig, lib/cmake) that cmake/mingw-w64-x86_64.cmake reads:
#   OpenSSL 3, qrcodegen, libpng    from Debian's source packages at the versions and hashes that
#                                   packaging/third-party.tsv pins (a deb-src entry is added);
#   zlib                            MinGW's own, from libz-mingw-w64-dev;
#   GoogleTest and GoogleMock       from /usr/src/googletest;
#   Boost.JSON and Boost.URL        compiled from their header-only sources;
#   Boost's headers                 include/boost, a link to Debian's headers (Asio, Beast).
# The prefix is cached outside the clone under a key made of the source versions, the compiler,
# this script and the toolchain file, so a later run reuses it. It is built in a temporary folder
# beside the cache and renamed into place only when complete.
#
# Usage: scripts/build-windows-deps.sh [--print-prefix]
#   Prints the prefix as the last line of standard output, building it first if needed.
#   --print-prefix prints it only if it is already built, and fails otherwise.
# Environment: TAVRIN_WINDOWS_DEPS_CACHE, the cache folder (default /var/cache/tavrin/windows-deps
# as root, else ~/.cache/tavrin/windows-deps).
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."
root=$PWD

print_only=false
case "${1:-}" in
  "") ;;
  --print-prefix) print_only=true ;;
  *) echo "usage: $0 [--print-prefix]" >&2; exit 2 ;;
esac

triple=x86_64-w64-mingw32
cc=$triple-gcc-posix
cxx=$triple-g++-posix
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=$(nproc)
# ccache, where present, makes a rebuild after a change of this script cheap.
launcher=$(command -v ccache || true)
source_packages=(openssl qr-code-generator libpng1.6)
if [ "$(id -u)" -eq 0 ]; then
  cache=${TAVRIN_WINDOWS_DEPS_CACHE:-/var/cache/tavrin/windows-deps}
  sudo=""
else
  cache=${TAVRIN_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/windows-deps}
  sudo=sudo
fi
sources=$cache/sources

say() { echo "build-windows-deps: $*" >&2; }
fail() { say "$*"; exit 1; }

check_tools() {
  local tool missing=()
  for tool in "$cc" "$cxx" $triple-ar $triple-ranlib $triple-windres cmake ninja pkg-config perl make \
      dpkg-source apt-get /usr/lib/apt/apt-helper; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  [ -f /usr/$triple/lib/libz.a ] || missing+=("libz-mingw-w64-dev")
  [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("googletest")
  [ -f /usr/include/boost/json/src.hpp ] || missing+=("libboost1.81-dev")
  ((${#missing[@]} == 0)) || fail "missing ${missing[*]}: run scripts/install-deps.sh"
}

# shellcheck source=lib/debian-sources.sh
. "$root/scripts/lib/debian-sources.sh"

package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo none; }

# Everything the prefix depends on; its hash is the cache key.
describe_inputs() {
  local package
  for package in "${source_packages[@]}"; do echo "source $package ${chosen[$package]}"; done
  for package in gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
      binutils-mingw-w64-x86-64 libz-mingw-w64-dev googletest libboost1.81-dev; do
    echo "package $package $(package_version "$package")"
  done
  echo "compiler $("$cxx" -dumpfullversion) $("$cxx" -dumpmachine)"
  echo "script $(cat "$self" "$root/scripts/lib/debian-sources.sh" | sha256sum | cut -d' ' -f1)"
  echo "toolchain $(sha256sum <"$toolchain" | cut -d' ' -f1)"
}

log_step() {  # name command...
  local name=$1
  shift
  say "building $name"
  # In the background, as errexit is off in a condition.
  "$@" >"$work/$name.log" 2>&1 &
  if ! wait $!; then
    tail -n 40 "$work/$name.log" >&2
    fail "$name failed (log above)"
  fi
}

# OpenSSL without what the Bridge does not use; kept: TLS 1.2/1.3, SHA-2, Ed25519, ECDSA P-256,
# X.509, PEM and PKCS #8, the random generator.
build_openssl() {
  unpack_source openssl "$work/openssl"
  cd "$work/openssl"
  ./Configure mingw64 --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-engine no-legacy no-dso no-comp \
    no-ssl3 no-dtls no-srp no-srtp no-ct no-ts no-ocsp no-cms \
    no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-md4 no-whirlpool no-seed no-camellia no-aria no-bf \
    no-cast no-sm2 no-sm3 no-sm4 no-gost no-siphash no-siv no-scrypt \
    CC="${launcher:+$launcher }$cc" AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres CFLAGS="-O2 $prefix_map"
  # The folders compiled into the library: where it looks for its configuration and default
  # certificates is the administrators' folder Windows builds use (a path of this machine would
  # name a folder on the system drive that any local user may create); modules and engines are
  # not loaded at all (no-dso).
  local folders=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
    MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  make -j"$jobs" "${folders[@]}" build_libs
  make "${folders[@]}" install_dev
}

# A CMake project built with the toolchain file, static, into the prefix.
build_with_cmake() {  # source build options...
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DTAVRIN_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DBUILD_SHARED_LIBS=OFF -DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
    -DCMAKE_C_FLAGS="$prefix_map" -DCMAKE_CXX_FLAGS="$prefix_map" "$@"
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}

build_libpng() {
  unpack_source libpng1.6 "$work/libpng"
  build_with_cmake "$work/libpng" "$work/libpng/build" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF
}

# qrcodegen's C++ library: one source file, installed as Debian installs it (include/qrcodegen,
# qrcodegencpp.pc).
build_qrcodegen() {
  local compile=("$cxx") source=$work/qrcodegen
  [ -z "$launcher" ] || compile=("$launcher" "$cxx")
  unpack_source qr-code-generator "$source"
  "${compile[@]}" -std=c++17 -O2 $prefix_map -c "$source/cpp/qrcodegen.cpp" -o "$source/qrcodegen.o"
  mkdir -p "$prefix/include/qrcodegen" "$prefix/lib/pkgconfig"
  $triple-ar rcsD "$prefix/lib/libqrcodegencpp.a" "$source/qrcodegen.o"
  cp "$source/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  cat >"$prefix/lib/pkgconfig/qrcodegencpp.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include/qrcodegen

Name: qrcodegencpp
Description: QR Code generator library - C++
Version: ${chosen[qr-code-generator]%%-*}
Libs: -L\${libdir} -lqrcodegencpp
Cflags: -I\${includedir}
EOF
}

build_googletest() {
  build_with_cmake /usr/src/googletest "$work/googletest"
}

# Boost.JSON and Boost.URL from their header-only sources, one archive each.
build_boost_libraries() {
  local library pids=() pid compile=("$cxx")
  [ -z "$launcher" ] || compile=("$launcher" "$cxx")
  mkdir -p "$work/boost"
  for library in json url; do
    printf '#include <boost/%s/src.hpp>\n' "$library" >"$work/boost/$library.cpp"
    "${compile[@]}" -std=c++23 -O2 $prefix_map -I"$prefix/include" -c "$work/boost/$library.cpp" -o "$work/boost/$library.o" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  for library in json url; do
    $triple-ar rcsD "$prefix/lib/libboost_$library.a" "$work/boost/$library.o"
  done
  write_boost_config
}

# A CMake package for the project's find_package(Boost 1.81 COMPONENTS json url).
write_boost_config() {
  local version dir
  version=$(sed -n 's/^#define BOOST_LIB_VERSION "\([0-9]*\)_\([0-9]*\)".*/\1.\2.0/p' /usr/include/boost/version.hpp)
  dir=$prefix/lib/cmake/Boost-$version
  mkdir -p "$dir"
  cat >"$dir/BoostConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION $version)
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
  cat >"$dir/BoostConfig.cmake" <<'EOF'
# Debian's Boost headers with Boost.JSON and Boost.URL compiled for Windows.
get_filename_component(_tavrin_boost_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(Boost_INCLUDE_DIRS "${_tavrin_boost_prefix}/include")
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${Boost_INCLUDE_DIRS}")
  add_library(Boost::boost ALIAS Boost::headers)
  foreach(_tavrin_boost_library json url)
    add_library(Boost::${_tavrin_boost_library} STATIC IMPORTED)
    set_target_properties(Boost::${_tavrin_boost_library} PROPERTIES
      IMPORTED_LOCATION "${_tavrin_boost_prefix}/lib/libboost_${_tavrin_boost_library}.a"
      INTERFACE_LINK_LIBRARIES Boost::headers)
  endforeach()
endif()
set(Boost_LIBRARIES)
foreach(_tavrin_boost_component IN LISTS Boost_FIND_COMPONENTS)
  if(_tavrin_boost_component MATCHES "^(headers|json|url)$")
    set(Boost_${_tavrin_boost_component}_FOUND TRUE)
    if(NOT _tavrin_boost_component STREQUAL "headers")
      list(APPEND Boost_LIBRARIES Boost::${_tavrin_boost_component})
    endif()
  else()
    set(Boost_${_tavrin_boost_component}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${_tavrin_boost_component})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "no Boost.${_tavrin_boost_component} for Windows")
    endif()
  endif()
endforeach()
EOF
}

# .pc files name the prefix relative to themselves, so the finished prefix can move into place.
# The build machine's programs (libpng-config) and manual pages are left out.
make_relocatable() {
  local pc
  rm -rf "$prefix/bin" "$prefix/share"
  for pc in "$prefix"/lib/pkgconfig/*.pc; do
    sed -i "s|^prefix=.*|prefix=\${pcfiledir}/../..|; s|$prefix|\${prefix}|g" "$pc"
  done
  rm -f "$prefix"/lib/*.la
  if grep -rlI --exclude-dir=boost "$prefix" "$prefix" >&2; then
    fail "the files above name the temporary prefix"
  fi
}

# Everything but OpenSSL, which takes most of the time and builds beside them.
build_small_libraries() {
  log_step libpng build_libpng
  log_step qrcodegen build_qrcodegen
  log_step boost build_boost_libraries
  log_step googletest build_googletest
}

build_prefix() {
  mkdir -p "$prefix/include" "$prefix/lib"
  ln -s /usr/include/boost "$prefix/include/boost"
  describe_inputs >"$prefix/INPUTS"
  local start=$SECONDS openssl_job small_job
  # Both in the background, so that an interrupt is seen at once.
  log_step openssl build_openssl &
  openssl_job=$!
  build_small_libraries &
  small_job=$!
  wait "$small_job" || exit 1
  wait "$openssl_job" || exit 1
  make_relocatable
  say "built in $((SECONDS - start)) s"
}

# Ends the builds still running below this script (on a failure or an interrupt).
stop_children() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    stop_children "$child"
    kill "$child" 2>/dev/null || true
  done
}

check_tools
$sudo mkdir -p "$cache"
[ -w "$cache" ] || $sudo chown "$(id -u):$(id -g)" "$cache"
mkdir -p "$sources"
# Leftovers of runs that were killed outright.
find "$cache" -maxdepth 1 -name '.build-*' -mmin +720 -exec rm -rf {} +
ensure_deb_src openssl
choose_sources "${source_packages[@]}"
key=$(describe_inputs | sha256sum | cut -c1-16)
final=$cache/$key

if [ ! -d "$final" ]; then
  $print_only && fail "not built yet: $final"
  # One build of a key at a time, in a folder named by the key: the folder names that the
  # libraries' build information records are the same on every machine (and mapped to /build).
  exec {lock}>"$cache/.lock-$key"
  flock "$lock"
  if [ ! -d "$final" ]; then
    work=$cache/.build-$key
    rm -rf "$work"
    mkdir "$work"
    trap 'stop_children $$; rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
    prefix=$work/prefix
    prefix_map="-ffile-prefix-map=$work=/build"
    build_prefix
    # A finished prefix appears whole or not at all.
    mv -T "$prefix" "$final" || fail "could not move the prefix into $final"
  fi
fi
echo "$final"
