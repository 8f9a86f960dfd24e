#!/bin/sh
# A short demonstration in a scratch HOME, using the programs in the build tree.
set -e
BUILD=$(cd "${1:-build}" && pwd)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quivane-demo-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export HOME="$SCRATCH"
cd "$SCRATCH"
run() { echo "\$ $*"; "$BUILD/$@"; }

run quivane --version
run quivane --help
