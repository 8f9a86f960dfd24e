#!/bin/sh
# Times qcopy against cp: a 64 MiB host file copied raw onto a fresh volume
# image and back out, then out and in again as MacBinary, BinHex and text,
# then 1000 small files copied into one directory and listed with qls -l.
# Not a test; run after building:
#   bench/copy_bench.sh BUILD_DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
[ -x "$BUILD/qcopy" ] || { echo "$0: no qcopy in $BUILD" >&2; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export HOME="$WORK/home"
mkdir "$HOME"
cd "$WORK"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# A 160 MiB image, formatted and current.
head -c $((160 * 1024 * 1024)) /dev/zero > "$WORK/disk.img"
"$BUILD/qformat" -l Bench "$WORK/disk.img" > /dev/null

head -c $((64 * 1024 * 1024)) /dev/urandom > big.dat
sync

t0=$(now)
"$BUILD/qcopy" -r big.dat :
t1=$(now)
"$BUILD/qcopy" -r :big.dat big.out
t2=$(now)
cmp big.dat big.out
t3=$(now)
cp big.dat big.cp1
t4=$(now)
cp big.cp1 big.cp2
t5=$(now)

q_in=$(elapsed "$t0" "$t1")
q_out=$(elapsed "$t1" "$t2")
c_in=$(elapsed "$t3" "$t4")
c_out=$(elapsed "$t4" "$t5")
q_all=$(elapsed "$t0" "$t2")
c_all=$(awk -v a="$c_in" -v b="$c_out" 'BEGIN { printf "%.3f", a + b }')
echo "64 MiB raw:  qcopy in ${q_in}s, out ${q_out}s; cp ${c_in}s, ${c_out}s"
echo "64 MiB raw:  qcopy in+out ${q_all}s, cp twice ${c_all}s, ratio $(ratio "$q_all" "$c_all")"
rm -f big.out big.cp1 big.cp2

# The same file out and back in through each other conversion; each copy-in
# replaces the HFS file. The host file sizes show the formats' overhead.
round_trip() {
    t0=$(now)
    "$BUILD/qcopy" -$1 :big.dat big.$1
    t1=$(now)
    "$BUILD/qcopy" -$1 big.$1 :big.dat
    t2=$(now)
    echo "64 MiB -$1:   qcopy out $(elapsed "$t0" "$t1")s ($(wc -c < big.$1) bytes), in $(elapsed "$t1" "$t2")s"
    rm -f big.$1
}
round_trip m
round_trip b
# MacBinary and BinHex bring the data fork back unchanged; text turns line ends.
"$BUILD/qcopy" -r :big.dat big.out
cmp big.dat big.out
rm -f big.out
round_trip t

# 1000 small files into one directory, then a long listing of it.
mkdir small
i=0
while [ $i -lt 1000 ]; do
    printf 'small file %d\n' $i > small/f$i
    i=$((i + 1))
done
"$BUILD/qmkdir" :Many
t0=$(now)
(cd small && "$BUILD/qcopy" -r * :Many)
t1=$(now)
"$BUILD/qls" -l :Many > listing.txt
t2=$(now)
echo "1000 small files: qcopy -r $(elapsed "$t0" "$t1")s, qls -l $(elapsed "$t1" "$t2")s ($(wc -l < listing.txt) lines)"
