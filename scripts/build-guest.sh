#!/usr/bin/env bash
# Builds the small Linux guest that `korvane machine init --sample --bootable` puts on a sample
# machine's D: drive, from Debian packages only: the kernel and modules of linux-image-amd64, the
# shell and tools of busybox-static, and ntfs-3g with its libraries (Debian's kernel has no NTFS
# driver of its own). Writes OUT/vmlinuz, OUT/initrd.img, OUT/demo.sh (the guest script of
# `korvane demo --vm`) and OUT/guest.stamp; a guest already
# built from the same inputs is kept as it is.
# Usage: scripts/build-guest.sh [--optional] [OUT]   (default build/guest)
# --optional: a machine without a readable kernel gets a message and no guest, not a failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
optional=0
case "${1:-}" in
  -h|--help) sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --optional) optional=1; shift ;;
esac
out="${1:-$here/../build/guest}"

# The newest kernel that has both its image and its modules here.
kver=""
for m in $(ls -1 /lib/modules 2>/dev/null | sort -V); do
  [ -r "/boot/vmlinuz-$m" ] && kver="$m"
done
if [ -z "$kver" ]; then
  echo "build-guest.sh: no readable kernel (/boot/vmlinuz-VERSION with /lib/modules/VERSION);" \
       "install linux-image-amd64 (scripts/install-deps.sh)" >&2
  [ "$optional" = 1 ] && exit 0
  exit 1
fi
for tool in busybox ntfs-3g cpio gzip modprobe; do
  command -v "$tool" >/dev/null || { echo "build-guest.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
busybox_bin="$(readlink -f "$(command -v busybox)")"
if ldd "$busybox_bin" >/dev/null 2>&1; then
  echo "build-guest.sh: $busybox_bin is not statically linked (install busybox-static)" >&2
  exit 1
fi

# What the guest is made of; the same inputs make the same guest, which is then kept.
modules=(virtio_pci virtio_blk ata_piix sd_mod fuse fat vfat nls_cp437 nls_iso8859_1 nls_utf8 button evdev)
stamp="kernel $kver $(stat -c %s-%Y "/boot/vmlinuz-$kver")
busybox $(stat -c %s-%Y "$busybox_bin")
ntfs-3g $(stat -c %s-%Y "$(readlink -f "$(command -v ntfs-3g)")")
modules ${modules[*]}
$(md5sum "$0" "$here/guest/init" "$here/guest/guest-down" "$here/guest/demo.sh" | cut -d' ' -f1)"
if [ -f "$out/guest.stamp" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/initrd.img" ] && [ -f "$out/demo.sh" ] &&
   [ "$(cat "$out/guest.stamp")" = "$stamp" ]; then
  exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-guest.XXXXXX")"
trap 'rm -rf "$work"' EXIT
root="$work/root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,etc,lib/modules,lib64,c,d,e,run}

install -m 0755 "$busybox_bin" "$root/bin/busybox"
install -m 0755 "$here/guest/init" "$root/init"
install -m 0755 "$here/guest/guest-down" "$root/bin/guest-down"

# Modules in load order (each one's dependencies first), once each.
: > "$root/lib/modules/load.order"
for m in "${modules[@]}"; do
  modprobe -S "$kver" --show-depends "$m" 2>/dev/null | while read -r verb path _; do
    [ "$verb" = insmod ] || continue
    name="$(basename "$path")"
    grep -qx "$name" "$root/lib/modules/load.order" && continue
    case "$path" in
      *.ko.xz) xz -dc "$path" > "$root/lib/modules/${name%.xz}"; name="${name%.xz}" ;;
      *.ko.zst) zstd -qdc "$path" > "$root/lib/modules/${name%.zst}"; name="${name%.zst}" ;;
      *) cp "$path" "$root/lib/modules/$name" ;;
    esac
    echo "$name" >> "$root/lib/modules/load.order"
  done
done
# A module built into this kernel has nothing to load; one that is neither is missing.
for m in virtio_blk fuse vfat; do
  grep -q "^$m.ko" "$root/lib/modules/load.order" ||
    grep -q "/$m.ko" "/lib/modules/$kver/modules.builtin" ||
    { echo "build-guest.sh: kernel $kver has no $m module" >&2; exit 1; }
done

# ntfs-3g and the libraries it loads (the dynamic loader included).
ntfs3g="$(readlink -f "$(command -v ntfs-3g)")"
install -m 0755 "$ntfs3g" "$root/bin/ntfs-3g"
for lib in $(ldd "$ntfs3g" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

mkdir -p "$out"
(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -9 > "$work/initrd.img"
cp "/boot/vmlinuz-$kver" "$work/vmlinuz"
mv "$work/initrd.img" "$out/initrd.img"
mv "$work/vmlinuz" "$out/vmlinuz"
cp "$here/guest/demo.sh" "$out/demo.sh"
printf '%s\n' "$stamp" > "$out/guest.stamp"
echo "guest: kernel $kver, initrd $(du -k "$out/initrd.img" | cut -f1) KiB in $out"
