# shellcheck shell=bash
# install_missing PACKAGE...: installs the Debian packages that are not
# there yet, with one apt-get update first. Needs root only when something
# is missing.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# ensure_locale NAME: generates the locale NAME (such as ru_RU.UTF-8) where
# it is missing; needs root then.
ensure_locale() {
    local name=$1
    local normal=${name%.*}.utf8
    locale -a 2>/dev/null | grep -qix "$normal" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing locale: $name (run as root to generate it)" >&2
        return 1
    fi
    echo "generating the locale $name"
    localedef -i "${name%.*}" -f "${name#*.}" "$name"
}
