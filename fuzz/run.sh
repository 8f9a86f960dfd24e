#!/bin/sh
# Runs every fuzz target of a fuzz build: first the committed corpus alone,
# then SECONDS of fuzzing from it. New inputs and crash files go to a scratch
# directory, never into the committed corpus. Exits 1 on any crash, timeout,
# leak or sanitizer report (the crash files are kept and named).
#   usage: fuzz/run.sh BUILD_FUZZ_DIR SECONDS
set -u
if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_FUZZ_DIR SECONDS" >&2
    exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quivane-fuzz-run.XXXXXX") || exit 1

# Undefined behaviour must stop the run like an ASan report does.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export TMPDIR="$scratch"

status=0
for target in image check convert glob state journal mfs resource_fork plus dart ndif decoders; do
    bin="$build/fuzz/fuzz_$target"
    corpus="$here/corpus/$target"
    if [ ! -x "$bin" ]; then
        echo "fuzz_$target: not built in $build" >&2
        status=1
        continue
    fi
    work="$scratch/$target"
    mkdir -p "$work/new" "$work/crashes"
    # A glob input of many brace groups may take seconds of instrumented
    # matching within its step budget; a hang still ends the run.
    opts="-timeout=30 -rss_limit_mb=2048 -artifact_prefix=$work/crashes/ -print_final_stats=1"
    echo "== fuzz_$target: replaying $(ls "$corpus" | wc -l) committed inputs"
    if ! "$bin" $opts -runs=0 "$corpus" > "$work/replay.log" 2>&1; then
        tail -n 40 "$work/replay.log" >&2
        echo "fuzz_$target: a committed input fails" >&2
        status=1
        continue
    fi
    echo "== fuzz_$target: fuzzing for $seconds s"
    # A fixed seed makes a run repeatable: the same binary explores the same
    # inputs in the same order, however far it gets in the time given.
    if ! "$bin" $opts -seed="${FUZZ_SEED:-1}" -max_total_time="$seconds" "$work/new" "$corpus" > "$work/fuzz.log" 2>&1; then
        tail -n 60 "$work/fuzz.log" >&2
        status=1
    fi
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$work/fuzz.log" || true
    for crash in "$work"/crashes/*; do
        [ -e "$crash" ] || continue
        echo "fuzz_$target: failing input kept at $crash" >&2
        status=1
    done
done
if [ $status -eq 0 ]; then
    rm -rf "$scratch"
    echo "fuzzing: no failure"
else
    echo "fuzzing: FAILED (inputs and logs in $scratch)" >&2
fi
exit $status
