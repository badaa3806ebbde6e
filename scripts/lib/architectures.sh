# shellcheck shell=bash
# packaging/architectures, the table of Debian's architectures, as the
# scripts read it.
ARCHITECTURES=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/packaging/architectures

# architectures: each architecture of the table, one a line.
architectures() {
    awk '!/^#/ && NF { print $1 }' "$ARCHITECTURES"
}

# architecture_field ARCH COLUMN: ARCH's value in COLUMN (triplet,
# processor, compiler, emulator, machine, suite, past2038, skips, since:
# the names of the table's header line); fails when the table has no such
# row or column.
architecture_field() {
    awk -v arch="$1" -v name="$2" '
        $1 == "#" && $2 == "arch" { for (i = 2; i <= NF; i++) column[$i] = i - 1 }
        !/^#/ && $1 == arch && (name in column) { print $column[name]; found = 1; exit }
        END { exit !found }' "$ARCHITECTURES"
}

# host_architecture: Debian's name for this machine's architecture.
host_architecture() {
    dpkg --print-architecture
}
