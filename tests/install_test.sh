#!/usr/bin/env bash
# install_test.sh install BUILD   cmake --install into a scratch prefix: the
#                                 executable, the man page, the completion
# install_test.sh package BUILD   cpack -G DEB: contents, control fields,
#                                 and the extracted executable's help
# Exit status 77 means skipped.
set -euo pipefail
mode=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
usage_line='usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host'

check_help() {
    local out
    out=$("$1" -h)
    [ "$(head -n 1 <<<"$out")" = "$usage_line" ] || fail "help of $1: $out"
}

case $mode in
install)
    cmake --install "$build" --prefix "$scratch/usr/local" > /dev/null
    root=$scratch/usr/local
    for f in bin/ntpcheck share/man/man1/ntpcheck.1.gz share/bash-completion/completions/ntpcheck; do
        [ -f "$root/$f" ] || fail "not installed: $f"
    done
    check_help "$root/bin/ntpcheck"

    # The man page renders as man renders it (UTF-8 through preconv), with
    # no warnings, and speaks of every option with its help text.
    warnings=$(zcat "$root/share/man/man1/ntpcheck.1.gz" | groff -k -Tutf8 -man -ww -z 2>&1)
    [ -z "$warnings" ] || fail "man page warnings: $warnings"
    text=$(zcat "$root/share/man/man1/ntpcheck.1.gz" | groff -k -Tutf8 -man -rLL=1000n -rHY=0 2>/dev/null | col -bx)
    for want in "Номер порта" "Время ожидания ответа в секундах" "Вывести подробную информацию" \
        "Проверка по цепочке всех эталонных серверов, вплоть до Stratum 1" "IP адрес NTP сервера" \
        "--port" "--wait" "--verbose" "--recursive" "--help" "Ошибка подключения." \
        "Цикл в цепочке эталонов." "Цепочка эталонов длиннее 16 серверов." \
        "Global Position System" "NTP:" "Эталон: GPS"; do
        grep -qF -- "$want" <<<"$text" || fail "the man page does not say: $want"
    done

    # The completion offers the options.
    got=$(bash -c '. "$1"; COMP_WORDS=(ntpcheck --po); COMP_CWORD=1; _ntpcheck; echo "${COMPREPLY[*]}"' \
        _ "$root/share/bash-completion/completions/ntpcheck")
    [ "$got" = "--port" ] || fail "completion of --po: '$got'"
    got=$(bash -c '. "$1"; COMP_WORDS=(ntpcheck -); COMP_CWORD=1; _ntpcheck; echo "${COMPREPLY[*]}"' \
        _ "$root/share/bash-completion/completions/ntpcheck")
    [ "$got" = "-h --help -p --port -w --wait -v --verbose -r --recursive" ] ||
        fail "completion of -: '$got'"
    ;;
package)
    if ! command -v dpkg-deb > /dev/null; then
        echo "SKIP: dpkg-deb is not installed"
        exit 77
    fi
    (cd "$build" && cpack -G DEB -B "$scratch/out" > "$scratch/cpack.log") ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
    deb=$(ls "$scratch"/out/ntpcheck_*.deb)
    [ "$(dpkg-deb -f "$deb" Package)" = ntpcheck ] || fail "Package field"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture field"
    dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    for f in ./usr/bin/ntpcheck ./usr/share/man/man1/ntpcheck.1.gz \
        ./usr/share/bash-completion/completions/ntpcheck; do
        grep -qxF "$f" <<<"$contents" || fail "not in the package: $f"
    done
    dpkg-deb -x "$deb" "$scratch/root"
    check_help "$scratch/root/usr/bin/ntpcheck"
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
