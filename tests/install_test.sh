#!/usr/bin/env bash
# install_test.sh install BUILD   cmake --install into a scratch prefix: the
#                                 executable, the man page, the completion
# install_test.sh package BUILD [hardened]
#                                 cpack -G DEB: contents, control fields,
#                                 lintian, the executable's help, the
#                                 copyright file and changelog, and with
#                                 "hardened" the executable's hardening
# Exit status 77 means skipped.
set -euo pipefail
mode=$1
build=$2
hardening=${3:-unchecked}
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

    # The completion offers the options, nothing where a number is due,
    # and only host names after "--".
    completion=$root/share/bash-completion/completions/ntpcheck
    complete_words() {
        bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ntpcheck; echo "${COMPREPLY[*]}"' \
            _ "$completion" "$@"
    }
    while IFS='|' read -r words want; do
        read -ra argv <<<"$words"
        [ "${words: -1}" = " " ] && argv+=("")
        got=$(complete_words "${argv[@]}")
        [ "$got" = "$want" ] || fail "completion of '$words': '$got', not '$want'"
    done <<'CASES'
ntpcheck --po|--port
ntpcheck -|-h --help -p --port -w --wait -v --verbose -r --recursive
ntpcheck -p |
ntpcheck -vp |
ntpcheck -rw |
ntpcheck --wa |
ntpcheck -v lo|localhost
ntpcheck -- -|
ntpcheck -- lo|localhost
ntpcheck -v -- --|
CASES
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
        ./usr/share/bash-completion/completions/ntpcheck \
        ./usr/share/doc/ntpcheck/copyright ./usr/share/doc/ntpcheck/changelog.gz; do
        grep -qxF "$f" <<<"$contents" || fail "not in the package: $f"
    done
    dpkg-deb -x "$deb" "$scratch/root"
    check_help "$scratch/root/usr/bin/ntpcheck"

    # The copyright file in the machine-readable form, the changelog
    # starting with the packaged version.
    doc=$scratch/root/usr/share/doc/ntpcheck
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright is not in the machine-readable form"
    grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
    version=$(dpkg-deb -f "$deb" Version)
    [ "$(zcat "$doc/changelog.gz" | head -n 1)" = "ntpcheck ($version) unstable; urgency=medium" ] ||
        fail "changelog does not start with $version: $(zcat "$doc/changelog.gz" | head -n 1)"

    # Debian's own checks: lintian reports no error and no warning, and
    # the executable has the hardening Debian builds with.
    if command -v lintian > /dev/null; then
        tags=$(lintian --no-tag-display-limit "$deb" 2>&1 | grep -E '^[EW]: ' || true)
        [ -z "$tags" ] || fail "lintian: $tags"
    else
        fail "lintian is not installed (scripts/test installs it)"
    fi
    if [ "$hardening" != hardened ]; then
        echo "hardening not checked for this build"
    elif command -v hardening-check > /dev/null; then
        # Its status is not 0 on Debian 12 for any binary (the C start files
        # carry no control-flow marking): read its lines instead.
        report=$(hardening-check "$scratch/root/usr/bin/ntpcheck" || true)
        for line in "Position Independent Executable: yes" "Stack protected: yes" \
            "Fortify Source functions: yes" "Read-only relocations: yes" "Immediate binding: yes"; do
            grep -qF " $line" <<<"$report" || fail "hardening-check does not say '$line': $report"
        done
    else
        fail "hardening-check is not installed (scripts/test installs devscripts)"
    fi
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
