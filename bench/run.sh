#!/bin/sh
# The benchmark: each workload of quivane timed against the host tool that
# does the same work, in the same run, alternating, medians of ROUNDS runs.
#   bench/run.sh BUILD_DIR        (make bench; QUICK=1 make bench for a short run)
# Environment: QUICK=1 (small sizes, one round), ROUNDS (default 3, quick 1;
# the conversions of one large file take at least 9), BIG_MIB (size of that
# file, default 64, quick 16), EARLIER (the build directory of an earlier
# version, whose BinHex conversions are timed alongside), BASELINE (the
# build directory of an earlier version, whose copies of the large file and
# catalog operations on many files are timed alternating with ours, on a
# volume of its own, and printed as ratios: ours over its), SCALE_N (the
# entries of the large volumes that one small operation is measured on,
# default "100000 300000", quick "10000 30000"). Runs in the C locale: text
# conversions then turn line ends only, as cp turns nothing. Where valgrind
# is installed (and not QUICK), the small operations' instructions are
# counted too. Not a test: the figures depend on the machine and its load.
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
M="$BUILD/bench/bench_measure"
[ -x "$BUILD/qcopy" ] && [ -x "$M" ] || { echo "$0: no qcopy or bench_measure in $BUILD" >&2; exit 2; }
QUICK=${QUICK:-0}
EARLIER=${EARLIER:+$(cd "$EARLIER" && pwd)}
BASELINE=${BASELINE:+$(cd "$BASELINE" && pwd)}
[ -z "$BASELINE" ] || [ -x "$BASELINE/qcopy" ] || { echo "$0: no qcopy in $BASELINE" >&2; exit 2; }
if [ "$QUICK" = 1 ]; then
    ROUNDS=${ROUNDS:-1}; BIG_MIB=${BIG_MIB:-16}; SMALL_N="1000 10000"; EMPTY_N="1000 10000"
    SCALE_N=${SCALE_N:-"10000 30000"}
else
    ROUNDS=${ROUNDS:-3}; BIG_MIB=${BIG_MIB:-64}; SMALL_N="1000 10000 30000"; EMPTY_N="1000 10000 30000 65000"
    SCALE_N=${SCALE_N:-"100000 300000"}
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export HOME="$WORK/home" LC_ALL=C
mkdir "$HOME"
cd "$WORK"
PEAK=0
Q="$BUILD"
# The baseline keeps its mounted volume in a home of its own: its state
# file may differ from ours. as_baseline COMMAND: COMMAND run there. Beside
# it ours runs in a home of its own too (as_ours), on a volume made as the
# baseline's is.
B="$BASELINE" BHOME="$WORK/home-baseline" OHOME="$WORK/home-ours"
mkdir "$BHOME" "$OHOME"
as_baseline() { echo "HOME=$BHOME; $1"; }
as_ours() { echo "HOME=$OHOME; $1"; }

# time_one COMMAND [PREPARE]: "microseconds peak-KiB" of one run (sh -c),
# after PREPARE (untimed).
time_one() { "$M" 1 "${2:-}" "$1"; }
# median FILE: the median of the numbers in FILE.
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# sample NAME COMMAND [PREPARE]: runs it once, appends its time to NAME.t
# and keeps the peak resident set of our commands.
sample() {
    set -- "$1" "$(time_one "$2" "${3:-}")"
    echo "${2% *}" >> "$WORK/$1.t"
    case "$1" in q_*) PEAK=$(awk -v a="$PEAK" -v b="${2#* }" 'BEGIN { print (b > a ? b : a) }') ;; esac
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
# per_entry FILE N: the median of FILE over N, one decimal.
per_entry() { awk -v t="$(median "$1")" -v n="$2" 'BEGIN { printf "%.1f", t / n }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }
# row LABEL OURS REF: a line of the table from the medians of q_OURS and r_REF.
row() {
    a=$(median "$WORK/q_$2.t"); b=$(median "$WORK/r_$3.t")
    printf '| %-34s | %10s | %10s | %6s |\n' "$1" "$(ms "$a")" "$(ms "$b")" "$(ratio "$a" "$b")"
}
# header TITLE [OTHER]: the head of a table of ours beside OTHER (the host).
header() {
    printf '\n| %-34s | %10s | %10s | %6s |\n' "$1" "quivane ms" "${2:-host} ms" "ratio"
    printf '|%s|%s|%s|%s|\n' "------------------------------------" "------------" "------------" "--------"
}

echo "quivane benchmark: rounds $ROUNDS, conversion file $BIG_MIB MiB$( [ "$QUICK" = 1 ] && echo ", quick" || true)"

# --- start-up ------------------------------------------------------------
# The images are written in large pieces, as cp writes a copy: the host
# keeps a file written in 4 KiB pieces in small pages of its cache, and
# overwriting those took dd 1.7 times as long here (43 against 25 ms for
# 64 MiB), whoever writes.
dd if=/dev/zero of=conv.img bs=1M count=256 status=none
"$Q/qformat" -l Conv conv.img > /dev/null
set -- $("$M" 300 --direct "" /bin/true "" "$Q/qpwd" "" "$Q/qls")
echo
echo "Start-up (median of 300 runs): /bin/true $(ms "$1") ms, qpwd $(ms "$3") ms ($(ratio "$3" "$1")x), qls of a volume root $(ms "$5") ms ($(ratio "$5" "$1")x)"

# --- one large file through each conversion ------------------------------
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > big.dat
base64 -w 76 big.dat | head -c $((BIG_MIB * 1024 * 1024)) > big.txt
"$Q/qcopy" -r big.dat :big.dat
"$Q/qcopy" -t big.txt :big.txt
"$Q/qcopy" -m :big.dat big.bin
"$Q/qcopy" -b :big.dat big.hqx
mkdir hx
dd if=/dev/zero of=dd.img bs=1M count=256 status=none
if [ -n "$BASELINE" ]; then
    cp --sparse=always conv.img base.img
    cp --sparse=always conv.img ours.img
    HOME=$BHOME "$B/qmount" base.img > /dev/null
    HOME=$OHOME "$Q/qmount" ours.img > /dev/null
fi
gone="$Q/qdel :new >/dev/null 2>&1; true"
conv_rounds=$ROUNDS
[ "$QUICK" = 1 ] || [ "$conv_rounds" -ge 9 ] || conv_rounds=9
# Copies in are compared with cp into a new host file, and with cp followed
# by a sync of that file: a copy in ends durable on the medium (the write-out
# synchronises it), which cp alone does not. With QUIVANE_SYNC=no it does
# not wait for the medium either, and is compared with cp alone.
# The old copy is removed before, untimed, as ours deletes its :new. dd
# overwriting the middle of an image made as ours is, is a copy into an
# existing image.
cpgone="rm -f in.cp"
cpin() { echo "exec cp $1 in.cp"; }
cpsync() { echo "cp $1 in.cp && exec sync in.cp"; }
# conv_samples: the conversions of one round, one "sample" line each, ours
# beside its reference.
conv_samples() {
    cat <<EOF
sample q_raw_in "exec $Q/qcopy -r big.dat :new" "$gone"
sample r_raw_in "$(cpin big.dat)" "$cpgone"
sample r_raw_in_sync "$(cpsync big.dat)" "$cpgone"
sample q_raw_in_ns "QUIVANE_SYNC=no exec $Q/qcopy -r big.dat :new" "$gone"
sample r_raw_in_dd "exec dd if=big.dat of=dd.img bs=1M seek=100 conv=notrunc status=none"
sample q_raw_out "exec $Q/qcopy -r :big.dat out.dat"
sample r_raw_out "exec cp big.dat out.cp"
sample q_mac_out "exec $Q/qcopy -m :big.dat out.bin"
sample r_mac_out "exec cp big.bin out.cp"
sample q_mac_in "exec $Q/qcopy -m big.bin :new" "$gone"
sample r_mac_in "$(cpin big.bin)" "$cpgone"
sample r_mac_in_sync "$(cpsync big.bin)" "$cpgone"
sample q_mac_in_ns "QUIVANE_SYNC=no exec $Q/qcopy -m big.bin :new" "$gone"
sample q_text_out "exec $Q/qcopy -t :big.txt out.txt"
sample r_text_out "exec cp big.txt out.cp"
sample q_text_in "exec $Q/qcopy -t big.txt :new" "$gone"
sample r_text_in "$(cpin big.txt)" "$cpgone"
sample r_text_in_sync "$(cpsync big.txt)" "$cpgone"
sample q_text_in_ns "QUIVANE_SYNC=no exec $Q/qcopy -t big.txt :new" "$gone"
sample q_hqx_out "exec $Q/qcopy -b :big.dat out.hqx"
sample r_hqx_out "exec binhex -d big.dat > out.hqx"
sample q_hqx_in "exec $Q/qcopy -b big.hqx :new" "$gone"
sample r_hqx_in "cd hx && exec hexbin ../big.hqx 2>/dev/null" "rm -f hx/*"
EOF
}
# base_conv_samples: our copies of the large file each way beside the
# baseline's, on its own copy of the volume.
base_conv_samples() {
    bgone=$(as_baseline "$B/qdel :new >/dev/null 2>&1; true")
    ogone=$(as_ours "$gone")
    for c in "r big.dat" "m big.bin" "t big.txt"; do
        set -- $c
        echo "sample q_b$1_out \"$(as_ours "exec $Q/qcopy -$1 :big.dat out.$1")\" \"rm -f out.$1\""
        echo "sample b_b$1_out \"$(as_baseline "exec $B/qcopy -$1 :big.dat out.$1")\" \"rm -f out.$1\""
        echo "sample q_b$1_in \"$(as_ours "exec $Q/qcopy -$1 $2 :new")\" \"$ogone\""
        echo "sample b_b$1_in \"$(as_baseline "exec $B/qcopy -$1 $2 :new")\" \"$bgone\""
    done
}
# A command runs faster or slower by what ran just before it, by up to a
# fifth on a loaded host: every other round runs the list backwards, so that
# ours and its reference each go first in half the rounds.
i=0
while [ $i -lt "$conv_rounds" ]; do
    if [ $((i % 2)) = 0 ]; then conv_samples; else conv_samples | tac; fi > round.sh
    . ./round.sh
    if [ -n "$EARLIER" ]; then
        sample r_hqx_out_earlier "exec $EARLIER/qcopy -b :big.dat out.hqx"
        sample r_hqx_in_earlier "exec $EARLIER/qcopy -b big.hqx :new" "$gone"
    fi
    [ -z "$BASELINE" ] || { if [ $((i % 2)) = 0 ]; then base_conv_samples; else base_conv_samples | tac; fi > round.sh && . ./round.sh; }
    i=$((i + 1))
done
rm -f out.* in.cp dd.img hx/* base.img ours.img
header "$BIG_MIB MiB file"
row "raw out (cp)" raw_out raw_out
row "raw in (cp)" raw_in raw_in
row "raw in (cp + sync)" raw_in raw_in_sync
row "raw in, QUIVANE_SYNC=no (cp)" raw_in_ns raw_in
row "raw in, QUIVANE_SYNC=no (dd)" raw_in_ns raw_in_dd
row "MacBinary out (cp)" mac_out mac_out
row "MacBinary in (cp)" mac_in mac_in
row "MacBinary in (cp + sync)" mac_in mac_in_sync
row "MacBinary in, QUIVANE_SYNC=no (cp)" mac_in_ns mac_in
row "text out (cp)" text_out text_out
row "text in (cp)" text_in text_in
row "text in (cp + sync)" text_in text_in_sync
row "text in, QUIVANE_SYNC=no (cp)" text_in_ns text_in
row "BinHex out (binhex -d)" hqx_out hqx_out
row "BinHex in (hexbin)" hqx_in hqx_in
if [ -n "$BASELINE" ]; then
    header "$BIG_MIB MiB file, against BASELINE" earlier
    for c in "r raw" "m MacBinary" "t text"; do
        set -- $c
        for way in out in; do
            a=$(median "$WORK/q_b${1}_$way.t") b=$(median "$WORK/b_b${1}_$way.t")
            printf '| %-34s | %10s | %10s | %6s |\n' "$2 $way" "$(ms "$a")" "$(ms "$b")" "$(ratio "$a" "$b")"
        done
    done
fi
mibs() { awk -v t="$(median "$WORK/q_$1.t")" -v m="$BIG_MIB" 'BEGIN { printf "%.0f", m / (t / 1e6) }'; }
echo
echo "BinHex throughput: out $(mibs hqx_out) MiB/s, in $(mibs hqx_in) MiB/s"
if [ -n "$EARLIER" ]; then
    speedup() { ratio "$(median "$WORK/r_$1_earlier.t")" "$(median "$WORK/q_$1.t")"; }
    echo "BinHex throughput over that of $EARLIER: out $(speedup hqx_out)x, in $(speedup hqx_in)x"
fi

# --- many files in one directory -----------------------------------------
# make_files DIR N KIND: N files f1 .. fN, each one short line or empty.
make_files() {
    mkdir "$1"
    seq 1 "$2" | (cd "$1" && if [ "$3" = small ]; then
        awk '{ f = "f" $1; print "small file " $1 > f; close(f) }'
    else
        xargs touch
    fi)
}

# many SIZE_MIB KIND N...: the four operations on N files, per entry.
many() {
    size=$1 kind=$2
    shift 2
    : > fresh.img
    truncate -s $((size * 1024 * 1024)) fresh.img
    "$Q/qformat" -l Many fresh.img > /dev/null
    echo
    echo "$size MiB volume, N $kind files in one directory: microseconds per entry, quivane / host (ratio)"
    printf '| %7s | %-22s | %-22s | %-22s | %-22s |\n' N "qcopy -r / cp -r" "qls -l / ls -l" "qrename / mv" "qdel / rm -rf"
    printf '|---------|------------------------|------------------------|------------------------|------------------------|\n'
    : > "$WORK/baseline_lines"
    for n in "$@"; do
        rm -rf src && make_files src "$n" "$kind"
        rm -f "$WORK"/[qrb]_op_*.t
        i=0
        while [ $i -lt "$ROUNDS" ]; do
            cp --sparse=always fresh.img cur.img
            "$Q/qmount" cur.img > /dev/null && "$Q/qmkdir" :Many :Other
            if [ -n "$BASELINE" ]; then
                cp --sparse=always fresh.img base.img
                (HOME=$BHOME && "$B/qmount" base.img > /dev/null && "$B/qmkdir" :Many :Other)
            fi
            rm -rf dst other && mkdir other
            op_samples copy "cd src && " "qcopy -r * :Many" "exec cp -r src dst"
            op_samples ls "" "qls -l :Many" "exec ls -l dst"
            op_samples mv "" "qrename ':Many:*' :Other" "cd dst && exec mv -- * ../other/"
            op_samples del "" "qdel ':Other:*'" "exec rm -rf other"
            i=$((i + 1))
        done
        line="| $(printf '%7s' "$n") |" bline=$line
        for op in copy ls mv del; do
            a=$(median "$WORK/q_op_$op.t"); b=$(median "$WORK/r_op_$op.t")
            pa=$(per_entry "$WORK/q_op_$op.t" "$n") pb=$(per_entry "$WORK/r_op_$op.t" "$n")
            echo "$pa" > "$WORK/per_${size}_${op}_$n"
            line="$line $(printf '%-22s' "$pa / $pb ($(ratio "$a" "$b"))") |"
            [ -z "$BASELINE" ] && continue
            c=$(median "$WORK/b_op_$op.t")
            bline="$bline $(printf '%-22s' "$pa / $(per_entry "$WORK/b_op_$op.t" "$n") ($(ratio "$a" "$c"))") |"
        done
        echo "$line"
        echo "$bline" >> "$WORK/baseline_lines"
    done
    if [ -n "$BASELINE" ]; then
        echo
        echo "The same against BASELINE ($BASELINE): microseconds per entry, quivane / earlier (ratio)"
        printf '| %7s | %-22s | %-22s | %-22s | %-22s |\n' N "qcopy -r" "qls -l" "qrename" "qdel"
        printf '|---------|------------------------|------------------------|------------------------|------------------------|\n'
        cat "$WORK/baseline_lines"
    fi
    rm -rf src dst other cur.img base.img fresh.img
}
# op_samples OP PREFIX COMMAND HOST: one round's runs of an operation: ours
# (PREFIX, then exec of our COMMAND), the host tool's (HOST) and, with
# BASELINE, the baseline's COMMAND in its home; ours first in even rounds,
# last in odd ones.
op_samples() {
    if [ $((i % 2)) = 0 ]; then
        sample "q_op_$1" "${2}exec $Q/$3"
        sample "r_op_$1" "$4"
    fi
    [ -z "$BASELINE" ] || sample "b_op_$1" "$(as_baseline "${2}exec $B/$3")"
    if [ $((i % 2)) = 1 ]; then
        sample "r_op_$1" "$4"
        sample "q_op_$1" "${2}exec $Q/$3"
    fi
}
many 256 small $SMALL_N
many 2048 empty $EMPTY_N
last_small_n=${SMALL_N##* }

# --- a fragmented catalog ------------------------------------------------
# A catalog in many pieces: its clump cut to two allocation blocks (as other
# writers may leave it), so each growth while small files are copied in lands
# after the files copied since and the catalog ends in many overflow extent
# records. qrename and qdel of all the files, on it and on a volume that is
# not fragmented, against mv and rm -rf of the same host files. The catalog
# outgrows the 2 MiB it is formatted with only beyond 10000 such files, so a
# quick run shows no fragments.
# set_clump IMAGE ALLOCATION_BLOCKS: drCTClpSiz (MDB offset 78) of the volume.
set_clump() {
    alb=$(od -An -tu4 --endian=big -j $((1024 + 20)) -N4 "$1" | tr -d ' ')
    c=$((alb * $2))
    printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((c >> 24 & 255)) $((c >> 16 & 255)) $((c >> 8 & 255)) $((c & 255)))" |
        dd of="$1" bs=1 seek=$((1024 + 78)) conv=notrunc status=none
}
# extent_records IMAGE: records in the extents overflow tree (bthNRecs of
# its header node, in the first extent of drXTExtRec).
extent_records() {
    be() { od -An -tu"$2" --endian=big -j "$1" -N"$2" "$3" | tr -d ' '; }
    alb=$(be $((1024 + 20)) 4 "$1"); alst=$(be $((1024 + 28)) 2 "$1"); xst=$(be $((1024 + 134)) 2 "$1")
    be $((alst * 512 + xst * alb + 20)) 4 "$1"
}
# volume_with_files IMAGE CLUMP_BLOCKS: a 256 MiB volume holding :Many with
# the files of src, and an empty :Other; CLUMP_BLOCKS 0 keeps the clump.
volume_with_files() {
    : > "$1"
    truncate -s $((256 * 1024 * 1024)) "$1"
    "$Q/qformat" -l Many "$1" > /dev/null
    [ "$2" = 0 ] || set_clump "$1" "$2"
    "$Q/qmount" "$1" > /dev/null && "$Q/qmkdir" :Many :Other
    (cd src && "$Q/qcopy" -r * :Many)
}
fragmented() {
    n=$1
    rm -rf src && make_files src "$n" small
    volume_with_files plain.img 0
    volume_with_files frag.img 2
    rm -f "$WORK"/[qr]_fr_*.t
    mounted() { echo "cp --sparse=always $1 cur.img && $Q/qmount cur.img > /dev/null"; }
    hostcopy() { echo "rm -rf dst other && cp -r src dst && mkdir other"; }
    i=0
    while [ $i -lt "$ROUNDS" ]; do
        sample q_fr_mv_frag "exec $Q/qrename ':Many:*' :Other" "$(mounted frag.img)"
        sample q_fr_mv_plain "exec $Q/qrename ':Many:*' :Other" "$(mounted plain.img)"
        sample r_fr_mv "cd dst && exec mv -- * ../other/" "$(hostcopy)"
        sample q_fr_del_frag "exec $Q/qdel ':Many:*'" "$(mounted frag.img)"
        sample q_fr_del_plain "exec $Q/qdel ':Many:*'" "$(mounted plain.img)"
        sample r_fr_del "exec rm -rf dst" "$(hostcopy)"
        i=$((i + 1))
    done
    echo
    echo "$n small files on 256 MiB, catalog in $(extent_records frag.img) overflow extent records (unfragmented: $(extent_records plain.img)): ms"
    printf '| %-16s | %16s | %16s | %12s |\n' "" "fragmented" "unfragmented" "ratio"
    printf '|------------------|------------------|------------------|--------------|\n'
    for op in mv del; do
        f=$(median "$WORK/q_fr_${op}_frag.t"); p=$(median "$WORK/q_fr_${op}_plain.t"); h=$(median "$WORK/r_fr_$op.t")
        name="qrename / mv"; [ $op = del ] && name="qdel / rm -rf"
        printf '| %-16s | %16s | %16s | %12s |\n' "$name" "$(ms "$f") ($(ratio "$f" "$h"))" \
            "$(ms "$p") ($(ratio "$p" "$h"))" "$(ratio "$f" "$p")"
    done
    echo "(ms, in brackets over the host tool's $(ms "$(median "$WORK/r_fr_mv.t")") / $(ms "$(median "$WORK/r_fr_del.t")") ms; ratio: fragmented over unfragmented)"
    rm -rf src dst other cur.img plain.img frag.img
}
fragmented "$last_small_n"

# --- a tree copy of one flat folder --------------------------------------
# qcopy -R of a host folder of N small files against qcopy -r of the same
# files, each into a folder of its own on a fresh 256 MiB volume: per file,
# and -R over -r. A tree copy checks each name against those it used in the
# folder, so that two host names that are one HFS name are not both copied;
# the ratio stays flat as N grows when that check costs the same per file.
tree_copy_flat() {
    : > fresh.img
    truncate -s $((256 * 1024 * 1024)) fresh.img
    "$Q/qformat" -l Many fresh.img > /dev/null
    fresh="cp --sparse=always fresh.img cur.img && $Q/qmount cur.img > /dev/null && $Q/qmkdir :Into"
    echo
    echo "qcopy -R of one folder of N small files against qcopy -r of its files: microseconds per file"
    printf '| %7s | %10s | %10s | %6s |\n' N "qcopy -R" "qcopy -r" ratio
    printf '|---------|------------|------------|--------|\n'
    for n in "$@"; do
        rm -rf flat && make_files flat "$n" small
        rm -f "$WORK"/q_flat_*.t
        i=0
        while [ $i -lt "$ROUNDS" ]; do
            if [ $((i % 2)) = 0 ]; then
                sample q_flat_tree "exec $Q/qcopy -R flat :Into" "$fresh"
                sample q_flat_files "cd flat && exec $Q/qcopy -r * :Into" "$fresh"
            else
                sample q_flat_files "cd flat && exec $Q/qcopy -r * :Into" "$fresh"
                sample q_flat_tree "exec $Q/qcopy -R flat :Into" "$fresh"
            fi
            i=$((i + 1))
        done
        a=$(median "$WORK/q_flat_tree.t") b=$(median "$WORK/q_flat_files.t")
        printf '| %7s | %10s | %10s | %6s |\n' "$n" "$(per_entry "$WORK/q_flat_tree.t" "$n")" \
            "$(per_entry "$WORK/q_flat_files.t" "$n")" "$(ratio "$a" "$b")"
    done
    rm -rf flat cur.img fresh.img
}
tree_copy_flat $SMALL_N
# --- one small operation on a large volume --------------------------------
# A copy of one small file, a new folder, the deletion and the renaming of
# one file, in a folder of N empty files on a 2 GiB volume (at most 65535
# allocation blocks: the files must be empty), over the same in the only
# file of that folder on a volume that holds nothing else. Each operation
# alternates over the volumes; before each run, untimed, the one before is
# undone, so that every run finds the volume as the last one left it, in
# the host's cache. The runs are timed with QUIVANE_SYNC=no: waiting for the
# medium takes a few milliseconds that come and go with the host's other
# writers, and would drown the operation's own time.
# scale_volume IMAGE N: IMAGE holding f5 in :Many:P1 (N = 0), or f1 .. fN in
# folders :Many:P1, :Many:P2, ... of SCALE_FOLDER files each (a folder holds
# at most 65535 entries), made from the N-file image made before it when
# there is one.
SCALE_FOLDER=50000
scale_volume() {
    if [ "$2" = 0 ]; then
        : > "$1"
        truncate -s $((2048 * 1024 * 1024)) "$1"
        "$Q/qformat" -l Scale "$1" > /dev/null
        "$Q/qmkdir" :Many :Many:P1 && "$Q/qcopy" -r scale-one :Many:P1:f5
        made=0
        return
    fi
    if [ "$made" = 0 ]; then
        cp --sparse=always scale-0.img "$1"
        "$Q/qmount" "$1" > /dev/null && "$Q/qdel" :Many:P1:f5
    else
        cp --sparse=always "scale-$made.img" "$1"
        "$Q/qmount" "$1" > /dev/null
    fi
    # Each folder's files copied in pieces of 20000 names, which a command
    # line holds.
    mkdir scale-src
    first=$((made + 1))
    while [ "$first" -le "$2" ]; do
        folder=$(((first - 1) / SCALE_FOLDER + 1))
        last=$((folder * SCALE_FOLDER))
        [ "$last" -le "$2" ] || last=$2
        "$Q/qmkdir" ":Many:P$folder" > /dev/null 2>&1 || true
        seq "$first" "$last" | sed 's/^/f/' > scale-names
        # shellcheck disable=SC2016 # the names are the inner shell's arguments
        (cd scale-src && xargs touch < ../scale-names &&
            xargs -n 20000 sh -c 'q=$0 d=$1; shift; "$q" -r "$@" "$d"' "$Q/qcopy" ":Many:P$folder" < ../scale-names)
        rm -f scale-src/*
        first=$((last + 1))
    done
    rm -rf scale-src scale-names
    made=$2
}
# small_op NAME UNDO COMMAND: the table's line of an operation: UNDO
# (untimed, may fail) and COMMAND on each scale volume in turn, medians of
# the times; with valgrind, the instructions of COMMAND on each too.
small_op() {
    op_name=$1 op_undo=$2 op_cmd=$3
    set --
    for img in $scale_imgs; do
        set -- "$@" "$Q/qmount $img > /dev/null && { $op_undo > /dev/null 2>&1; true; }" \
            "QUIVANE_SYNC=no exec $Q/$op_cmd"
    done
    op_line="| $(printf '%-34s' "$op_name") |"
    op_base=""
    for t in $("$M" "$scale_rounds" "$@" | cut -d' ' -f1); do
        if [ -z "$op_base" ]; then
            op_base=$t
            op_line="$op_line $(printf '%9s' "$(ms "$t")") |"
        else
            op_line="$op_line $(printf '%16s' "$(ms "$t") ($(ratio "$t" "$op_base"))") |"
        fi
    done
    if [ -n "$scale_valgrind" ]; then
        op_base=""
        for img in $scale_imgs; do
            "$Q/qmount" "$img" > /dev/null && { sh -c "$op_undo" > /dev/null 2>&1; true; }
            # shellcheck disable=SC2086 # the command's words
            t=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null $Q/$op_cmd 2>&1 > /dev/null |
                awk '/refs:/ { gsub(",", "", $NF); print $NF }')
            if [ -z "$op_base" ]; then
                op_base=$t op_counts=""
            else
                op_counts="${op_counts:+$op_counts / }$(ratio "$t" "$op_base")"
            fi
        done
        op_line="$op_line $(printf '%-20s' "$op_counts") |"
    fi
    echo "$op_line"
}
small_ops() {
    echo "small file" > scale-one
    scale_imgs=scale-0.img
    scale_volume scale-0.img 0
    for n in $SCALE_N; do
        scale_volume "scale-$n.img" "$n"
        scale_imgs="$scale_imgs scale-$n.img"
    done
    # The largest as made, for the runs over every entry below. Nothing
    # that was written is left for a run's wait for the medium to take on.
    cp --sparse=always "scale-$n.img" scale-whole.img
    sync scale-*.img
    scale_rounds=$((ROUNDS * 5))
    [ "$scale_rounds" -ge 5 ] || scale_rounds=5
    scale_valgrind=""
    [ "$QUICK" = 1 ] || ! command -v valgrind > /dev/null || scale_valgrind=yes
    echo
    echo "One small operation in a folder of up to $SCALE_FOLDER of N empty files on a 2 GiB volume: ms (QUIVANE_SYNC=no, median of $scale_rounds), in brackets over the same beside no other file$( [ -n "$scale_valgrind" ] && echo "; instructions over those (callgrind), each N" || true)"
    columns="| $(printf '%-34s' operation) | $(printf '%9s' "N 0")"
    rule="|------------------------------------|-----------"
    for n in $SCALE_N; do
        columns="$columns | $(printf '%16s' "N $n")"
        rule="$rule|------------------"
    done
    if [ -n "$scale_valgrind" ]; then
        columns="$columns | $(printf '%-20s' "instructions")"
        rule="$rule|----------------------"
    fi
    echo "$columns |"
    echo "$rule|"
    small_op "qcopy -r of a small file" "$Q/qdel :Many:P1:new" "qcopy -r scale-one :Many:P1:new"
    small_op "qmkdir" "$Q/qrmdir :Many:P1:Dir" "qmkdir :Many:P1:Dir"
    small_op "qdel of one file" "$Q/qcopy -r scale-one :Many:P1:gone" "qdel :Many:P1:gone"
    small_op "qrename of one file" "$Q/qrename :Many:P1:g5 :Many:P1:f5" "qrename :Many:P1:f5 :Many:P1:g5"
}
small_ops

# --- peak memory of a run over every entry ---------------------------------
# qls -lR, qdel and qrename of every file of the largest scale volume as it
# was made, and qcheck -n of it, each once on a copy of it: the largest
# resident set of the run.
whole_volume_peaks() {
    fresh="cp --sparse=always scale-whole.img cur.img && $Q/qmount cur.img > /dev/null && $Q/qmkdir :Other"
    set -- $("$M" 1 "$fresh" "$Q/qls -lR :" "$fresh" "$Q/qdel ':Many:*:*'" "$fresh" "$Q/qattrib -t TEST ':Many:*:*'" \
        "$fresh" "$Q/qrename ':Many:P1:*' :Other" "$fresh" "$Q/qcheck -n cur.img")
    mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
    echo
    echo "Peak resident set over all ${SCALE_N##* } files: qls -lR $(mib "$2") MiB, qdel $(mib "$4") MiB, qattrib $(mib "$6") MiB; qrename of a folder's $SCALE_FOLDER $(mib "$8") MiB; qcheck -n $(mib "${10}") MiB in $(ms "$9") ms"
    for k in "$2" "$4" "$6" "$8" "${10}"; do PEAK=$(awk -v a="$PEAK" -v b="$k" 'BEGIN { print (b > a ? b : a) }'); done
    rm -f cur.img scale-*.img scale-one
}
whole_volume_peaks

# growth LABEL SIZE OP FROM TO: per-entry cost at TO over that at FROM.
growth() {
    [ -f "$WORK/per_$2_$3_$4" ] && [ -f "$WORK/per_$2_$3_$5" ] || return 0
    echo "  $1: $(ratio "$(cat "$WORK/per_$2_$3_$5")" "$(cat "$WORK/per_$2_$3_$4")")x"
}
echo
echo "Growth of the per-entry cost:"
last_small=${SMALL_N##* } last_empty=${EMPTY_N##* }
growth "256 MiB, qcopy at $last_small over 1000" 256 copy 1000 "$last_small"
for op in copy ls del; do
    growth "2 GiB, $op at $last_empty over 10000" 2048 $op 10000 "$last_empty"
done
echo
echo "Peak resident set of any quivane run: $(awk -v k="$PEAK" 'BEGIN { printf "%.1f", k / 1024 }') MiB"

# Work through a mount (qfuse), where it is built.
if [ -x "$Q/qfuse" ]; then
    sh "$HERE/fuse.sh" "$BUILD"
fi

# --- the Python module, where it is built (bench/python.sh) ---------------
if [ -f "$BUILD/python/quivane/__init__.py" ]; then
    sh "$HERE/python.sh" "$BUILD"
fi
