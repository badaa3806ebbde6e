# shellcheck shell=bash
# The CI rule on skips: a test that did not run fails the run unless
# tests/expected-skips lists it for the build and the Debian release.

# unexpected_skips RELEASE JUNIT LIST BUILD...: fails, naming them, when
# ctest's JUnit report JUNIT (ctest --output-junit) shows tests that did
# not run (status "notrun": skipped, or not run at all) that LIST
# (tests/expected-skips) does not name, by their whole name, on a line for
# one of the names BUILD... of this build (its kind or architecture and
# its groups) or "*", and for the Debian release RELEASE (12, 13) or "*".
# A disabled test (status "disabled") is no skip.
unexpected_skips() {
    local release=$1 junit=$2 list=$3 unexpected
    shift 3
    [ -f "$junit" ] || { echo "no JUnit report at $junit" >&2; return 1; }
    [ -f "$list" ] || { echo "no list of expected skips at $list" >&2; return 1; }
    unexpected=$(sed -n 's/^[[:space:]]*<testcase name="\([^"]*\)".* status="notrun".*$/\1/p' "$junit" |
        awk -v release="$release" -v builds="$*" '
            BEGIN { n = split(builds, names, " "); for (i = 1; i <= n; i++) build[names[i]] = 1; build["*"] = 1 }
            FNR == NR {
                if (!/^#/ && NF >= 3 && ($1 in build) && ($2 == release || $2 == "*"))
                    listed[$3] = 1
                next
            }
            !($0 in listed) { print }' "$list" -)
    if [ -n "$unexpected" ]; then
        echo "tests skipped that $list does not list for the build ($*) on Debian $release:" >&2
        echo "$unexpected" >&2
        return 1
    fi
}
