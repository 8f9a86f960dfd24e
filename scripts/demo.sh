#!/bin/sh
# A short demonstration in a scratch HOME, using the programs in the build tree:
# format two images, fill one, list it, copy files out in every mode, switch
# volumes.
set -e
BUILD=$(cd "${1:-build}" && pwd)
SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/quivane-demo-XXXXXX")
trap 'rm -rf "$SCRATCH"' EXIT
export HOME="$SCRATCH"
cd "$SCRATCH"
run() {
  line='$'
  for a in "$@"; do
    case $a in *" "*) line="$line \"$a\"" ;; *) line="$line $a" ;; esac
  done
  echo "$line"
  "$BUILD/$@"
  echo
}

run quivane --version
run quivane --help

truncate -s 1440k floppy.img
truncate -s 20m work.img
printf 'Dear reader,\r\nthis line ended with CR LF on the host.\n' > letter.txt
head -c 100000 /dev/urandom > photo.raw

run qformat -l "Demo Floppy" floppy.img
run qmkdir Letters Projects ":Projects:Old Stuff"
run qcopy -t letter.txt :Letters:
run qcopy -r photo.raw :Projects:
run qattrib -t JPEG -c ogle :Projects:photo.raw
run qcd Letters
run qpwd
run qls -l
run qcd ::
run qls -lR
run qcopy -b :Letters:letter out.hqx
run qcopy -m :Projects:photo.raw out.bin
run qcopy -t :Letters:letter out.txt
head -3 out.hqx
echo
run qformat -l "Work Disk" work.img
run qcopy -m out.bin :
run qcopy -b out.hqx :
run qls -l
run qvol
run qvol "Demo Floppy"
run qls -F
