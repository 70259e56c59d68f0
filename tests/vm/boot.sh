#!/usr/bin/env bash
# Boots Debian's current amd64 kernel under QEMU with a busybox initramfs holding the given
# programs, runs guest.sh in it as root and writes what it reported to OUT/report.txt, the
# console to OUT/console.log and the bytes strobed out of the parallel port to OUT/parallel.out.
# Then boots it again with its only port at 0x278, as on a PC whose only port is a card's, for
# guest.sh's short list for that case: OUT/card/report.txt and the rest beside it.
#
#   boot.sh OUT CACHE PROGRAM...
#
# A missing piece ends it with 77 (skipped) and the reason, or under CI=true with 1.
set -euo pipefail
out=$(realpath -m "$1") cache=$(realpath -m "$2")
shift 2
rm -rf "$out"
here=$(cd "$(dirname "$0")" && pwd)

missing() {
  if [ "${CI:-}" = true ]; then
    echo "vm: $*" >&2
    exit 1
  fi
  echo "SKIPPED: $*"
  exit 77
}

qemu=$(command -v qemu-system-x86_64) && [ -x "$qemu" ] || missing "qemu-system-x86_64 is not installed (apt-get install qemu-system-x86)"
busybox=/bin/busybox
file "$busybox" 2>/dev/null | grep -q 'statically linked' || busybox=$(command -v busybox) || true
[ -x "$busybox" ] && file "$busybox" | grep -q 'statically linked' ||
  missing "no static busybox (apt-get install busybox-static)"

# The kernel: the package that linux-image-amd64 depends on, kept unpacked in the cache, with the
# modules that the guest loads: the parallel port's drivers, ppdev, the printer driver, FUSE.
modules="parport parport_pc ppdev lp fuse"
package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '$1 == "Depends:" && $2 ~ /^linux-image-/ {print $2; exit}')
[ -n "$package" ] || missing "apt knows no linux-image-amd64 (apt-get update)"
kernel_dir=$cache/$package
if [ ! -f "$kernel_dir/vmlinux" ] || [ ! -f "$kernel_dir/modules/fuse.ko" ]; then
  rm -rf "$kernel_dir.partial" && mkdir -p "$kernel_dir.partial/modules"
  # As root apt warns that its sandbox user cannot write here; that is harmless.
  (cd "$kernel_dir.partial" && apt-get download "$package" >/dev/null 2>"$cache/download.log") ||
    missing "apt-get download $package failed: $(cat "$cache/download.log")"
  dpkg-deb -c "$kernel_dir.partial"/*.deb | awk '{print $6}' > "$kernel_dir.partial/contents"
  members=()
  for module in $modules; do
    members+=("$(grep -m 1 "/$module\\.ko\\(\\.xz\\|\\.zst\\)\\?$" "$kernel_dir.partial/contents")") ||
      { echo "vm: $package has no module $module" >&2; exit 1; }
  done
  dpkg-deb --fsys-tarfile "$kernel_dir.partial"/*.deb | tar -x -C "$kernel_dir.partial" ./boot "${members[@]}"
  for member in "${members[@]}"; do
    module=$(basename "${member%%.ko*}")
    case "$member" in
      *.xz) xz -dc "$kernel_dir.partial/$member" ;;
      *.zst) zstd -dc "$kernel_dir.partial/$member" ;;
      *) cat "$kernel_dir.partial/$member" ;;
    esac > "$kernel_dir.partial/modules/$module.ko"
  done
  if ! grep -qx 'CONFIG_X86_IOPL_IOPERM=y' "$kernel_dir.partial"/boot/config-*; then
    echo "vm: $package is built without CONFIG_X86_IOPL_IOPERM=y: it has no ioperm to check against" >&2
    exit 1
  fi
  # The uncompressed kernel boots through PVH in half the time of the bzImage.
  bzimage=$(ls "$kernel_dir.partial"/boot/vmlinuz-*)
  offset=$(grep -abo $'\xfd7zXZ' "$bzimage" | head -n 1 | cut -d: -f1)
  tail -c +$((offset + 1)) "$bzimage" | xz -dc 2>/dev/null > "$kernel_dir.partial/vmlinux" || true
  file "$kernel_dir.partial/vmlinux" | grep -q 'ELF 64-bit' || { echo "vm: cannot unpack $bzimage" >&2; exit 1; }
  mv "$kernel_dir.partial/boot/config-"* "$kernel_dir.partial/"
  rm -rf "$kernel_dir.partial"/*.deb "$kernel_dir.partial/boot" "$kernel_dir.partial/lib" "$kernel_dir.partial/contents"
  rm -rf "$kernel_dir" && mv "$kernel_dir.partial" "$kernel_dir"
fi

# The initramfs: busybox, the programs, the libraries they load, the guest's scripts.
mkdir -p "$out/root"/{bin,sbin,parport,proc,sys,dev,tmp}
root=$out/root
cp -r "$kernel_dir/modules" "$root/modules"
cp "$busybox" "$root/bin/busybox"
cp "$here/init" "$root/init"
cp "$here/guest.sh" "$here/model_cases.txt" "$here/device_cases.txt" "$root/parport/"
for program in "$@"; do
  cp "$program" "$root/parport/"
  for library in $(ldd "$program" | grep -o '/[^ ]*'); do
    mkdir -p "$root$(dirname "$library")"
    cp -L "$library" "$root$library"
  done
done
(cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$out/initramfs.cpio"

# Software emulation, though /dev/kvm may be there: on a machine that is itself a VM, KVM can
# stop the guest with an internal error, and the checks count no time.
accel=tcg

# boot_guest DIR APPEND PORT...: one boot, its report in DIR/report.txt and every access to the
# parallel port, as QEMU traces it, in DIR/trace.log.
boot_guest() {
  local dir=$1 append=$2
  shift 2
  mkdir -p "$dir"
  touch "$dir/report.raw" "$dir/parallel.out"
  timeout 240 "$qemu" -machine pc,accel=$accel -m 256M -smp 1 -nodefaults -no-user-config -display none -nic none \
    -no-reboot -kernel "$kernel_dir/vmlinux" -initrd "$out/initramfs.cpio" \
    -append "console=ttyS0 rdinit=/init panic=-1 quiet $append" \
    -serial "file:$dir/console.log" -serial "file:$dir/report.raw" -trace 'parallel_ioport_*' -D "$dir/trace.log" "$@" ||
    { echo "vm: QEMU failed or timed out; console:" >&2; tail -n 30 "$dir/console.log" >&2; exit 1; }

  tr -d '\r' < "$dir/report.raw" | sed -n '/^@@BEGIN@@$/,/^@@END /p' | sed '1d' > "$dir/report.txt"
  last=$(tail -n 1 "$dir/report.txt")
  case "$last" in
    "@@END 0@@") sed -i '$d' "$dir/report.txt" ;;
    *) echo "vm: the guest reported no clean end ($last); console:" >&2; tail -n 30 "$dir/console.log" >&2; exit 1 ;;
  esac
  echo "vm: $(grep -c '^=== ' "$dir/report.txt") runs reported from $package ($accel)"
}

boot_guest "$out" "" -parallel "file:$out/parallel.out"
# A guest that hangs on the card's boot leaves the first boot's report standing.
(boot_guest "$out/card" parport_card -chardev "file,id=card,path=$out/card/parallel.out" \
  -device isa-parallel,iobase=0x278,irq=5,chardev=card) || echo "vm: no report from the boot with the card's port"
