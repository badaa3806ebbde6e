#!/usr/bin/env bash
# demo_test.sh BUILD: `scripts/demo --keep`, with BUILD's programs, inside a
# network namespace of its own. The commands it prints, run while it holds
# the servers, give the reports that README.md shows for them (up to
# times, offsets and what chronyd measures: precision, root delay and
# dispersion); the demo's own run shows the same; after Ctrl-C (SIGINT to
# its process group, as a terminal sends it), and after SIGINT or SIGTERM
# sent to its own process alone (kill PID), no server of it runs and no
# file of it is left.
set -euo pipefail
build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${NTPCHECK_DEMO_NAMESPACE:-}" ]; then
    exec unshare --net env NTPCHECK_DEMO_NAMESPACE=1 bash "$0" "$@"
fi
fail() { echo "FAIL: $*" >&2; exit 1; }
ip link set lo up
scratch=$(mktemp -d)
demo=
cleanup() {
    [ -z "$demo" ] || kill -KILL -- "-$demo" 2> /dev/null || true
    rm -rf "$scratch"
}
# Each background job in a process group of its own, as an interactive
# shell starts one, and with SIGINT as it was: a non-interactive shell
# starts a background command with SIGINT ignored, which no trap of the
# demo could then undo.
set -m
trap cleanup EXIT

# The parts of a report that differ from run to run, each as one word: a
# time text, a measured number of the reports, and the plugin's numbers of
# seconds to the microsecond.
normalise() {
    sed -E \
        -e 's/[-+]?[0-9]+\.[0-9]{6}(s| s)/NUMBER\1/g' \
        -e 's/[0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}/TIME/g' \
        -e 's/^(Смещение относительно хоста:|Точность:|Корневая задержка:|Корневая дисперсия:)( +)-?[0-9][0-9.e+-]*$/\1\2NUMBER/' \
        -e 's/^([^|]+ \| +[0-9]+ +\| [^|]+ \| )-?[0-9][0-9.e+-]* *\| -?[0-9]+$/\1NUMBER | NUMBER/'
}
# README's example for a command: the lines after "$ PROGRAM ARGS" in a
# code block, up to the block's end or the next command (PROGRAM ntpcheck
# unless given).
example() {
    awk -v command="\$ ${2:-ntpcheck} $1" '
        /^```/ { if (taking) exit; inside = !inside; next }
        inside && $0 == command { taking = 1; next }
        taking && /^\$ / { exit }
        taking { print }' "$source_dir/README.md"
}

# An argument the demo does not know: its usage, status 2, nothing started.
status=0
NTPCHECK_DEMO_BUILD=$build "$source_dir/scripts/demo" --kep > "$scratch/out" 2> "$scratch/err" ||
    status=$?
if [ "$status" != 2 ] || ! grep -qx 'usage: scripts/demo \[--keep\]' "$scratch/err" ||
    [ -s "$scratch/out" ]; then
    fail "scripts/demo --kep: status $status, $(cat "$scratch/out" "$scratch/err")"
fi
# Without --keep it shows each report and ends by itself.
(NTPCHECK_DEMO_BUILD=$build timeout 90 setsid "$source_dir/scripts/demo" > "$scratch/out" 2>&1) ||
    fail "scripts/demo did not end by itself with status 0: $(cat "$scratch/out")"
grep -q '^The servers stay up' "$scratch/out" && fail "scripts/demo kept its servers without --keep"
grep -q '^== The chain from the stratum-3 server' "$scratch/out" ||
    fail "scripts/demo showed no chain: $(cat "$scratch/out")"

# start_demo: `scripts/demo --keep` in the background, from the source
# folder and with the build named relatively, as a user types it, until it
# holds its servers; its pid (and process group) in $demo.
relative_build=$(realpath --relative-to="$source_dir" "$build")
start_demo() {
    (cd "$source_dir" && NTPCHECK_DEMO_BUILD=$relative_build exec scripts/demo --keep) \
        > "$scratch/out" 2> "$scratch/err" &
    demo=$!
    for _ in $(seq 600); do
        grep -q '^The servers stay up until Ctrl-C' "$scratch/out" && break
        kill -0 "$demo" 2> /dev/null || fail "the demo ended: $(cat "$scratch/out" "$scratch/err")"
        sleep 0.1
    done
    grep -q '^The servers stay up until Ctrl-C' "$scratch/out" || fail "the demo did not keep its servers"
}
# stop_demo HOW KILL-ARGUMENT...: the demo stopped by that signal; then no
# process of it and no file of its servers is left, and its status is 0.
stop_demo() {
    local how=$1 testbed servers status left folders
    shift
    testbed=$(pgrep -g "$demo" -x ntpcheck_testbe) || fail "no testbed in the demo's process group"
    servers=$(pgrep -g "$demo" -x chronyd | wc -l)
    [ "$servers" = 4 ] || fail "the demo runs $servers chronyd, not 4"
    kill "$@"
    status=0
    wait "$demo" || status=$?
    [ "$status" = 0 ] || fail "the demo ended with status $status after $how: $(cat "$scratch/err")"
    # A process gone but not yet reaped by init (a zombie) is no process left.
    left=$(ps -e -o pgid=,stat=,pid=,args= | awk -v group="$demo" '$1 == group && $2 !~ /^Z/')
    demo=
    [ -z "$left" ] || fail "processes of the demo left after $how: $left"
    folders=$(find "$build/scratch" /tmp/ntpcheck-scratch -maxdepth 1 -name "$testbed-*" 2> /dev/null || true)
    [ -z "$folders" ] || fail "files of the demo left after $how: $folders"
}

start_demo
# The commands to try, run from another folder: the indented lines after
# that one.
cd "$scratch"
mapfile -t commands < <(sed -n '/^The servers stay up until Ctrl-C/,/^$/s/^  //p' "$scratch/out")
[ ${#commands[@]} -ge 5 ] || fail "the demo prints ${#commands[@]} commands: $(cat "$scratch/out")"
for command in "${commands[@]}"; do
    program=${command%% *}
    args=${command#* }
    name=${program##*/}
    case $program in
    "$build/ntpcheck" | "$build/check_ntp_server") ;;
    *) fail "not one of the build's programs by its absolute path: $command" ;;
    esac
    want=$(example "$args" "$name")
    [ -n "$want" ] || fail "README shows no example of: $name $args"
    # shellcheck disable=SC2086 # the arguments as the demo printed them
    got=$("$program" $args) || [ "$name" = check_ntp_server ] || fail "ntpcheck $args failed"
    [ "$(normalise <<<"$got")" = "$(normalise <<<"$want")" ] ||
        fail "$name $args gives:
$got
README shows:
$want"
    [ "$name" = ntpcheck ] || continue
    # The demo's own run showed the same.
    shown=$(awk -v command="\$ ntpcheck $args" '
        $0 == command { taking = 1; next }
        taking && (/^== / || /^The servers stay up/) { exit }
        taking { print }' "$scratch/out")
    [ "$(normalise <<<"$shown" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')" = \
        "$(normalise <<<"$got" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')" ] ||
        fail "the demo showed for ntpcheck $args: $shown"
done
# The summary of a synchronised server is three lines.
[ "$(example "-p 1123 127.0.0.3" | wc -l)" = 3 ] || fail "README's summary is not three lines"

# Ctrl-C: SIGINT to the whole process group, as a terminal sends it.
stop_demo "Ctrl-C" -INT -- "-$demo"
# kill PID and kill -INT PID: the demo's own process alone.
start_demo
stop_demo "SIGTERM to its pid" -TERM "$demo"
start_demo
stop_demo "SIGINT to its pid" -INT "$demo"
echo "ok: demo"
