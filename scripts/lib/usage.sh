# shellcheck shell=bash
# What a script says when its arguments are not its own.

# usage_error USAGE WHAT: a script's arguments are not its own; says so,
# with its usage, and ends it with status 2.
usage_error() {
    echo "unknown argument: $2" >&2
    echo "usage: $1" >&2
    exit 2
}

# no_arguments USAGE ARG...: for a script that takes none.
no_arguments() {
    local usage=$1
    shift
    [ $# -eq 0 ] || usage_error "$usage" "$*"
}
