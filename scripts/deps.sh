#!/usr/bin/env bash
# Installs the build and test packages on a Debian/Ubuntu machine when missing.
set -euo pipefail
# clang and its runtime libraries build the fuzz targets (fuzz/run.sh); libfuse3
# and fuse3 serve the exported drive, fio drives it in its test and benchmark;
# nvme-cli reads the drive through its character node; xfsprogs makes the file
# system of scripts/damage_export_check.sh.
pkgs=(build-essential cmake ninja-build pkg-config googletest libgtest-dev libbenchmark-dev liblz4-dev zlib1g-dev
      libinih-dev libblkid-dev libssl-dev e2fsprogs xfsprogs clang libclang-rt-dev libfuse3-dev fuse3 fio
      nvme-cli)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
