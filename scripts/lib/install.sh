# shellcheck shell=bash
# Installing what the scripts need, from Debian's packages.

# apt-get waits up to 10 minutes for dpkg's lock, which another run on the
# same machine (or the machine's own updates) may hold.
APT_WAIT=(-o DPkg::Lock::Timeout=600)
# The scripts of one machine take turns at what changes the system (CI
# runs several at once): apt-get update fails, rather than waits, on the
# package lists' lock that another holds, and useradd on /etc/passwd's.
INSTALL_LOCK=/run/lock/ntpcheck-install.lock

# with_install_lock COMMAND...: COMMAND, holding the lock (as root).
with_install_lock() {
    mkdir -p "$(dirname "$INSTALL_LOCK")"
    (
        flock 9
        "$@"
    ) 9> "$INSTALL_LOCK"
}

# installed PACKAGE: whether PACKAGE is installed; without an
# architecture (PACKAGE:ARCH), this machine's own or one of all
# architectures, not another architecture's of the same name (multiarch).
installed() {
    case $1 in
    *:*) dpkg-query -W -f='${Status}\n' "$1" 2> /dev/null | grep -q '^install ok installed$' ;;
    *)
        dpkg-query -W -f='${Status} ${Architecture}\n' "$1" 2> /dev/null |
            grep -qE "^install ok installed ($(dpkg --print-architecture)|all)$"
        ;;
    esac
}

# install_missing PACKAGE...: installs the Debian packages that are not
# there yet, with one apt-get update first unless the package lists are
# fresh. Needs root only when something is missing.
install_missing() {
    local missing=()
    local package
    for package in "$@"; do
        installed "$package" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages: ${missing[*]} (run as root to install them)" >&2
        return 1
    fi
    echo "installing: ${missing[*]}"
    with_install_lock apt_install "${missing[@]}"
}

# apt_install PACKAGE...: installs them, with one apt-get update first
# unless the package lists are fresh.
apt_install() {
    export DEBIAN_FRONTEND=noninteractive
    # One update a run: lists fetched in the last hour (by the script before
    # this one, say) are used as they are.
    refresh_lists
    apt-get "${APT_WAIT[@]}" install -y --no-install-recommends "$@"
}

# add_architecture ARCH: lets apt install ARCH's packages beside the host's
# (multiarch: a cross build's libgnutls28-dev:ARCH). The package lists of
# ARCH come with the next install's update, which a list missing for an
# architecture asks for however fresh the others are: added before the
# first install, one update fetches them all. Needs root only when ARCH
# is new.
add_architecture() {
    local arch=$1
    [ "$arch" = "$(dpkg --print-architecture)" ] && return 0
    dpkg --print-foreign-architectures | grep -qx "$arch" && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing architecture: $arch (run as root to add it)" >&2
        return 1
    fi
    echo "adding the architecture $arch"
    with_install_lock dpkg --add-architecture "$arch"
}

# lists_fresh: whether the package lists were fetched in the last hour,
# every architecture's.
lists_fresh() {
    local arch
    find /var/lib/apt/lists -maxdepth 1 -name '*_Packages*' -mmin -60 2>/dev/null | grep -q . ||
        return 1
    for arch in $(dpkg --print-foreign-architectures); do
        find /var/lib/apt/lists -maxdepth 1 -name "*binary-${arch}_Packages*" 2>/dev/null |
            grep -q . || return 1
    done
}

# unpack_target_packages ARCH ROOT PACKAGE...: ARCH's PACKAGEs and the
# libraries they need, downloaded from Debian and unpacked into ROOT, not
# installed: a cross build's libraries (GnuTLS for the plugin), which then
# need not be of the very version of the host's C library, as multiarch
# would have them (an architecture's security update lags the host's at
# times). What the cross compiler brings (the C library, its runtime) is
# left out. Kept in ROOT for the next run with the same packages.
unpack_target_packages() {
    local arch=$1 root=$2
    shift 2
    local wanted="$arch $*"
    [ "$(cat "$root/.unpacked" 2>/dev/null)" != "$wanted" ] || return 0
    add_architecture "$arch" || return 1
    if [ "$(id -u)" -eq 0 ]; then
        with_install_lock refresh_lists
    fi
    local names
    names=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances "${@/%/:$arch}" |
        sed -n "s/^\([a-z0-9][a-z0-9.+-]*\):$arch\$/\1/p" |
        grep -vE '^(libc6|libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt1|libcrypt-dev|libgcc-s1|gcc-[0-9]+-base|libstdc\+\+6|libatomic1|rpcsvc-proto|libnsl2|libnsl-dev|libtirpc3t?6?4?|libtirpc-dev|libtirpc-common)$' |
        sort -u)
    [ -n "$names" ] || {
        echo "no packages of $arch for $*" >&2
        return 1
    }
    local debs name
    local -a packages=()
    for name in $names; do
        packages+=("$name:$arch")
    done
    debs=$(mktemp -d)
    (cd "$debs" && apt-get download "${packages[@]}" > /dev/null) || {
        rm -rf "$debs"
        return 1
    }
    rm -rf "$root"
    mkdir -p "$root"
    for name in "$debs"/*.deb; do
        dpkg -x "$name" "$root"
    done
    rm -rf "$debs"
    echo "$wanted" > "$root/.unpacked"
}

# refresh_lists: the package lists fetched unless fresh, as apt_install
# does before it installs.
refresh_lists() {
    lists_fresh || apt-get "${APT_WAIT[@]}" update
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
    with_install_lock localedef -i "${name%.*}" -f "${name#*.}" "$name"
}

# fetch_peers DIR PACKAGE...: the NTP servers the tests run beside chronyd
# (ntpsec, openntpd, ntpd-rs) and nagios4-core, the Nagios engine that runs
# the plugin (the package nagios4 depends on monitoring-plugins, which the
# tests must not have), from Debian's packages, each unpacked into
# DIR/PACKAGE once (the servers conflict with chrony in apt, so they are
# not installed); and the system user ntpd that openntpd runs as. What
# cannot be had is said, and its tests skip. Runs that share DIR take
# turns (DIR/.lock), and a package appears there whole or not at all.
fetch_peers() {
    local dir=$1
    shift
    mkdir -p "$dir"
    (
        flock 9
        fetch_peers_now "$dir" "$@"
    ) 9> "$dir/.lock"
    if ! getent passwd ntpd > /dev/null; then
        if [ "$(id -u)" -eq 0 ]; then
            with_install_lock make_user_ntpd
        else
            echo "no user ntpd (run as root to make it): openntpd's tests will be skipped" >&2
        fi
    fi
}

# fetch_peers_now DIR PACKAGE...: fetch_peers's downloads, each unpacked
# beside DIR/PACKAGE and then moved there.
fetch_peers_now() {
    local dir=$1 package
    shift
    for package in "$@"; do
        [ -d "$dir/$package/usr" ] && continue
        rm -rf "${dir:?}/$package" "$dir/$package.new" "$dir/$package"_*.deb
        # Package lists that install_missing did not need may be absent:
        # then one update, as root, before the second try.
        if ! (cd "$dir" && apt-get -q -o APT::Sandbox::User=root download "$package") &&
            ! { [ "$(id -u)" -eq 0 ] && with_install_lock apt-get "${APT_WAIT[@]}" update &&
                (cd "$dir" && apt-get -q -o APT::Sandbox::User=root download "$package"); }; then
            echo "cannot download $package: its tests will be skipped" >&2
            continue
        fi
        dpkg -x "$dir/$package"_*.deb "$dir/$package.new"
        rm -f "$dir/$package"_*.deb
        mv "$dir/$package.new" "$dir/$package"
    done
}

# make_user_ntpd: the system user ntpd, unless another run made it first.
make_user_ntpd() {
    getent passwd ntpd > /dev/null ||
        useradd --system --home-dir /run/openntpd --no-create-home --shell /usr/sbin/nologin ntpd
}
