#!/usr/bin/env bash
# Tarnwell build driver.
#   ./run.sh demo  [variant]   install what is missing, build, run the demo
#   ./run.sh example NAME [args]   install what is missing, build, run examples/NAME.cpp with the
#                              arguments (./run.sh example lists the names)
#   ./run.sh test  [variant]   install what is missing, build, run every test
#   ./run.sh bench [variant]   install what is missing, build (release), run the benchmarks
#   ./run.sh build [variant]   install what is missing and build only
#   ./run.sh format [--fix]    check (or apply) the formatting of every C and C++ source
#   ./run.sh fuzz [seconds]    build the fuzz targets with clang (build/fuzz) and run each for a
#                              bounded time (default 20 s each); a crash fails the run
# variant: release (default for demo/bench), default (tests), debug, asan (ASan+UBSan), tsan,
#          clang (the default build made with clang instead of g++)
# Extra arguments after the variant go to ctest (test) or to the benchmark driver (bench).
# TW_JOBS sets the number of build and test jobs (default: the number of processors).
# TW_WERROR=1 makes compiler warnings in the project's own code errors (CI sets it).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

cmd=${1:-test}
shift || true
variant=""
case "${1:-}" in
  release|default|debug|asan|tsan|clang) variant=$1; shift ;;
esac
if [ -z "$variant" ]; then
  case "$cmd" in
    demo|bench|example) variant=release ;;
    *) variant=default ;;
  esac
fi

# Debian packages the build, the tests and the benchmarks use.
PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev googletest libssl-dev openssl zlib1g-dev
  libbrotli-dev brotli node-llhttp libhttp-parser-dev libpsl-dev python3 python3-h11 python3-websockets socat
  netcat-openbsd curl libboost-dev procps iproute2 nftables)
# What ./run.sh fuzz adds: clang with its sanitizer and libFuzzer run-times.
FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# The clang variant needs the compiler itself (Debian 12's clang is clang 14).
if [ "$variant" = clang ]; then PACKAGES+=(clang); fi
# What ./run.sh bench adds: the peers of the comparison tables (wrk and nginx for HTTP; nftables,
# for the lossy network namespace of the ARQ cell, is in PACKAGES since the ARQ loss test needs it).
BENCH_PACKAGES=(wrk nginx-light)

need_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "run.sh: installing ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    export DEBIAN_FRONTEND=noninteractive
    if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}" >/tmp/tarnwell-apt.log 2>&1; then
      $sudo apt-get update >>/tmp/tarnwell-apt.log 2>&1
      $sudo apt-get install -y --no-install-recommends "${missing[@]}" >>/tmp/tarnwell-apt.log 2>&1 || {
        cat /tmp/tarnwell-apt.log; echo "run.sh: package installation failed" >&2; exit 1; }
    fi
  fi
}

configure_build() {
  local dir=build/$variant
  local args=(-G Ninja -S "$ROOT" -B "$dir")
  case "$variant" in
    release) args+=(-DCMAKE_BUILD_TYPE=Release) ;;
    default) args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    debug)   args+=(-DCMAKE_BUILD_TYPE=Debug) ;;
    asan)    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=address) ;;
    tsan)    args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_SANITIZE=thread) ;;
    clang)   args+=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  esac
  case "${TW_WERROR:-0}" in
    1|ON|on|yes|true) args+=(-DTW_WERROR=ON) ;;
    *) args+=(-DTW_WERROR=OFF) ;;
  esac
  # Configure again only when the arguments differ from the ones the build directory was made with.
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.tw-configure" 2>/dev/null)" != "${args[*]}" ]; then
    cmake "${args[@]}" >/dev/null
    echo "${args[*]}" >"$dir/.tw-configure"
  fi
  local jobs
  jobs=${TW_JOBS:-$(nproc)}
  cmake --build "$dir" -j "$jobs"
  BUILD_DIR=$dir
}

sanitizer_env() {
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp}
}

format_sources() {
  command -v clang-format >/dev/null 2>&1 || { PACKAGES=(clang-format); need_packages; }
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files '*.cpp' '*.h' '*.c' '*.hpp')
  if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${files[@]}"
  else
    clang-format --dry-run -Werror "${files[@]}" || {
      echo "run.sh: formatting differs from .clang-format; ./run.sh format --fix applies it" >&2; exit 1; }
    echo "run.sh: formatting is clean (${#files[@]} files)"
  fi
}

# Builds every target of fuzz/ with clang and runs each on its corpus for the given seconds. The
# corpus folders under fuzz/corpus/ are read only: new inputs go to a scratch folder in the build.
fuzz_targets() {
  local seconds=${1:-20}
  PACKAGES+=("${FUZZ_PACKAGES[@]}")
  need_packages
  local dir=build/fuzz
  if [ ! -f "$dir/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -G Ninja -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTW_BUILD_FUZZ=ON \
      -DTW_BUILD_TESTS=OFF -DTW_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$dir" -j "${TW_JOBS:-$(nproc)}" --target tw_fuzz_all
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  local failed=0 target name
  for target in "$dir"/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    local scratch=$dir/fuzz/work/$name
    rm -rf "$scratch" && mkdir -p "$scratch" "$dir/fuzz/artifacts"
    echo "run.sh: fuzzing $name for ${seconds}s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/fuzz/artifacts/$name-" "$scratch" "$ROOT/fuzz/corpus/${name#fuzz_}" \
      >"$dir/fuzz/$name.log" 2>&1; then
      tail -n 60 "$dir/fuzz/$name.log"
      echo "run.sh: $name failed; the input is in $dir/fuzz/artifacts/" >&2
      failed=1
    else
      grep -E '^stat::number_of_executed_units' "$dir/fuzz/$name.log" || true
    fi
  done
  return $failed
}

if [ "$cmd" = format ]; then
  format_sources "$@"
  exit 0
fi

if [ "$cmd" = fuzz ]; then
  fuzz_targets "$@"
  exit $?
fi

if [ "$cmd" = bench ]; then PACKAGES+=("${BENCH_PACKAGES[@]}"); fi
need_packages
case "$cmd" in
  build)
    configure_build ;;
  test)
    configure_build
    sanitizer_env
    cd "$BUILD_DIR"
    ctest --output-on-failure -j "${TW_JOBS:-$(nproc)}" "$@"
    ;;
  demo)
    configure_build
    "$BUILD_DIR/examples/example_demo" "$@"
    ;;
  example)
    configure_build
    name=${1:-}
    shift || true
    if [ -z "$name" ] || [ ! -x "$BUILD_DIR/examples/example_$name" ]; then
      echo "usage: ./run.sh example NAME [args]; NAME is one of:" \
        "$(cd "$BUILD_DIR/examples" && ls example_* | sed 's/^example_//' | tr '\n' ' ')" >&2
      exit 2
    fi
    "$BUILD_DIR/examples/example_$name" "$@"
    ;;
  bench)
    configure_build
    "$ROOT/bench/run_bench.sh" "$BUILD_DIR" "$@"
    ;;
  *)
    echo "usage: ./run.sh demo|example|test|bench|build [release|default|debug|asan|tsan|clang] | format [--fix] | fuzz [seconds]" >&2
    exit 2 ;;
esac
