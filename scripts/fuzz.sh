#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs each for a short fixed time on a copy of its committed seed corpus, so the repository stays
# clean. Any crash, leak, sanitizer report or broken invariant fails the script; the input that caused
# it is kept in the printed artifacts folder (and copied to build-fuzz/artifacts/).
# FUZZ_SECONDS (default 20) sets the time per target.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)
sanitize="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"

CC=clang-19 CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g" \
  "-DCMAKE_CXX_FLAGS=$sanitize" "-DCMAKE_C_FLAGS=$sanitize" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" \
  -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_FUZZ=ON >/dev/null
cmake --build build-fuzz --target tavrin_fuzzers -j "$jobs"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TMPDIR=$work  # targets that need files make them here
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

dictionary() {
  case $1 in
    router | server_requests) echo fuzz/dictionaries/http.dict ;;
    listen_config | pairing_text) echo fuzz/dictionaries/text.dict ;;
    *) echo fuzz/dictionaries/json.dict ;;
  esac
}

run_target() {
  local name=$1
  mkdir -p "$work/$name/corpus" "$work/$name/artifacts"
  cp fuzz/"$name"/corpus/* "$work/$name/corpus/"
  if build-fuzz/fuzz/fuzz_"$name" "$work/$name/corpus" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
      -dict="$(dictionary "$name")" -artifact_prefix="$work/$name/artifacts/" -print_final_stats=1 \
      >"$work/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" | awk '{print $2}') runs, no finding"
  else
    echo "fuzz $name: FINDING" >&2
    tail -n 60 "$work/$name.log" >&2
    mkdir -p build-fuzz/artifacts && cp -r "$work/$name/artifacts" "build-fuzz/artifacts/$name"
    echo "inputs kept in build-fuzz/artifacts/$name" >&2
    return 1
  fi
}

targets=()
for dir in fuzz/*/corpus; do targets+=("$(basename "$(dirname "$dir")")"); done

# As many targets at once as there are cores.
failed=0
pids=()
for name in "${targets[@]}"; do
  run_target "$name" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
