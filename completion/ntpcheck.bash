# bash completion for ntpcheck
_ntpcheck() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local i
    # After a lone "--" every word is the host.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
            return
        fi
    done
    # A number is due after -p or -w, alone or closing a group (-vp), and
    # after --port or --wait or a prefix of them: nothing to offer.
    case $prev in
        --p|--po|--por|--port|--w|--wa|--wai|--wait)
            COMPREPLY=()
            return
            ;;
        -[pw] | -[!-]*[pw])
            COMPREPLY=()
            return
            ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '-h --help -p --port -w --wait -v --verbose -r --recursive' -- "$cur")
    else
        mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
    fi
}
complete -F _ntpcheck ntpcheck
