#!/bin/sh
# The Python module's part of the benchmark, run by bench/run.sh where the
# module is built (or alone): building a volume of N small files from
# Python against qcopy -R of the same folder, and reading a large file
# through vol.open against qcopy -r out; each in the same run, alternating,
# medians of ROUNDS. Each ratio is given twice: of the whole script, the
# interpreter's start-up and the import included, and of the script less
# that start-up (python3 -c "import quivane", timed alongside), which the
# commands, linked statically, hardly have.
#   bench/python.sh BUILD_DIR
# Environment: QUICK=1 (one round), ROUNDS (default 5), FILES (default
# 10000), BIG_MIB (default 64), QUIVANE_PYTHON (default /usr/bin/python3).
set -eu
[ $# -eq 1 ] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
M="$BUILD/bench/bench_measure"
PY=${QUIVANE_PYTHON:-/usr/bin/python3}
[ -f "$BUILD/python/quivane/__init__.py" ] || { echo "$0: the Python module is not built in $BUILD" >&2; exit 2; }
[ -x "$M" ] || { echo "$0: no bench_measure in $BUILD" >&2; exit 2; }
if [ "${QUICK:-0}" = 1 ]; then ROUNDS=${ROUNDS:-1}; else ROUNDS=${ROUNDS:-5}; fi
FILES=${FILES:-10000} BIG_MIB=${BIG_MIB:-64}

WORK=$(mktemp -d "${TMPDIR:-/tmp}/quivane-pybench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
export HOME="$WORK/home" LC_ALL=C PYTHONPATH="$BUILD/python"
mkdir "$HOME"
# The package compiled once, as an installed one is.
"$PY" -m compileall -q "$BUILD/python/quivane"
cd "$WORK"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1000 }'; }

# N small files (one line each), in a host folder for qcopy -R and written
# by the script through vol.open, in one batch, into a fresh 256 MiB volume.
mkdir flat
seq 1 "$FILES" | (cd flat && awk '{ f = "f" $1; print "small file " $1 > f; close(f) }')
dd if=/dev/zero of=fresh.img bs=1M count=256 status=none
"$BUILD/qformat" -l Many fresh.img > /dev/null
cat > files.py <<'EOF'
import os, sys
import quivane
with quivane.mount("cur.img") as vol:
    vol.mkdir("Into")
    with vol.batch():
        for name in sorted(os.listdir("flat")):
            with open(os.path.join("flat", name), "rb") as src:
                data = src.read()
            with vol.open("Into:" + name, "wb") as f:
                f.write(data)
EOF
cat > tree.py <<'EOF'
import quivane
with quivane.mount("cur.img") as vol:
    vol.copy_in_tree("flat", "Into")
EOF
fresh="cp --sparse=always fresh.img cur.img && $BUILD/qmount cur.img > /dev/null"
set -- $("$M" "$ROUNDS" \
    "$fresh && $BUILD/qmkdir :Into" "exec $BUILD/qcopy -R flat :Into" \
    "$fresh" "exec $PY files.py" \
    "$fresh" "exec $PY tree.py" \
    "" "exec $PY -c 'import quivane'")
tree=$1 files=$3 pytree=$5 start=$7

# A large file read through vol.open into a host file, in pieces of 1 MiB
# read into one buffer (as qcopy reads it), against qcopy -r out of it.
head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom > big.dat
cp --sparse=always fresh.img big.img
"$BUILD/qmount" big.img > /dev/null
"$BUILD/qcopy" -r big.dat :big.dat
cat > read.py <<'EOF'
import quivane
with quivane.mount("big.img", readonly=True) as vol:
    with vol.open("big.dat") as f, open("out.py", "wb") as out:
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while n := f.readinto(buf):
            out.write(view[:n])
EOF
set -- $("$M" "$ROUNDS" "rm -f out.dat" "exec $BUILD/qcopy -r :big.dat out.dat" \
    "rm -f out.py" "exec $PY read.py" "" "exec $PY -c 'import quivane'")
qread=$1 pyread=$3 start2=$5
cmp big.dat out.py

less() { awk -v a="$1" -v b="$2" 'BEGIN { print a - b }'; }
row() {
    printf '| %-44s | %9s | %9s | %6s | %11s |\n' "$1" "$(ms "$2")" "$(ms "$3")" "$(ratio "$2" "$3")" \
        "$(ratio "$(less "$2" "$4")" "$3")"
}
echo
echo "Python module (median of $ROUNDS; python3 -c \"import quivane\": $(ms "$start") / $(ms "$start2") ms)"
printf '| %-44s | %9s | %9s | %6s | %11s |\n' workload "Python ms" "qcopy ms" ratio "less start"
printf '|%s|%s|%s|%s|%s|\n' "----------------------------------------------" "-----------" "-----------" "--------" "-------------"
row "$FILES small files, vol.open in a batch (-R)" "$files" "$tree" "$start"
row "$FILES small files, vol.copy_in_tree (-R)" "$pytree" "$tree" "$start"
row "$BIG_MIB MiB read through vol.open (-r out)" "$pyread" "$qread" "$start2"
