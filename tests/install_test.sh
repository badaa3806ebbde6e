#!/usr/bin/env bash
# install_test.sh install BUILD   cmake --install to /usr/local (in a mount
#                                 namespace, over overlays) and to another
#                                 prefix: the executable, the man pages, the
#                                 completions in their shells, the uninstall
#                                 beside the Debian package and without the
#                                 build folder
# install_test.sh package BUILD [hardened|unchecked [EMULATOR...]]
#                                 cpack -G DEB: contents, control fields
#                                 (the architecture the executable's), lintian,
#                                 the executable's help (through EMULATOR in
#                                 a cross build), the copyright file and
#                                 changelog, and with "hardened" the
#                                 executable's hardening
# Exit status 77 means skipped.
set -euo pipefail
mode=$1
build=$2
hardening=${3:-unchecked}
# What runs a cross build's executable: the emulator's words.
emulator=("${@:4}")
# The install test runs again inside a mount namespace, with the same
# scratch folder, which the outer run removes.
if [ -n "${NTPCHECK_INSTALL_OVERLAY:-}" ]; then
    scratch=$NTPCHECK_INSTALL_OVERLAY
else
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
usage_line='usage: ntpcheck [-h] [-p PORT] [-w WAIT] [-v] [-r] host'

# check_help [EMULATOR...] EXE
check_help() {
    local out
    out=$("$@" -h)
    [ "$(head -n 1 <<<"$out")" = "$usage_line" ] || fail "help of $*: $out"
}

# check_plugin [EMULATOR...] EXE: the plugin's version, with the status
# that monitoring engines read as UNKNOWN.
check_plugin() {
    local out status=0
    out=$("$@" --version) || status=$?
    if [ "$status" != 3 ] || [ "$out" != "check_ntp_server $version (ntpcheck)" ]; then
        fail "check_ntp_server --version of $*: status $status, '$out'"
    fi
}

case $mode in
install)
    # The README's source install for real, `cmake --install BUILD --strip`
    # to /usr/local (and fish's completion to /etc/fish/completions), and
    # its Debian package installed beside it, in a mount namespace of the
    # test's own where /usr, /etc and /var are overlays whose changes go to
    # scratch folders: the machine's own stay as they are. Then an install
    # to another prefix, and each uninstalled.
    if [ -z "${NTPCHECK_INSTALL_OVERLAY:-}" ]; then
        for layer in usr etc var; do mkdir -p "$scratch/$layer/upper" "$scratch/$layer/work"; done
        # shellcheck disable=SC2016 # expanded by the inner shell
        NTPCHECK_INSTALL_OVERLAY=$scratch unshare --mount sh -c '
            for layer in usr etc var; do
                mount -t overlay overlay \
                    -o "lowerdir=/$layer,upperdir=$1/$layer/upper,workdir=$1/$layer/work" "/$layer" ||
                    exit 1
            done
            shift && exec bash "$@"' _ "$scratch" "$0" "$@" || exit $?
        exit 0
    fi
    source_dir=$(cd "$(dirname "$0")/.." && pwd)
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
    listing() { find /usr/local /etc | LC_ALL=C sort; }
    before=$(listing)
    cmake --install "$build" --strip > /dev/null
    root=/usr/local
    for f in bin/ntpcheck share/man/man1/ntpcheck.1.gz share/man/ru/man1/ntpcheck.1.gz \
        share/doc/ntpcheck/copyright share/doc/ntpcheck/changelog.gz \
        lib/nagios/plugins/check_ntp_server share/man/man1/check_ntp_server.1.gz \
        share/doc/ntpcheck/examples/nagios/check_ntp_server.cfg \
        share/doc/ntpcheck/examples/icinga2/check_ntp_server.conf; do
        [ -f "$root/$f" ] || fail "not installed: $f"
    done
    check_help "$root/bin/ntpcheck"
    check_plugin "$root/lib/nagios/plugins/check_ntp_server"
    # check_renders PAGE: with no warnings at 80 and 100 columns, and
    # within 80 at 80.
    check_renders() {
        local page=$1 width warnings widest
        for width in 80 100; do
            warnings=$(MANWIDTH=$width LC_ALL=C.UTF-8 man --warnings -l "$page" 2>&1 > "$scratch/page")
            [ -z "$warnings" ] || fail "$page at $width columns: $warnings"
            widest=$(col -bx < "$scratch/page" | LC_ALL=C.UTF-8 wc -L)
            [ "$width" = 100 ] || [ "$widest" -le 80 ] || fail "$page is $widest columns wide at 80"
        done
    }
    # The plugin's page renders so, and speaks of every option.
    plugin_page=$root/share/man/man1/check_ntp_server.1.gz
    check_renders "$plugin_page"
    text_plugin=$(MANWIDTH=1000 LC_ALL=C.UTF-8 man -l "$plugin_page" 2>/dev/null | col -bx)
    for want in --hostname --port --timeout --warning --critical --stratum-warning \
        --stratum-critical --distance-warning --distance-critical --chain --chain-depth \
        --time-offset --quiet --extra-opts --every-address -4 -6 --verbose --version \
        --help "ntpcheck $version" "offset=" "root_distance=" "chain="; do
        grep -qF -- "$want" <<<"$text_plugin" || fail "check_ntp_server(1) does not say: $want"
    done

    # The man pages, English (the default) and Russian, render with no
    # warnings at 80 and 100 columns, fit 80, speak of every option and of
    # the lines the program prints, and keep the same sections and options.
    man_en=$root/share/man/man1/ntpcheck.1.gz
    man_ru=$root/share/man/ru/man1/ntpcheck.1.gz
    for page in "$man_en" "$man_ru"; do
        check_renders "$page"
    done
    # No word is broken at a line's end, at 60 to 120 columns: a line may
    # end in a hyphen (ASCII's, or the typesetter's U+2010) only where the
    # page has one, in a compound that stands whole in a page too wide to
    # break a line ("stratum-1").
    broken_words() {
        local page=$1 width=$2
        MANWIDTH=$width LC_ALL=C.UTF-8 man -l "$page" 2> /dev/null | col -bx |
            WIDE=$(MANWIDTH=1000 LC_ALL=C.UTF-8 man --nh -l "$page" 2> /dev/null | col -bx) awk '
                broken != "" {
                    split($0, words, " ")
                    if (index(ENVIRON["WIDE"], broken words[1]) == 0)
                        print broken words[1]
                    broken = ""
                }
                /[^ ](-|\xe2\x80\x90)$/ { n = split($0, words, " "); broken = words[n] }'
    }
    for page in "$man_en" "$man_ru"; do
        for width in 60 80 100 120; do
            broken=$(broken_words "$page" "$width")
            [ -z "$broken" ] || fail "$page at $width columns breaks words: $broken"
        done
    done
    # Under LANG=C, common on servers, the English page as man finds it and
    # the page in the source tree render without a warning, the examples
    # with the English meaning of each Russian label in its place.
    for width in 80 100; do
        for page in ntpcheck "-l $source_dir/doc/ntpcheck.1"; do
            # shellcheck disable=SC2086 # "-l PATH" is two words
            warnings=$(MANWIDTH=$width LC_ALL=C man --warnings $page 2>&1 > "$scratch/page")
            [ -z "$warnings" ] || fail "LC_ALL=C man $page at $width columns: $warnings"
            widest=$(col -bx < "$scratch/page" | LC_ALL=C wc -L)
            [ "$width" = 100 ] || [ "$widest" -le 80 ] || fail "LC_ALL=C man $page is $widest wide"
        done
    done
    text_c=$(MANWIDTH=100 LC_ALL=C man ntpcheck 2>/dev/null | col -bx)
    for want in "[Offset from the host]: -1.1920928955078125e-07" \
        "[Offset from the host]:            5.4836273193359375e-06" \
        "[Leap second warning]: [No warning]" \
        "[Server]        | Stratum | [Reference]     | [Offset]             | [Precision]" \
        "127.0.0.9 - [Connection failed]." "ntpcheck $version"; do
        grep -qF -- "$want" <<<"$text_c" || fail "LC_ALL=C man ntpcheck does not show: $want"
    done
    LC_ALL=C grep -q $'[\x80-\xff]' <<<"$text_c" && fail "LC_ALL=C man ntpcheck shows bytes that are no ASCII"
    rendered() { MANWIDTH=1000 LC_ALL=C.UTF-8 man -l "$1" 2>/dev/null | col -bx; }
    text_en=$(rendered "$man_en")
    text_ru=$(rendered "$man_ru")
    for want in "--port" "--wait" "--verbose" "--recursive" "--help" "Ошибка подключения." \
        "Цикл в цепочке эталонов." "Цепочка эталонов длиннее 16 серверов." "Код KoD: RATE." \
        "Эталон не указан (stratum N)." "Сервер не синхронизирован (stratum N)." \
        "не запрашивается: зарезервированный или групповой адрес." \
        "не запрашивается: адрес обратной петли сервера." "некалиброванные локальные часы" \
        "Смещение относительно хоста:       нет (Код KoD: RATE)" "has no transmit time stamp" \
        "has mode 3, not a server's" "has a transmit time stamp before its receive time stamp" \
        "has a negative round-trip delay: the server held the request longer than the exchange took" \
        "127.0.0.6 - Сервер не синхронизирован (stratum 0)." \
        "Сервер не синхронизирован (корневое расстояние D с)." \
        "- Сервер не синхронизирован (корневое расстояние 17.0005 с)." \
        "не запрашивается: нет маршрута." "не запрашивается: отправка запрещена." \
        "no random numbers for the request" "check_ntp_server(1)" \
        "the local clock was stepped by" \
        "Global Position System" "NTP:" "ntpdig(1)" "chronyc(1)" "chronyd(8)" "ntpq(1)" \
        "ntpcheck $version"; do
        grep -qF -- "$want" <<<"$text_en" || fail "the English man page does not say: $want"
        grep -qF -- "$want" <<<"$text_ru" || fail "the Russian man page does not say: $want"
    done
    for want in "Номер порта" "Время ожидания ответа в секундах" "Вывести подробную информацию" \
        "Проверка по цепочке всех эталонных серверов, вплоть до Stratum 1" "IP адрес NTP сервера"; do
        grep -qF -- "$want" <<<"$text_ru" || fail "the Russian man page does not say: $want"
    done
    grep -qF "IPv4 only" <<<"$text_en" || fail "the English man page does not say: IPv4 only"
    # Section by section, each English name with its Russian one, in order.
    sections() { zcat "$1" | sed -n 's/^\.S[HS] //p'; }
    pairs=$(paste -d '|' <(sections "$man_en") <(sections "$man_ru"))
    want_pairs='NAME|ИМЯ
SYNOPSIS|СИНТАКСИС
DESCRIPTION|ОПИСАНИЕ
OPTIONS|ПАРАМЕТРЫ
REPORTS|ОТЧЁТЫ
The summary|Сводка
The detailed report (\-v)|Подробный отчёт (\-v)
The reference chain (\-r)|Цепочка эталонов (\-r)
A kiss\-o'"'"'\-death|Ответ KoD (kiss\-o'"'"'\-death)
WHERE THE WALK ENDS|ГДЕ ЗАКАНЧИВАЕТСЯ ОБХОД
THE REPLY|ОТВЕТ
DATES|ДАТЫ
SCRIPTS|СЦЕНАРИИ
EXIT STATUS|КОД ВОЗВРАТА
FILES|ФАЙЛЫ
EXAMPLES|ПРИМЕРЫ
SEE ALSO|СМ. ТАКЖЕ'
    [ "$pairs" = "$want_pairs" ] || fail "the man pages' sections are not in step: $pairs"
    options() { zcat "$1" | grep -E '^\.BR \\-' | grep -F -- '", "'; }
    [ "$(options "$man_en")" = "$(options "$man_ru")" ] ||
        fail "the man pages' options are not in step"
    [ "$(options "$man_en" | wc -l)" = 5 ] || fail "the man pages do not list the five options"
    # man picks the page by the locale.
    if locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
        title_c=$(LANG=C man -P cat ntpcheck 2>/dev/null | col -bx | sed -n 3p)
        title_ru=$(LANG=ru_RU.UTF-8 man -P cat ntpcheck 2>/dev/null | col -bx | sed -n 3p)
        [ "$title_c" = NAME ] || fail "LANG=C man ntpcheck: '$title_c', not NAME"
        [ "$title_ru" = ИМЯ ] || fail "LANG=ru_RU.UTF-8 man ntpcheck: '$title_ru', not ИМЯ"
    else
        fail "the ru_RU.UTF-8 locale is not generated (scripts/test generates it)"
    fi

    # The completions of bash, zsh and fish, each in its own shell, offer
    # the options, nothing where a number is due, and only host names
    # after "--": the same table of cases for all three, each answer sorted.
    # After the install to /usr/local each shell finds its completion with
    # no setup, as Debian 12 ships it; after one to another prefix, with
    # the one line that README gives for it.
    cases=$(cat <<'CASES'
ntpcheck --po|--port
ntpcheck -|--help --port --recursive --verbose --wait -h -p -r -v -w
ntpcheck -p |
ntpcheck -vp |
ntpcheck -rw |
ntpcheck --wa |
ntpcheck --po |
ntpcheck -v lo|localhost
ntpcheck -p 5 lo|localhost
ntpcheck -- -|
ntpcheck -- lo|localhost
ntpcheck -v -- --|
CASES
)
    for shell in bash zsh fish; do
        command -v $shell > /dev/null || fail "$shell is not installed (scripts/test installs it)"
    done
    [ -f /usr/share/bash-completion/bash_completion ] ||
        fail "bash-completion is not installed (scripts/test installs it)"
    sorted() { tr ' ' '\n' | sed '/^$/d' | LC_ALL=C sort -u | paste -sd ' ' -; }
    mkdir -p "$scratch/home"
    # check_completions SETUP_BASH SETUP_ZSH_FPATH SETUP_FISH: each case in
    # each shell, after the given setup (empty for none).
    check_completions() {
        local setup_bash=$1 zsh_fpath=$2 setup_fish=$3 words want shell got n
        complete_bash() {
            local argv
            read -ra argv <<<"$1"
            [ "${1: -1}" = " " ] && argv+=("")
            HOME=$scratch/home bash --norc -c '
                . /usr/share/bash-completion/bash_completion
                eval "$1"; shift
                __load_completion ntpcheck
                COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ntpcheck; echo "${COMPREPLY[*]}"' \
                _ "$setup_bash" "${argv[@]}"
        }
        complete_fish() {
            # shellcheck disable=SC2016 # fish's own variables
            env -u XDG_DATA_DIRS HOME="$scratch/home" fish -c \
                "$setup_fish"'; complete -C $argv[1]' "$1" | cut -f 1
        }
        local lines=()
        while IFS='|' read -r words want; do lines+=("$words"); done <<<"$cases"
        rm -rf "$scratch/zsh" && mkdir "$scratch/zsh"
        HOME=$scratch/home timeout 60 zsh -f "$(dirname "$0")/zsh_complete.zsh" "$zsh_fpath" \
            "$scratch/zsh" "${lines[@]}" || fail "zsh did not complete the cases"
        n=0
        while IFS='|' read -r words want; do
            n=$((n + 1))
            for shell in bash zsh fish; do
                case $shell in
                bash) got=$(complete_bash "$words" | sorted) ;;
                zsh) got=$(sorted < "$scratch/zsh/$n") ;;
                fish) got=$(complete_fish "$words" | sorted) ;;
                esac
                [ "$got" = "$want" ] || fail "$shell completion of '$words' ($4): '$got', not '$want'"
            done
        done <<<"$cases"
    }
    [ -f /usr/local/share/zsh/site-functions/_ntpcheck ] || fail "no zsh completion in site-functions"
    [ -f /etc/fish/completions/ntpcheck.fish ] || fail "no fish completion in /etc/fish/completions"
    check_completions "" "" "true" "installed to /usr/local"

    # The Debian package built (README's cpack line) and installed beside
    # the source install: the build does not change what the source install
    # recorded, and scripts/uninstall then removes the source install, all
    # of it, and nothing of the package. The same with the package
    # installed first; and with the build folder gone.
    record=/usr/local/share/ntpcheck/install_manifest.txt
    [ -f "$record" ] || fail "the install recorded nothing in $record"
    grep -qxF /usr/local/bin/ntpcheck "$record" || fail "$record does not list the executable"
    cp "$record" "$scratch/record"
    (cd "$build" && cpack -G DEB -B "$scratch/deb" > "$scratch/cpack.log") ||
        { cat "$scratch/cpack.log"; fail "cpack -G DEB"; }
    cmp -s "$record" "$scratch/record" || fail "building the package changed $record"
    grep -q _CPack_Packages "$record" && fail "$record lists cpack's staging folder"
    [ ! -e /usr/share/ntpcheck ] || fail "cpack's staging install left a record in /usr/share/ntpcheck"
    dpkg -i "$scratch"/deb/ntpcheck_*.deb > /dev/null || fail "dpkg -i"
    # expect_only_the_package HOW: the source install is gone, the package
    # whole.
    expect_only_the_package() {
        local left changed
        left=$(comm -13 <(echo "$before") <(listing))
        [ -z "$left" ] || fail "left after scripts/uninstall ($1): $left"
        changed=$(dpkg -V ntpcheck 2>&1)
        [ -z "$changed" ] || fail "scripts/uninstall ($1) changed the package: $changed"
        [ -x /usr/bin/ntpcheck ] || fail "scripts/uninstall ($1) removed the package's executable"
    }
    "$source_dir/scripts/uninstall" > "$scratch/uninstall.log"
    grep -qxF "removed '/usr/local/bin/ntpcheck'" "$scratch/uninstall.log" ||
        fail "scripts/uninstall did not remove the executable: $(cat "$scratch/uninstall.log")"
    expect_only_the_package "source install first"
    cmake --install "$build" --strip > /dev/null
    "$source_dir/scripts/uninstall" > /dev/null
    expect_only_the_package "package first"
    # A source install over the package's own files (--prefix /usr): the
    # uninstall keeps every file the package owns, says so, and removes the
    # rest, its record among them.
    cmake --install "$build" --prefix /usr --strip > /dev/null
    "$source_dir/scripts/uninstall" --prefix /usr > "$scratch/uninstall.log" 2>&1 ||
        fail "scripts/uninstall --prefix /usr: $(cat "$scratch/uninstall.log")"
    [ -x /usr/bin/ntpcheck ] || fail "scripts/uninstall --prefix /usr removed the package's executable"
    [ -f /usr/share/man/man1/ntpcheck.1.gz ] || fail "scripts/uninstall --prefix /usr removed the package's man page"
    grep -qxF "kept /usr/bin/ntpcheck: the package ntpcheck owns it" "$scratch/uninstall.log" ||
        fail "scripts/uninstall --prefix /usr did not say what it kept: $(cat "$scratch/uninstall.log")"
    [ ! -e /usr/share/ntpcheck ] || fail "scripts/uninstall --prefix /usr left its record"
    dpkg --purge ntpcheck > /dev/null || fail "dpkg --purge"
    # A folder the install made that holds someone else's file now: the
    # uninstall keeps it and that file, and goes on with the rest.
    cmake --install "$build" --strip > /dev/null
    echo "mine" > /usr/local/share/doc/ntpcheck/NOTES
    "$source_dir/scripts/uninstall" > "$scratch/uninstall.log" 2>&1 ||
        fail "scripts/uninstall failed on a folder with another file: $(cat "$scratch/uninstall.log")"
    [ "$(cat /usr/local/share/doc/ntpcheck/NOTES)" = mine ] || fail "scripts/uninstall removed another's file"
    # (And its parent where the install made that too.)
    left=$(LC_ALL=C comm -13 <(echo "$before") <(listing) | grep -vx /usr/local/share/doc || true)
    [ "$left" = "$(printf '%s\n' /usr/local/share/doc/ntpcheck /usr/local/share/doc/ntpcheck/NOTES)" ] ||
        fail "after scripts/uninstall beside another's file, left: $left"
    rm -r /usr/local/share/doc/ntpcheck
    grep -qx /usr/local/share/doc <<<"$before" || rmdir /usr/local/share/doc

    # Without the build folder (hidden under an empty one, in this mount
    # namespace), the record under the prefix is all the uninstall needs;
    # without the record, it says where to look, and fails.
    cmake --install "$build" --strip > /dev/null
    mount -t tmpfs none "$build"
    "$source_dir/scripts/uninstall" > /dev/null
    left=$(comm -13 <(echo "$before") <(listing))
    [ -z "$left" ] || fail "left after scripts/uninstall without the build folder: $left"
    if "$source_dir/scripts/uninstall" 2> "$scratch/err"; then
        fail "scripts/uninstall with nothing installed succeeded"
    fi
    grep -qF "$record" "$scratch/err" || fail "scripts/uninstall does not say where to look: $(cat "$scratch/err")"
    umount "$build"

    # Another prefix: with its bin on PATH, each shell needs the one line
    # that README gives.
    # (fish loads a command's completion only once the command is on PATH.)
    prefix=$scratch/opt/ntpcheck
    cmake --install "$build" --prefix "$prefix" > /dev/null
    PATH=$prefix/bin:$PATH check_completions "source $prefix/share/bash-completion/completions/ntpcheck" \
        "$prefix/share/zsh/site-functions" \
        "set -p fish_complete_path $prefix/share/fish/vendor_completions.d" "installed to $prefix"
    "$source_dir/scripts/uninstall" --prefix "$prefix" > /dev/null
    [ ! -e "$scratch/opt" ] || fail "left after scripts/uninstall: $(find "$scratch/opt")"
    rm -f "$build/install_manifest.txt"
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
    dpkg-deb -f "$deb" Depends | grep -q 'libc6 (>= ' || fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    # libgnutls30t64 where the release moved to a 64-bit time_t (Debian 13).
    dpkg-deb -f "$deb" Depends | grep -qE 'libgnutls30(t64)? \(>= ' ||
        fail "Depends: $(dpkg-deb -f "$deb" Depends)"
    contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
    [ "$(dpkg-deb -f "$deb" Suggests)" = bash-completion ] || fail "Suggests: $(dpkg-deb -f "$deb" Suggests)"
    for f in ./usr/bin/ntpcheck ./usr/share/man/man1/ntpcheck.1.gz \
        ./usr/lib/nagios/plugins/check_ntp_server ./usr/share/man/man1/check_ntp_server.1.gz \
        ./usr/share/doc/ntpcheck/examples/nagios/check_ntp_server.cfg \
        ./usr/share/doc/ntpcheck/examples/icinga2/check_ntp_server.conf \
        ./usr/share/man/ru/man1/ntpcheck.1.gz ./usr/share/bash-completion/completions/ntpcheck \
        ./usr/share/zsh/vendor-completions/_ntpcheck \
        ./usr/share/fish/vendor_completions.d/ntpcheck.fish \
        ./usr/share/doc/ntpcheck/copyright ./usr/share/doc/ntpcheck/changelog.gz; do
        grep -qxF "$f" <<<"$contents" || fail "not in the package: $f"
    done
    grep -q '^\./usr/share/ntpcheck' <<<"$contents" && fail "the package holds an install's record"
    dpkg-deb -x "$deb" "$scratch/root"
    exe=$scratch/root/usr/bin/ntpcheck
    # The package is of its executable's architecture: the host's, or in a
    # cross build the target's, whose executable runs under the emulator.
    # Which architecture an executable is, packaging/architectures says by
    # its machine (and a word of its flags: ARM's float ABI).
    # GnuTLS is the plugin's alone: ntpcheck needs no library of it.
    plugin=$scratch/root/usr/lib/nagios/plugins/check_ntp_server
    LC_ALL=C readelf -d "$plugin" | grep -q 'NEEDED.*libgnutls' || fail "the plugin needs no GnuTLS"
    LC_ALL=C readelf -d "$exe" | grep -q 'NEEDED.*libgnutls' && fail "ntpcheck needs GnuTLS"
    header=$(LC_ALL=C readelf -h "$exe")
    machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
    flags=$(sed -n 's/^ *Flags: *//p' <<<"$header")
    # shellcheck source=scripts/lib/architectures.sh
    . "$(dirname "$0")/../scripts/lib/architectures.sh"
    arch=
    for candidate in $(architectures); do
        shows=$(architecture_field "$candidate" machine)
        name=${shows%%,*}
        [ "${name//_/ }" = "$machine" ] || continue
        [ "$shows" = "$name" ] || [[ $flags == *"${shows#*,}"* ]] || continue
        arch=$candidate
    done
    [ -n "$arch" ] || fail "packaging/architectures has no architecture of the machine '$machine' ($flags)"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] ||
        fail "Architecture field $(dpkg-deb -f "$deb" Architecture) for an executable of $arch"
    check_help "${emulator[@]}" "$exe"
    version=$(dpkg-deb -f "$deb" Version)
    check_plugin "${emulator[@]}" "$scratch/root/usr/lib/nagios/plugins/check_ntp_server"

    # The copyright file in the machine-readable form, the changelog
    # starting with the packaged version, released (unstable) or not yet
    # (UNRELEASED).
    doc=$scratch/root/usr/share/doc/ntpcheck
    head -n 1 "$doc/copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright is not in the machine-readable form"
    grep -qx 'License: Expat' "$doc/copyright" || fail "copyright names no Expat (MIT) licence"
    version=$(dpkg-deb -f "$deb" Version)
    top=$(zcat "$doc/changelog.gz" | head -n 1)
    [ "$top" = "ntpcheck ($version) unstable; urgency=medium" ] ||
        [ "$top" = "ntpcheck ($version) UNRELEASED; urgency=medium" ] ||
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
    # arm64's branch protection: return addresses signed (paciasp) and
    # branch targets marked (bti) in the program's own functions.
    if [ "$hardening" = hardened ] && [ "$arch" = arm64 ]; then
        objdump="$(architecture_field arm64 triplet)-objdump"
        code=$("$objdump" -d "$exe") || fail "$objdump -d"
        for instruction in paciasp 'bti[[:space:]]+c'; do
            grep -qE "[[:space:]]$instruction" <<<"$code" || fail "no $instruction in $exe"
        done
    fi
    ;;
*)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
