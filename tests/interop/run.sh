#!/bin/sh
# Interoperability with the Linux kernel's HFS driver, booted under qemu
# (packages qemu-system-x86, linux-image-amd64, busybox-static). Prints one
# line and succeeds when those are missing.
BUILD=${1:-build}
BUILD=$(cd "$BUILD" 2>/dev/null && pwd) || { echo "interop: skipped: no build directory $1"; exit 0; }
why=
command -v qemu-system-x86_64 >/dev/null 2>&1 || why="qemu-system-x86_64 is not installed (package qemu-system-x86)"
if [ -z "$why" ]; then
  kernel=$(ls /boot/vmlinuz-* 2>/dev/null | sort | tail -n 1)
  [ -n "$kernel" ] && [ -r "$kernel" ] || why="no readable kernel in /boot (package linux-image-amd64)"
fi
if [ -z "$why" ]; then
  ver=${kernel#/boot/vmlinuz-}
  ls /lib/modules/"$ver"/kernel/fs/hfs/hfs.ko* >/dev/null 2>&1 || why="no hfs module for kernel $ver"
fi
[ -n "$why" ] || [ -x /bin/busybox ] || why="busybox is not installed (package busybox-static)"
[ -n "$why" ] || command -v gcc >/dev/null 2>&1 || why="gcc is not installed"
[ -n "$why" ] || [ -x "$BUILD/tests/test_interop" ] || why="$BUILD/tests/test_interop is not built"
if [ -n "$why" ]; then
  echo "interop: skipped: $why"
  exit 0
fi
echo "interop: Linux kernel $ver hfs driver under qemu"
QUIVANE_INTEROP=1 QUIVANE_BUILD_DIR="$BUILD" exec "$BUILD/tests/test_interop" --gtest_color=no
