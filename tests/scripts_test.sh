#!/usr/bin/env bash
# scripts_test.sh: what the scripts make of their arguments, without
# building or installing anything.
# - scripts/test, in its dry run (NTPCHECK_TEST_DRY_RUN: each step printed,
#   the CI rule applied to a report of the test's own): each build judged by
#   its own line of tests/expected-skips and groups of
#   packaging/architectures, never by the ordinary build's; every 32-bit
#   build given its 32-bit program; --debian13 running the suite in its
#   root with CI passed on (the root's tools stood in for); an argument it
#   does not know refused with its usage and nothing done.
# - scripts/test --compilers: every compiler at every build type, but the
#   ordinary build's, which scripts/test makes, each build's program and
#   unit tests built and its unit label run.
# - .ci/run, in its dry run (NTPCHECK_CI_DRY_RUN): every stage run or, once
#   one has failed, said not to be, the failed one's log printed and the
#   run failed; the suite before the architecture whose build-i386/ it
#   shares.
# - scripts/uninstall: an argument it does not know refused, and nothing of
#   the install it might name removed.
# - ctest in a build without the tests, or without GoogleTest: it fails
#   and says how to get them.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# report NAME...: a JUnit report as ctest writes it, each test skipped.
report() {
    local test
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)" tests="%s">\n' "$#"
    for test in "$@"; do
        printf '\t<testcase name="%s" classname="%s" time="0.01" status="notrun">\n' "$test" "$test"
        printf '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n\t</testcase>\n'
    done
    printf '</testsuite>\n'
}
# dry ARG...: scripts/test ARG... as CI runs it, dry, against
# $scratch/report; its steps and messages in $scratch/out, its status in
# $status. dry_in TREE ARG...: the same of TREE's scripts/test.
dry_in() {
    local tree=$1
    shift
    status=0
    NTPCHECK_TEST_DRY_RUN=$scratch/report NTPCHECK_TEST_RELEASE="${as_release:-}" CI=true \
        "$tree/scripts/test" "$@" > "$scratch/out" 2>&1 || status=$?
}
dry() { dry_in "$source_dir" "$@"; }
# configure_line BUILD: the step that configures BUILD.
configure_line() { grep -E "^cmake -S \. -B $1 " "$scratch/out" || true; }

host=$(dpkg --print-architecture)
# What an emulated build may skip and the ordinary one may not.
report Era1.ClientPast2036 ArrivalTime.OnTheRequestsClockWhateverTheWait \
    ArrivalTime.ProgramStoppedLongerThanTheWaitWhileTheReplyWaits > "$scratch/report"
dry
[ "$status" = 1 ] || fail "the ordinary build passed the emulated builds' skips: status $status, $(cat "$scratch/out")"
grep -qx Era1.ClientPast2036 "$scratch/out" || fail "the ordinary build's judgement names no skip: $(cat "$scratch/out")"
mapfile -t cross < <(awk '!/^#/ && NF { print $1 }' "$source_dir/packaging/architectures" | grep -vx "$host")
[ ${#cross[@]} -ge 7 ] || fail "packaging/architectures has too few architectures: ${cross[*]}"
release=$(. /etc/os-release && echo "${VERSION_ID:-unknown}")
# newer_than_release ARCH: whether this release has no packages of ARCH,
# which scripts/test --arch then runs in the Debian 13 root: what the
# script does there is what it does on Debian 13.
newer_than_release() {
    local since
    since=$(awk -v a="$1" '$1 == a { print $NF }' "$source_dir/packaging/architectures")
    [[ $release =~ ^[0-9]+$ ]] && [ "$release" -lt "$since" ]
}
for arch in "${cross[@]}"; do
    as_release=
    if newer_than_release "$arch"; then
        dry --arch "$arch"
        grep -qE "^in_debian13 .* --arch $arch$" "$scratch/out" ||
            fail "scripts/test --arch $arch on Debian $release runs it in no Debian 13 root: $(cat "$scratch/out")"
        as_release=13
    fi
    dry --arch "$arch"
    [ "$status" = 0 ] || fail "scripts/test --arch $arch rejected an emulated build's skips: status $status, $(cat "$scratch/out")"
    [ -n "$(configure_line "build-$arch")" ] || fail "scripts/test --arch $arch configures no build-$arch: $(cat "$scratch/out")"
    configure_line "build-$arch" | grep -qF -- "-DNTPCHECK_ARCH=$arch " ||
        fail "scripts/test --arch $arch builds for another architecture: $(configure_line "build-$arch")"
    # The plugin's GnuTLS for the target, unpacked from its packages.
    grep -qx "add_architecture $arch" "$scratch/out" ||
        fail "scripts/test --arch $arch adds no architecture $arch: $(cat "$scratch/out")"
    grep -qE "^unpack_target_packages $arch \S+ libgnutls28-dev$" "$scratch/out" ||
        fail "scripts/test --arch $arch unpacks no libgnutls28-dev of $arch: $(cat "$scratch/out")"
    configure_line "build-$arch" | grep -qE -- "-DNTPCHECK_TARGET_ROOT=\S+ " ||
        fail "scripts/test --arch $arch configures no target root: $(configure_line "build-$arch")"
done
as_release=

# Each build judged by its own lines of the list: the scripts beside a
# list of the test's own, in which each build alone may skip a test of
# its own.
tree=$scratch/tree
mkdir -p "$tree/tests" "$tree/packaging"
cp -r "$source_dir/scripts" "$tree/"
cp "$source_dir/packaging/architectures" "$tree/packaging/"
for build in ordinary "${cross[@]}"; do
    echo "$build * Own.$build a skip of this build alone"
done > "$tree/tests/expected-skips"
for arch in ordinary "${cross[@]}"; do
    args=(--arch "$arch")
    [ "$arch" != ordinary ] || args=()
    as_release=
    [ "$arch" = ordinary ] || ! newer_than_release "$arch" || as_release=13
    report "Own.$arch" > "$scratch/report"
    dry_in "$tree" "${args[@]}"
    [ "$status" = 0 ] || fail "the $arch build rejected a skip of its own: status $status, $(cat "$scratch/out")"
    for other in ordinary arm64; do
        [ "$other" != "$arch" ] || continue
        report "Own.$other" > "$scratch/report"
        dry_in "$tree" "${args[@]}"
        [ "$status" = 1 ] || fail "the $arch build passed a skip of the $other build's: status $status, $(cat "$scratch/out")"
        grep -qx "Own.$other" "$scratch/out" || fail "the $arch build's judgement names no skip: $(cat "$scratch/out")"
    done
done
as_release=

# The test of dates past 2038 runs in every 32-bit build that runs the
# whole suite, and beside the ordinary one: it may skip in a 64-bit build
# alone.
report Era1.ThirtyTwoBitBuildShowsDatesPast2038 > "$scratch/report"
for arch in armhf ordinary; do
    if [ "$arch" = ordinary ]; then dry; build="build-test"; else dry --arch "$arch"; build="build-$arch"; fi
    [ "$status" = 1 ] || fail "a skip of the 32-bit test passed in the $arch build: $(cat "$scratch/out")"
    configure_line "$build" | grep -qE -- "-DNTPCHECK_EXE32=/[^ ]+/ntpcheck( |$)" ||
        fail "the $arch build is given no 32-bit program: $(configure_line "$build")"
done
configure_line build-test | grep -qF -- "-DNTPCHECK_EXE32=$source_dir/build-i386/ntpcheck" ||
    fail "the ordinary build's 32-bit program is not i386's: $(configure_line build-test)"
configure_line build-i386 | grep -qF -- "-DNTPCHECK_ARCH=i386" ||
    fail "the ordinary run makes no i386 build: $(cat "$scratch/out")"
for arch in arm64 s390x; do
    dry --arch "$arch"
    [ "$status" = 0 ] || fail "a 64-bit build ($arch) may not skip the 32-bit test: $(cat "$scratch/out")"
done

# The compilers and build types: each but g++ at RelWithDebInfo, the
# ordinary build (build-test), configured once, in a folder of its own.
report > "$scratch/report"
dry --compilers
[ "$status" = 0 ] || fail "scripts/test --compilers: status $status, $(cat "$scratch/out")"
for compiler in g++ clang++; do
    for type in None Debug Release RelWithDebInfo MinSizeRel; do
        [ "$compiler-$type" != g++-RelWithDebInfo ] || continue
        build=build-matrix/$compiler-$type
        line=$(grep -F -- " -B $build " "$scratch/out" | grep '^cmake -S ' || true)
        [ "$(grep -c . <<<"$line")" = 1 ] ||
            fail "--compilers configures $build not once: $(cat "$scratch/out")"
        grep -qF -- "-DCMAKE_CXX_COMPILER=$compiler " <<<"$line" ||
            fail "--compilers builds $compiler-$type with another compiler: $line"
        if [ "$type" = Release ]; then
            ! grep -qF -- "-DCMAKE_BUILD_TYPE" <<<"$line" ||
                fail "--compilers gives Release a build type, which no type given should be: $line"
        else
            grep -qF -- "-DCMAKE_BUILD_TYPE=$type " <<<"$line" ||
                fail "--compilers builds $compiler-$type at another type: $line"
        fi
        grep -F -- "cmake --build $build " "$scratch/out" | grep -q '^cmake --build .* --target ntpcheck check_ntp_server ntpcheck_unit_tests$' ||
            fail "scripts/test --compilers does not build $build's program and unit tests: $(cat "$scratch/out")"
        grep -F -- "ctest --test-dir $build " "$scratch/out" | grep -q '^ctest --test-dir [^ ]* -L unit ' ||
            fail "scripts/test --compilers runs no unit label in $build: $(cat "$scratch/out")"
    done
done
[ -z "$(configure_line build-test)" ] ||
    fail "--compilers configures the ordinary build again: $(configure_line build-test)"
dry
configure_line build-test | grep -qF -- "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=g++ " ||
    fail "the ordinary build is not g++ at RelWithDebInfo: $(configure_line build-test)"

# --debian13: the suite in the root run as CI runs it here, so that the
# rule on skips applies there too. The root's tools stand in on PATH, and
# nothing is mounted, cloned or entered: chroot keeps the words it is
# given, one a line.
root=$scratch/debian13
mkdir -p "$root/etc" "$scratch/bin"
touch "$root/etc/ntpcheck-root"
echo VERSION_ID=13 > "$root/etc/os-release"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/mount"
printf '#!/bin/sh\nexit 0\n' > "$scratch/bin/git"
# unshare --mount --propagation private COMMAND...: COMMAND.
printf '#!/bin/sh\nshift 3\nexec "$@"\n' > "$scratch/bin/unshare"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\n' "$scratch/entered" > "$scratch/bin/chroot"
chmod +x "$scratch/bin/mount" "$scratch/bin/git" "$scratch/bin/unshare" "$scratch/bin/chroot"
status=0
PATH=$scratch/bin:$PATH NTPCHECK_DEBIAN13_ROOT=$root CI=true NTPCHECK_WERROR=ON \
    "$source_dir/scripts/test" --debian13 > "$scratch/out" 2>&1 || status=$?
{ [ "$status" = 0 ] && [ -f "$scratch/entered" ]; } ||
    fail "scripts/test --debian13 did not enter the root: status $status, $(cat "$scratch/out")"
for word in "$root" CI=true NTPCHECK_WERROR=ON; do
    grep -qxF -- "$word" "$scratch/entered" ||
        fail "scripts/test --debian13 enters the root without $word: $(cat "$scratch/entered")"
done
grep -q '^cd /tmp/ntpcheck && exec scripts/test ' "$scratch/entered" ||
    fail "scripts/test --debian13 runs no scripts/test in the root: $(cat "$scratch/entered")"

# .ci/run, dry: each stage of its own, every other architecture among
# them, each stage's time at the end; a stage that fails fails the run,
# its log printed whole (the command the dry run writes there).
ci() {
    status=0
    NTPCHECK_CI_DRY_RUN=$1 "$source_dir/.ci/run" > "$scratch/out" 2>&1 || status=$?
}
ci -
[ "$status" = 0 ] || fail ".ci/run, dry: status $status, $(cat "$scratch/out")"
for name in style suite compilers sanitize debian13-root debian13 fuzz "${cross[@]}"; do
    grep -qx "$name: [0-9]* s, status 0" "$scratch/out" || fail ".ci/run ran no stage $name: $(cat "$scratch/out")"
done
# The suite and the architecture whose build-i386/ it shares, one after
# the other.
ended=$(grep -nx '== suite: [0-9]* s, status 0' "$scratch/out" | cut -d: -f1)
began=$(grep -nx '== i386: scripts/test --arch i386 (log: .*)' "$scratch/out" | cut -d: -f1)
if [ -z "$ended" ] || [ -z "$began" ] || [ "$began" -lt "$ended" ]; then
    fail ".ci/run began i386 before the suite ended: $(cat "$scratch/out")"
fi
for name in sanitize s390x; do
    ci "$name"
    [ "$status" = 1 ] || fail ".ci/run, dry, with $name failing: status $status, $(cat "$scratch/out")"
    grep -A1 -x "== $name failed with status 1; its log, .*" "$scratch/out" | grep -qx "scripts/test --.* *$name\|scripts/test --$name" ||
        fail ".ci/run does not print the failed $name's log: $(cat "$scratch/out")"
    for other in suite fuzz debian13; do
        grep -qE "^$other: ([0-9]+ s, status 0|not run)$" "$scratch/out" ||
            fail ".ci/run says nothing of $other when $name failed: $(cat "$scratch/out")"
    done
done

# Arguments it does not know: status 2, the usage, no step taken.
report > "$scratch/report"
for args in --arch "--arch $host" "--arch mips" "--arch arm64 arm64" "--archs arm64" \
    "--sanitize --arch arm64" --debian "--compilers g++" -v; do
    # shellcheck disable=SC2086 # the words as typed
    dry $args
    [ "$status" = 2 ] || fail "scripts/test $args: status $status, $(cat "$scratch/out")"
    grep -q '^usage: scripts/test ' "$scratch/out" || fail "scripts/test $args says no usage: $(cat "$scratch/out")"
    [ "$(grep -cv -e '^usage: ' -e '^unknown argument: ' "$scratch/out")" = 0 ] ||
        fail "scripts/test $args did something: $(cat "$scratch/out")"
done

# scripts/uninstall: a prefix with a record of an install, that a mistyped
# or incomplete command line must leave alone, and that the right one
# removes.
prefix=$scratch/prefix
mkdir -p "$prefix/bin" "$prefix/share/ntpcheck"
echo program > "$prefix/bin/ntpcheck"
printf '%s\n' "$prefix/bin/ntpcheck" "$prefix/share/ntpcheck/install_manifest.txt" \
    > "$prefix/share/ntpcheck/install_manifest.txt"
for args in "--prefx $prefix" "--prefix" "--prefix $prefix $prefix" "$prefix" "--prefix=$prefix"; do
    status=0
    # shellcheck disable=SC2086 # the words as typed
    "$source_dir/scripts/uninstall" $args > "$scratch/out" 2>&1 || status=$?
    [ "$status" = 2 ] || fail "scripts/uninstall $args: status $status, $(cat "$scratch/out")"
    grep -qx 'usage: scripts/uninstall \[--prefix PREFIX\]' "$scratch/out" ||
        fail "scripts/uninstall $args says no usage: $(cat "$scratch/out")"
    [ -f "$prefix/bin/ntpcheck" ] || fail "scripts/uninstall $args removed the install's file"
done
"$source_dir/scripts/uninstall" --prefix "$prefix" > "$scratch/out" 2>&1 ||
    fail "scripts/uninstall --prefix $prefix: $(cat "$scratch/out")"
[ ! -e "$prefix/bin/ntpcheck" ] || fail "scripts/uninstall --prefix $prefix left the install's file"

# ctest in a build without the tests, with a label as README's loop has it.
cmake -S "$source_dir" -B "$scratch/plain" > "$scratch/out" 2>&1 ||
    fail "cmake without the tests: $(cat "$scratch/out")"
status=0
ctest --test-dir "$scratch/plain" -L unit --output-on-failure > "$scratch/out" 2>&1 || status=$?
[ "$status" != 0 ] || fail "ctest -L unit in a build without the tests passed: $(cat "$scratch/out")"
grep -qF -- "-DNTPCHECK_TESTS=ON" "$scratch/out" ||
    fail "ctest in a build without the tests does not say how to get them: $(cat "$scratch/out")"
# With the tests but no GoogleTest, as on a machine without libgtest-dev:
# what needs it fails, naming the package.
cmake -S "$source_dir" -B "$scratch/nogtest" -DNTPCHECK_TESTS=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    > "$scratch/out" 2>&1 || fail "cmake without GoogleTest: $(cat "$scratch/out")"
for label in unit e2e; do
    status=0
    ctest --test-dir "$scratch/nogtest" -L "$label" --output-on-failure > "$scratch/out" 2>&1 || status=$?
    [ "$status" != 0 ] || fail "ctest -L $label without GoogleTest passed: $(cat "$scratch/out")"
    grep -qF libgtest-dev "$scratch/out" ||
        fail "ctest -L $label without GoogleTest does not name libgtest-dev: $(cat "$scratch/out")"
done
echo "ok: scripts"
