#!/usr/bin/env bash
# Installs the Debian packages Skyvane builds and tests with, only those that are missing.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libsqlite3-dev libcurl4-openssl-dev libxcb1-dev libxcb-keysyms1-dev libsecret-1-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libpcap-dev
  clang-14 libclang-rt-14-dev clang-format
  fonts-dejavu-core iproute2 ethtool nftables python3 xvfb xauth tcpreplay tcpdump netbase
  dpkg-dev lintian
  libbpf-dev bpftool clang
  libzip-dev prometheus-cpp-dev libcivetweb-dev prometheus python3-prometheus-client
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
