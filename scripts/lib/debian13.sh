# shellcheck shell=bash
# The suite on Debian 13 from a Debian 12 machine (or any other): a minimal
# Debian 13 root of its own, made once with debootstrap and kept outside the
# checkout, so that the next run, from any clone, reuses it and downloads
# nothing; README's test command run in it on a clean clone of the
# checkout's HEAD, in a mount namespace of its own, so that every mount
# goes when the run ends, however it ends.

# Where the root is kept (NTPCHECK_DEBIAN13_ROOT to choose another place).
# shellcheck disable=SC2034 # for the scripts that source this
DEBIAN13_ROOT=${NTPCHECK_DEBIAN13_ROOT:-/var/cache/ntpcheck/debian13}
# ntpsec, openntpd and ntpd-rs, fetched once into the root and kept there.
DEBIAN13_PEERS=/var/cache/ntpcheck/peers

# make_debian13_root ROOT: debootstrap's minimal Debian 13 (minbase) in
# ROOT, unless a complete one is there; what the suite needs, scripts/test
# installs in it as on a fresh machine. A root left half made (an
# interrupted run) is made anew. Runs that want the same root take turns
# (ROOT.lock): the second finds the first's.
make_debian13_root() {
    local root=$1
    [ -f "$root/etc/ntpcheck-root" ] && return 0
    mkdir -p "$(dirname "$root")"
    (
        flock 9
        make_debian13_root_now "$root"
    ) 9> "$root.lock"
}

# make_debian13_root_now ROOT: make_debian13_root, holding its lock.
make_debian13_root_now() {
    local root=$1
    [ -f "$root/etc/ntpcheck-root" ] && return 0
    install_missing debootstrap
    echo "making a Debian 13 root in $root"
    rm -rf "$root.new"
    debootstrap --variant=minbase trixie "$root.new" http://deb.debian.org/debian
    # No service starts in it: chrony's installation would start a chronyd
    # that steers this machine's clock.
    printf '#!/bin/sh\nexit 101\n' > "$root.new/usr/sbin/policy-rc.d"
    chmod 755 "$root.new/usr/sbin/policy-rc.d"
    touch "$root.new/etc/ntpcheck-root"
    rm -rf "$root"
    mv "$root.new" "$root"
}

# in_debian13 ROOT SOURCE ARG...: `scripts/test ARG...` in ROOT on a clone of
# SOURCE's HEAD, as root, with CI and NTPCHECK_WERROR passed on; its status
# is the suite's. The root is a mount point of its own (the root folder
# bound onto itself, as on a machine), with /proc, /sys, /dev (its
# pseudo-terminals among it), and fresh /tmp and /run, in a private mount
# namespace: nothing is mounted on this machine, and nothing stays mounted.
in_debian13() {
    local root=$1 source=$2
    shift 2
    # shellcheck disable=SC2016 # expanded by the inner shell
    unshare --mount --propagation private bash -euc '
        root=$1 source=$2 peers=$3
        shift 3
        mount --bind "$root" "$root"
        mount -t proc proc "$root/proc"
        mount --rbind /sys "$root/sys"
        mount --rbind /dev "$root/dev"
        mount -t tmpfs tmpfs "$root/tmp"
        mount -t tmpfs tmpfs "$root/run"
        # The install lock of this machine, which runs in the same root share.
        mkdir -p /run/lock "$root/run/lock"
        mount --bind /run/lock "$root/run/lock"
        cp /etc/resolv.conf "$root/etc/resolv.conf"
        git clone -q "$source" "$root/tmp/ntpcheck"
        echo "scripts/test $* on Debian $(. "$root/etc/os-release" && echo "$VERSION_ID"), on a clone of $(git -C "$source" rev-parse --short HEAD)"
        exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            CI="${CI:-}" NTPCHECK_WERROR="${NTPCHECK_WERROR:-}" NTPCHECK_PEERS_DIR="$peers" \
            bash -c "cd /tmp/ntpcheck && exec scripts/test \"\$@\"" scripts/test "$@"
    ' in_debian13 "$root" "$source" "$DEBIAN13_PEERS" "$@"
}
