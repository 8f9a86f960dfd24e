#!/bin/sh
# qfuse's benchmark: work done through a mount timed against the same work
# done by the commands, in one run, alternating, medians of ROUNDS runs.
# Each timed run on the mount starts the daemon and ends when it has
# written everything out at its unmount, as a qcopy run ends once its
# write-out is on the medium.
#   bench/fuse.sh BUILD_DIR        (run by make bench where qfuse is built)
# Environment: QUICK=1 (small sizes, one round), ROUNDS (default 3),
# BIG_MIB (the large file, default 256, quick 32), MANY (small files
# copied, default 10000, quick 2000), LISTED (entries listed, default
# 30000, quick 6000), CROWD (entries beside the file stat finds, default
# 100000 in folders of 50000, quick 20000). Not a test.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
M="$BUILD/bench/bench_measure"
Q="$BUILD"
[ -x "$Q/qfuse" ] && [ -x "$M" ] || { echo "$0: no qfuse or bench_measure in $BUILD" >&2; exit 2; }
if [ ! -w /dev/fuse ] || ! command -v fusermount3 > /dev/null; then
    echo "qfuse benchmark skipped: no usable /dev/fuse or fusermount3"
    exit 0
fi
QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then
    ROUNDS=${ROUNDS:-1}; BIG_MIB=${BIG_MIB:-32}; MANY=${MANY:-2000}; LISTED=${LISTED:-6000}
    CROWD=${CROWD:-20000}
else
    ROUNDS=${ROUNDS:-3}; BIG_MIB=${BIG_MIB:-256}; MANY=${MANY:-10000}; LISTED=${LISTED:-30000}
    CROWD=${CROWD:-100000}
fi
WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-fuse-bench.XXXXXX")
trap 'fusermount3 -u -z "$WORK/mnt" 2> /dev/null || true; rm -rf "$WORK"' EXIT INT TERM
export HOME="$WORK/home" LC_ALL=C
mkdir "$HOME" "$WORK/mnt"
cd "$WORK"

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }
# The daemon of the last mount, if any, unmounted and waited for (its
# write-out done); then IMAGE mounted at mnt by a new one.
unmount="if [ -s daemon.pid ]; then fusermount3 -u mnt; while kill -0 \$(cat daemon.pid) 2> /dev/null; do sleep 0.002; done; rm daemon.pid; fi"
mount_at() {
    echo "$unmount; $Q/qfuse -f $1 mnt > /dev/null 2>&1 & echo \$! > daemon.pid; until mountpoint -q mnt; do sleep 0.002; done"
}
# pair LABEL OURS_PREPARE OURS REF_PREPARE REF: both timed ROUNDS times,
# alternating, after their PREPARE each; prints the row.
pair() {
    set -- "$1" $("$M" "$ROUNDS" "$2" "$3" "$unmount; $4" "$5")
    printf '| %-44s | %9s | %9s | %5s |\n' "$1" "$(ms "$2")" "$(ms "$4")" "$(ratio "$2" "$4")"
    sh -c "$unmount"
}
# volume IMAGE MIB: a fresh, empty volume, made current.
volume() {
    dd if=/dev/zero of="$1" bs=1M count="$2" status=none
    "$Q/qformat" -l Bench "$1" > /dev/null
}

echo
echo "qfuse benchmark: rounds $ROUNDS; times in ms, the mount's over the commands'"
printf '| %-44s | %9s | %9s | %5s |\n' "workload" "mount" "commands" "ratio"
printf '|%s|%s|%s|%s|\n' "----------------------------------------------" "-----------" "-----------" "-------"

# A copy in ends once it is on the medium: sync of the copy (its fsync)
# writes the volume out, as a qcopy run ends with its write-out.
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > big.dat
volume empty.img $((BIG_MIB * 2 + 16))
fresh="cp --sparse=always empty.img cur.img"
pair "$BIG_MIB MiB file in: cp, sync / qcopy -r" "$fresh && $(mount_at cur.img)" \
    "cp big.dat mnt/ && exec sync mnt/big.dat" "$fresh && $Q/qmount cur.img > /dev/null" \
    "exec $Q/qcopy -r big.dat :"
cp --sparse=always empty.img full.img
"$Q/qmount" full.img > /dev/null && "$Q/qcopy" -r big.dat :
pair "$BIG_MIB MiB file out: cp / qcopy -r" "rm -f out.dat && $(mount_at full.img)" \
    "exec cp mnt/big.dat out.dat" "rm -f out.dat && $Q/qmount full.img > /dev/null" \
    "exec $Q/qcopy -r :big.dat out.dat"
cmp big.dat out.dat
rm -f big.dat out.dat full.img

# Small files, one line each.
mkdir small
/usr/bin/python3 -c "
for i in range($MANY): open('small/f%d' % i, 'w').write('line %d\\n' % i)"
volume small.img $((MANY / 20 + 32))
fresh="cp --sparse=always small.img cur.img"
pair "$MANY small files: cp -r, sync / qcopy -R" "$fresh && $(mount_at cur.img)" \
    "cp -r small mnt/ && exec sync mnt/small/f0" "$fresh && $Q/qmount cur.img > /dev/null" \
    "exec $Q/qcopy -R small :"
rm -rf small small.img cur.img

# Entries to list, in folders of 10000.
mkdir -p listed
/usr/bin/python3 -c "
import os
for i in range($LISTED):
    d = 'listed/d%d' % (i // 10000)
    os.makedirs(d, exist_ok=True)
    open('%s/f%d' % (d, i), 'w').close()"
volume listed.img 64
"$Q/qmount" listed.img > /dev/null && "$Q/qcopy" -R listed : > /dev/null
pair "ls -lR / qls -lR of $LISTED entries" "$(mount_at listed.img)" "exec ls -lR mnt" \
    "$Q/qmount listed.img > /dev/null" "exec $Q/qls -lR :"
# Each entry costs ls two requests of its extended attributes (an ACL and
# a security label), which the commands never ask: ls of the host's own
# copy of the tree shows what the host's file system does with them.
pair "ls -lR of $LISTED entries: mount / host folder" "$(mount_at listed.img)" "exec ls -lR mnt" \
    "" "exec ls -lR listed"
rm -rf listed listed.img

# stat of 2000 files, each once, among CROWD entries (folders of 50000,
# HFS holding at most 65535 in one) and on a volume of those 2000 alone.
mkdir -p crowd/c
/usr/bin/python3 -c "
import os
for i in range($CROWD):
    d = 'crowd/c/p%d' % (i // 50000)
    os.makedirs(d, exist_ok=True)
    open('%s/f%d' % (d, i), 'w').close()"
mkdir -p alone/c/p0 && for i in $(seq 0 1999); do : > alone/c/p0/f$i; done
volume crowd.img 128
"$Q/qmount" crowd.img > /dev/null && "$Q/qcopy" -R crowd/c : > /dev/null
volume alone.img 128
"$Q/qmount" alone.img > /dev/null && "$Q/qcopy" -R alone/c : > /dev/null
stats="exec /usr/bin/python3 -c 'import os
for i in range(2000): os.stat(\"mnt/c/p0/f%d\" % i)'"
pair "stat of 2000 files: among $CROWD / alone" "$(mount_at crowd.img)" "$stats" \
    "$(mount_at alone.img)" "$stats"
