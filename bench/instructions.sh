#!/bin/sh
# The instructions (callgrind) each workload of the benchmark executes, for
# an earlier build and this one in the same run, on volumes made alike, and
# their ratio: this one's over the earlier one's. Unlike the times of
# bench/run.sh the counts do not move with the host's load; they move a
# little with the length of the paths and the environment, the same for
# both builds.
#   bench/instructions.sh EARLIER_BUILD_DIR BUILD_DIR
# Workloads: qpwd with a volume mounted (start-up); a 16 MiB file in and out
# as raw data, MacBinary and text; and qcopy -r, qls -l, qrename and qdel of
# N small files on 256 MiB and of N empty files on 2 GiB (N 2000 and 10000).
# Needs valgrind.
set -eu
[ $# -eq 2 ] || { echo "usage: $0 EARLIER_BUILD_DIR BUILD_DIR" >&2; exit 2; }
EARLIER=$(cd "$1" && pwd) OURS=$(cd "$2" && pwd)
for b in "$EARLIER" "$OURS"; do
    [ -x "$b/qcopy" ] || { echo "$0: no qcopy in $b" >&2; exit 2; }
done
command -v valgrind > /dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-instructions.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
cd "$WORK"
# Each build keeps its mounted volume in a home of its own.
mkdir home-earlier home-ours
export LC_ALL=C HOME="$WORK/home-ours"
as() { [ "$1" = "$EARLIER" ] && echo "$WORK/home-earlier" || echo "$WORK/home-ours"; }
# count BUILD DIR COMMAND ARG...: the instructions of one run of the
# build's command, started in DIR.
count() {
    b=$1 dir=$2
    shift 2
    (cd "$dir" && HOME=$(as "$b") valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 > /dev/null |
        awk '/refs:/ { gsub(",", "", $NF); print $NF }')
}
# row LABEL EARLIER_COUNT OUR_COUNT
row() {
    printf '| %-38s | %13s | %13s | %6s |\n' "$1" "$2" "$3" "$(awk -v a="$3" -v b="$2" 'BEGIN { printf "%.3f", a / b }')"
}
# both LABEL DIR OPERATION ARG...: the row of one operation run by each build.
both() {
    label=$1 dir=$2 op=$3
    shift 3
    a=$(count "$EARLIER" "$dir" "$EARLIER/$op" "$@")
    b=$(count "$OURS" "$dir" "$OURS/$op" "$@")
    row "$label" "$a" "$b"
}
# mount_copies IMAGE: a copy of IMAGE mounted by each build, as its current volume.
mount_copies() {
    for b in "$EARLIER" "$OURS"; do
        copy=$WORK/$(basename "$(as "$b")").img
        cp --sparse=always "$1" "$copy"
        HOME=$(as "$b") "$b/qmount" "$copy" > /dev/null
    done
}
unmount_copies() {
    for b in "$EARLIER" "$OURS"; do HOME=$(as "$b") "$b/qumount" > /dev/null; done
    rm -f "$WORK"/home-*.img
}

echo "| workload | earlier | this build | ratio |"
echo "|---|---|---|---|"
dd if=/dev/zero of=conv.img bs=1M count=256 status=none
"$OURS/qformat" -l Conv conv.img > /dev/null
head -c $((16 * 1024 * 1024)) /dev/urandom > big.dat
base64 -w 76 big.dat | head -c $((16 * 1024 * 1024)) > big.txt
"$OURS/qcopy" -r big.dat :big.dat
"$OURS/qcopy" -t big.txt :big.txt
"$OURS/qcopy" -m :big.dat big.bin
"$OURS/qumount" > /dev/null
mount_copies conv.img
both "start-up: qpwd, a volume mounted" . qpwd
for c in "r big.dat raw" "m big.bin MacBinary" "t big.txt text"; do
    set -- $c
    for b in "$EARLIER" "$OURS"; do HOME=$(as "$b") "$b/qdel" :new > /dev/null 2>&1 || true; done
    both "16 MiB $3 in" . qcopy "-$1" "$2" :new
    both "16 MiB $3 out" . qcopy "-$1" :big.dat "out.$1"
    rm -f "out.$1"
done
unmount_copies
rm -f conv.img big.*

# make_files DIR N KIND: N files f1 .. fN, each one short line or empty.
make_files() {
    mkdir "$1"
    seq 1 "$2" | (cd "$1" && if [ "$3" = small ]; then
        awk '{ f = "f" $1; print "small file " $1 > f; close(f) }'
    else
        xargs touch
    fi)
}
for spec in "256 small 2000" "256 small 10000" "2048 empty 2000" "2048 empty 10000"; do
    set -- $spec
    size=$1 kind=$2 n=$3
    rm -rf src && make_files src "$n" "$kind"
    : > fresh.img
    truncate -s $((size * 1024 * 1024)) fresh.img
    "$OURS/qformat" -l Many fresh.img > /dev/null
    "$OURS/qmkdir" :Many :Other
    "$OURS/qumount" > /dev/null
    mount_copies fresh.img
    # shellcheck disable=SC2046 # the file names, one word each
    both "$size MiB, $n $kind files: qcopy -r" src qcopy -r $(cd src && echo *) :Many
    both "$size MiB, $n $kind files: qls -l" . qls -l :Many
    both "$size MiB, $n $kind files: qrename" . qrename ':Many:*' :Other
    both "$size MiB, $n $kind files: qdel" . qdel ':Other:*'
    unmount_copies
    rm -f fresh.img
done
