#!/usr/bin/env bash
# The CI rule on skips, as scripts/test applies it to ctest's output: a
# skip that tests/expected-skips lists for the build passes, any other
# fails, and so does a listed one in the other build.
set -euo pipefail
# shellcheck source=scripts/lib/install.sh
. "$(dirname "$0")/../scripts/lib/install.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
list=$(dirname "$0")/expected-skips
log() { printf 'The following tests did not run:\n'; printf '\t %s - %s (Skipped)\n' "$@"; }
log 76 Era1.ClientPast2036 > "$scratch/listed"
log 76 Era1.ClientPast2036 12 Chrony.ChainOfThreeServers > "$scratch/unlisted"
printf 'The following tests did not run:\n\t 73 - DaemonSupport.ChildThatIsKilled (Disabled)\n' \
    > "$scratch/disabled"
unexpected_skips sanitize "$scratch/listed" "$list" || { echo "FAIL: a listed skip failed"; exit 1; }
unexpected_skips sanitize "$scratch/disabled" "$list" || { echo "FAIL: a disabled test failed"; exit 1; }
if unexpected_skips sanitize "$scratch/unlisted" "$list" 2> "$scratch/err"; then
    echo "FAIL: an unlisted skip passed"
    exit 1
fi
grep -qx Chrony.ChainOfThreeServers "$scratch/err" || { echo "FAIL: not named: $(cat "$scratch/err")"; exit 1; }
if unexpected_skips ordinary "$scratch/listed" "$list" 2> /dev/null; then
    echo "FAIL: a skip listed for the sanitizer build passed in the ordinary one"
    exit 1
fi
echo "ok: expected skips"
