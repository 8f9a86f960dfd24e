#!/bin/sh
# HFS+ against HFS: listing a folder of many entries and reading one large
# file, the same content on each, medians of ROUNDS runs, alternating.
#   bench/hfsplus.sh BUILD_DIR
# Environment: ENTRIES (default 100000; an HFS folder holds at most 65535,
# so HFS's entries lie in two folders of half as many, listed in one run),
# BIG_MIB (default 1024), ROUNDS (default 5). The HFS+ volume is built by
# make-plus-bench.pl, the HFS one by our commands. Not a test: the figures
# depend on the machine and its load.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
M="$BUILD/bench/bench_measure"
Q="$BUILD"
ENTRIES=${ENTRIES:-100000}
BIG_MIB=${BIG_MIB:-1024}
ROUNDS=${ROUNDS:-5}
HALF=$((ENTRIES / 2))
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-bench-plus.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export LC_ALL=C
cd "$WORK"
mkdir home-plus home-hfs

echo "HFS+ against HFS: $ENTRIES entries, a file of $BIG_MIB MiB, medians of $ROUNDS runs"
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > big.dat

# HFS+: the catalog byte by byte, the large file's bytes at their extent.
# HFS+ in one folder, and in two as HFS.
at=$(perl "$HERE/make-plus-bench.pl" plus.img "$ENTRIES" "$BIG_MIB")
dd if=big.dat of=plus.img bs=1M seek="$at" oflag=seek_bytes conv=notrunc status=none
HOME=$WORK/home-plus "$Q/qmount" plus.img > /dev/null 2>&1
mkdir home-split
perl "$HERE/make-plus-bench.pl" split.img "$ENTRIES" 1 split > /dev/null
HOME=$WORK/home-split "$Q/qmount" split.img > /dev/null 2>&1

# HFS: the same files copied in by our commands.
: > hfs.img
truncate -s $(((BIG_MIB + 256) * 1024 * 1024)) hfs.img
HOME=$WORK/home-hfs "$Q/qformat" -l Bench hfs.img > /dev/null
mkdir src
(
    export HOME=$WORK/home-hfs
    "$Q/qmkdir" :Many :Many:P1 :Many:P2
    cd src
    for part in 1 2; do
        seq $(((part - 1) * HALF + 1)) $((part * HALF)) | sed 's/^/f/' > ../names
        xargs touch < ../names
        # shellcheck disable=SC2016 # the names are the inner shell's arguments
        xargs -n 20000 sh -c 'q=$0 d=$1; shift; "$q" -r "$@" "$d"' "$Q/qcopy" ":Many:P$part" < ../names
        rm -f ./*
    done
    "$Q/qcopy" -r ../big.dat :Big
)
rm -rf src names
sync

plus() { echo "HOME=$WORK/home-plus; export HOME; $1"; }
halves() { echo "HOME=$WORK/home-split; export HOME; $1"; }
hfs() { echo "HOME=$WORK/home-hfs; export HOME; $1"; }
set -- $("$M" "$ROUNDS" \
    "" "$(plus "$Q/qls -1 :Many > /dev/null")" \
    "" "$(hfs "$Q/qls -1 :Many:P1 :Many:P2 > /dev/null")" \
    "" "$(halves "$Q/qls -1 :Many:P1 :Many:P2 > /dev/null")" \
    "rm -f out.dat" "$(plus "$Q/qcopy -r :Big out.dat")" \
    "rm -f out.dat" "$(hfs "$Q/qcopy -r :Big out.dat")")
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf '\n| %-36s | %10s | %10s | %6s |\n' "work" "HFS+ ms" "HFS ms" "ratio"
printf '|%s|%s|%s|%s|\n' "--------------------------------------" "------------" "------------" "--------"
printf '| %-36s | %10s | %10s | %6s |\n' "qls -1 of $ENTRIES entries in 2 folders" "$(ms "$5")" "$(ms "$3")" "$(ratio "$5" "$3")"
printf '| %-36s | %10s | %10s | %6s |\n' "the same, HFS+'s in 1 folder" "$(ms "$1")" "$(ms "$3")" "$(ratio "$1" "$3")"
printf '| %-36s | %10s | %10s | %6s |\n' "qcopy -r of a $BIG_MIB MiB file" "$(ms "$7")" "$(ms "$9")" "$(ratio "$7" "$9")"
echo
echo "Peak resident set: qls of 1 folder $(($2 / 1024)) MiB, of 2 $(($6 / 1024)) MiB (HFS $(($4 / 1024)) MiB), qcopy $(($8 / 1024)) MiB (HFS $((${10} / 1024)) MiB)"
