#!/usr/bin/env bash
# The CI rule on skips, as scripts/test applies it to ctest's JUnit report:
# a skip that tests/expected-skips lists for the build (by its kind or
# architecture, or a group of it) and the Debian release passes; any other
# fails and is named: one listed for another build or release, a name that
# is only the beginning of a listed one, or one that a listed name would
# match as a pattern. A disabled test is no skip.
set -euo pipefail
# shellcheck source=scripts/lib/skips.sh
. "$(dirname "$0")/../scripts/lib/skips.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list=$(dirname "$0")/expected-skips
fail() { echo "FAIL: $*"; exit 1; }
# junit NAME:STATUS...: a report as ctest writes it, a test case a line.
junit() {
    local test
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuite name="(empty)"\n\ttests="%s"\n\t>\n' "$#"
    for test in "$@"; do
        printf '\t<testcase name="%s" classname="%s" time="0.01" status="%s">\n' \
            "${test%:*}" "${test%:*}" "${test#*:}"
        [ "${test#*:}" != notrun ] || printf '\t\t<skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>\n'
        printf '\t\t<system-out>[  SKIPPED ] &lt;testcase name="Other" status="notrun"&gt;</system-out>\n'
        printf '\t</testcase>\n'
    done
    printf '</testsuite>\n'
}
# passes RELEASE NAME:STATUS... -- BUILD...: the rule lets the report pass.
# fails_naming WANT RELEASE NAME:STATUS... -- BUILD...: it fails, naming
# WANT alone.
judge() {
    local release=$1 tests=()
    shift
    while [ "$1" != -- ]; do tests+=("$1"); shift; done
    shift
    junit "${tests[@]}" > "$scratch/report"
    unexpected_skips "$release" "$scratch/report" "$list" "$@" 2> "$scratch/err"
}
passes() { judge "$@" || fail "rejected ($*): $(cat "$scratch/err")"; }
fails_naming() {
    local want=$1
    shift
    ! judge "$@" || fail "passed: $*"
    [ "$(tail -n +2 "$scratch/err")" = "$want" ] || fail "not $want alone ($*): $(cat "$scratch/err")"
}

passes 12 Verdict.OneTableOfReplies:run Era1.ClientPast2036:notrun -- sanitize
passes 12 DaemonSupport.DISABLED_ChildThatIsKilled:disabled -- ordinary
fails_naming Chrony.ChainOfThreeServers \
    12 Era1.ClientPast2036:notrun Chrony.ChainOfThreeServers:notrun A.Failed:fail -- sanitize
# Listed for another build.
fails_naming Era1.ClientPast2036 12 Era1.ClientPast2036:notrun -- ordinary
# The whole name, never its beginning, and never as a pattern.
fails_naming Era1.Client 12 Era1.Client:notrun -- sanitize
fails_naming Era1xClientPast2036 12 Era1xClientPast2036:notrun -- sanitize
fails_naming Era1.ClientPast2036Again 12 Era1.ClientPast2036Again:notrun -- sanitize
# A group of architectures: what every emulated build may skip, and what
# only a 64-bit one may.
passes 12 Era1.ClientPast2036:notrun Era1.ThirtyTwoBitBuildShowsDatesPast2038:notrun -- \
    arm64 emulated 64-bit
fails_naming Era1.ThirtyTwoBitBuildShowsDatesPast2038 \
    12 Era1.ClientPast2036:notrun Era1.ThirtyTwoBitBuildShowsDatesPast2038:notrun -- armhf emulated
# A release: Debian 12 has no ntpd-rs, Debian 13 has.
passes 12 RealPeers.NtpdRsBesideChronyd:notrun -- ordinary
passes 12 RealPeers.NtpdRsBesideChronyd:notrun -- s390x emulated 64-bit
fails_naming RealPeers.NtpdRsBesideChronyd 13 RealPeers.NtpdRsBesideChronyd:notrun -- ordinary
# No report, no pass.
if unexpected_skips 12 "$scratch/missing" "$list" ordinary 2> /dev/null; then
    fail "a missing report passed"
fi
echo "ok: expected skips"
