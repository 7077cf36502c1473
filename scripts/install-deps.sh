#!/usr/bin/env bash
# Installs the packages the build and the tests need, when any is missing (Debian/Ubuntu).
set -euo pipefail
packages=(cmake ninja-build g++ clang libclang-rt-dev libgtest-dev libgmock-dev libbenchmark-dev python3
  dosfstools mtools ntfs-3g sleuthkit fdisk libtomlplusplus-dev libcli11-dev nlohmann-json3-dev libcpp-httplib-dev
  nbdkit nbdkit-plugin-dev libnbd-bin python3-libnbd fuse3 fio qemu-utils
  qemu-system-x86 linux-image-amd64 busybox-static syslinux syslinux-common cpio kmod
  qt6-base-dev pkg-config libxcb1-dev libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev
  xvfb xdotool x11-utils imagemagick trayer openbox fonts-dejavu-core
  chromium chromium-driver python3-selenium)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
