# shellcheck shell=bash
# The CI rule on skips: a test that did not run fails the run unless
# tests/expected-skips lists it for the build.

# unexpected_skips KIND JUNIT LIST: fails, naming them, when ctest's JUnit
# report JUNIT (ctest --output-junit) shows tests that did not run (status
# "notrun": skipped, or not run at all) that LIST (tests/expected-skips)
# does not name for the build KIND (ordinary or sanitize). A disabled test
# (status "disabled") is no skip.
unexpected_skips() {
    local kind=$1 junit=$2 list=$3 unexpected
    [ -f "$junit" ] || { echo "no JUnit report at $junit" >&2; return 1; }
    unexpected=$(sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* status="notrun".*$/\1/p' "$junit" |
        while read -r test; do
            grep -qE "^$kind $test( |\$)" "$list" || echo "$test"
        done)
    if [ -n "$unexpected" ]; then
        echo "tests skipped that $list does not list for the $kind build:" >&2
        echo "$unexpected" >&2
        return 1
    fi
}
