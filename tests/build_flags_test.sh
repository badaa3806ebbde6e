#!/usr/bin/env bash
# build_flags_test.sh CXX: what CMakeLists.txt's probes give the program's
# compile commands, read from small builds configured (not built), with
# CXX, the compiler of the build under test, unless a case names its own:
# - _FORTIFY_SOURCE in an optimised build alone, by the last -O of its
#   flags: Release, and None with "-O0 -O2" in CMAKE_CXX_FLAGS; not Debug,
#   nor None with -O0;
# - -ffloat-store where doubles are computed in extended precision (i386's
#   x87), and not on this machine's own build;
# - a hardening option a compiler takes only with a warning left out:
#   clang on x86 takes -mbranch-protection=standard, an arm64 option, as
#   "unused", and -fcf-protection as its own.
# Exits 77 (a skip) when a compiler a case needs is not installed, after
# the other cases.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
cxx=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0 missing=()
fail() { echo "FAIL: $*"; failed=1; }

# configure BUILD COMPILER NAME:ARGUMENTS...: BUILD configured with
# COMPILER for each NAME in turn, with the CMake arguments ARGUMENTS (words
# split at "|"), its compile commands kept as NAME's; in the background.
names=() pids=()
configure() {
    local build=$scratch/$1 compiler=$2 case arguments
    shift 2
    for case in "$@"; do names+=("${case%%:*}"); done
    (
        for case in "$@"; do
            IFS='|' read -ra arguments <<<"${case#*:}"
            cmake -S "$source_dir" -B "$build" -DCMAKE_CXX_COMPILER="$compiler" \
                -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${arguments[@]}" > "$build.log" 2>&1 ||
                { echo "${case%%:*}: $(cat "$build.log")"; exit 1; }
            cp "$build/compile_commands.json" "$scratch/${case%%:*}.json"
        done
    ) &
    pids+=($!)
}
# The build types one after another in one build, whose probes' results
# stay in its cache.
configure host "$cxx" release:-DCMAKE_BUILD_TYPE=Release debug:-DCMAKE_BUILD_TYPE=Debug \
    "none-O0:-DCMAKE_BUILD_TYPE=None|-DCMAKE_CXX_FLAGS=-O0" \
    "none-O0-O2:-DCMAKE_BUILD_TYPE=None|-DCMAKE_CXX_FLAGS=-O0 -O2"
if command -v i686-linux-gnu-g++ > /dev/null; then
    # i386's GnuTLS where scripts/test unpacked it for the ordinary run's
    # 32-bit build (NTPCHECK_I386_ROOT for another folder), else multiarch.
    i386=("i386:-DCMAKE_BUILD_TYPE=Release|-DNTPCHECK_ARCH=i386")
    i386_root=${NTPCHECK_I386_ROOT:-$source_dir/build-i386-root}
    [ ! -d "$i386_root" ] || i386[0]+="|-DNTPCHECK_TARGET_ROOT=$i386_root"
    configure i386 i686-linux-gnu-g++ "${i386[@]}"
else
    missing+=(i686-linux-gnu-g++)
fi
if [ "$(uname -m)" = x86_64 ]; then
    if command -v clang++ > /dev/null; then
        configure clang clang++ clang-x86:-DCMAKE_BUILD_TYPE=Release
    else
        missing+=(clang++)
    fi
fi
for pid in "${pids[@]}"; do
    wait "$pid" || fail "a build did not configure"
done
[ "$failed" = 0 ] || exit 1

# flags NAME: the compile command of the program's first source in NAME.
flags() {
    grep -F '"command"' "$scratch/$1.json" | grep -F -m1 /src/core/clocks.cc || true
}
# has NAME FLAG / lacks NAME FLAG: whether NAME's compile command holds FLAG.
has() { [[ " $(flags "$1") " == *" $2 "* ]] || fail "the $1 build compiles without $2: $(flags "$1")"; }
lacks() { [[ " $(flags "$1") " != *" $2 "* ]] || fail "the $1 build compiles with $2: $(flags "$1")"; }

for name in "${names[@]}"; do
    [ -n "$(flags "$name")" ] || fail "the $name build has no compile command for src/core/clocks.cc"
done
has release -D_FORTIFY_SOURCE=2
has none-O0-O2 -D_FORTIFY_SOURCE=2
lacks debug -D_FORTIFY_SOURCE=2
lacks none-O0 -D_FORTIFY_SOURCE=2
lacks release -ffloat-store
if [[ " ${names[*]} " == *" i386 "* ]]; then
    has i386 -ffloat-store
fi
if [[ " ${names[*]} " == *" clang-x86 "* ]]; then
    has clang-x86 -fcf-protection
    lacks clang-x86 -mbranch-protection=standard
fi
[ "$failed" = 0 ] || exit 1
if [ ${#missing[@]} -gt 0 ]; then
    echo "not installed, its cases left out: ${missing[*]}"
    exit 77
fi
echo "ok: build flags"
