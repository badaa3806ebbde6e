#!/usr/bin/env bash
# The CI rule on skips, as scripts/test applies it to ctest's JUnit report:
# a skip that tests/expected-skips lists for the build passes, any other
# fails and is named, so does a listed one in the other build, and a
# disabled test is no skip.
set -euo pipefail
# shellcheck source=scripts/lib/skips.sh
. "$(dirname "$0")/../scripts/lib/skips.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list=$(dirname "$0")/expected-skips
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
junit Verdict.OneTableOfReplies:run Era1.ClientPast2036:notrun > "$scratch/listed"
junit Era1.ClientPast2036:notrun Chrony.ChainOfThreeServers:notrun A.Failed:fail > "$scratch/unlisted"
junit DaemonSupport.DISABLED_ChildThatIsKilled:disabled > "$scratch/disabled"
unexpected_skips sanitize "$scratch/listed" "$list" || { echo "FAIL: a listed skip failed"; exit 1; }
unexpected_skips sanitize "$scratch/disabled" "$list" || { echo "FAIL: a disabled test failed"; exit 1; }
if unexpected_skips sanitize "$scratch/unlisted" "$list" 2> "$scratch/err"; then
    echo "FAIL: an unlisted skip passed"
    exit 1
fi
[ "$(tail -n +2 "$scratch/err")" = Chrony.ChainOfThreeServers ] ||
    { echo "FAIL: not named alone: $(cat "$scratch/err")"; exit 1; }
if unexpected_skips ordinary "$scratch/listed" "$list" 2> /dev/null; then
    echo "FAIL: a skip listed for the sanitizer build passed in the ordinary one"
    exit 1
fi
if unexpected_skips ordinary "$scratch/missing" "$list" 2> /dev/null; then
    echo "FAIL: a missing report passed"
    exit 1
fi
echo "ok: expected skips"
