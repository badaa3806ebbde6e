# fish completion for ntpcheck: the options, nothing where a port or a
# time limit is due, host names otherwise, and only host names after "--".

# Whether "--" stands among the words before the one being completed.
function __ntpcheck_after_dashdash
    for word in (commandline -opc)[2..-1]
        test "$word" = -- && return 0
    end
    return 1
end

# Whether the word before is -p or -w, alone or closing a group (-vp), or
# --port or --wait or a prefix of them: a number is due.
function __ntpcheck_number_due
    __ntpcheck_after_dashdash && return 1
    set -l words (commandline -opc)
    set -q words[2] || return 1
    string match -qr -- '^(-[^-]*[pw]|--(p|po|por|port|w|wa|wai|wait))$' $words[-1]
end

# Host names: those of the hosts database, localhost among them (which
# fish's own list leaves out), and those fish knows from ssh; only those
# that begin with the word typed, since fish 4 would offer one that holds
# it anywhere ("ip6-localhost" for "-").
function __ntpcheck_hosts
    set -l typed (string escape --style=regex -- (commandline -ct))
    begin
        getent hosts | string replace -r '^\S+\s+' '' | string split -n ' '
        __fish_print_hostnames
    end | string match -r -e -- "^$typed"
end

function __ntpcheck_option_due
    not __ntpcheck_after_dashdash && not __ntpcheck_number_due
end

complete -c ntpcheck -f
complete -c ntpcheck -n __ntpcheck_option_due -s h -l help -d 'show the help and exit'
complete -c ntpcheck -n __ntpcheck_option_due -s p -l port -x -d 'UDP port (default 123)'
complete -c ntpcheck -n __ntpcheck_option_due -s w -l wait -x -d 'time limit in seconds (default 5)'
complete -c ntpcheck -n __ntpcheck_option_due -s v -l verbose -d 'the detailed report'
complete -c ntpcheck -n __ntpcheck_option_due -s r -l recursive -d 'walk the chain up to stratum 1'
complete -c ntpcheck -n 'not __ntpcheck_number_due' -a '(__ntpcheck_hosts)' -d host
