#!/usr/bin/env bash
# Makes (once) a minimal Debian root that systemd-nspawn can boot with systemd as PID 1, for the
# package's boot test (tests/packaging/BootTests.cpp, `make test-package`).
#
#   scripts/make-boot-root.sh DIR [--deb FILE]
#
# The root is debootstrapped from the mirror and release this machine's own apt sources name,
# then kept in DIR (a later run only adds what is missing). With --deb, the package's Depends
# are installed into it too, so that dpkg can install the package there without a network.
# Needs root; installs systemd-container and debootstrap when they are missing.
set -euo pipefail

dir="" deb=""
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb="$2"; shift 2 ;;
    -*) echo "make-boot-root: unknown option $1" >&2; exit 2 ;;
    *) dir="$1"; shift ;;
  esac
done
[ -n "$dir" ] || { echo "usage: make-boot-root.sh DIR [--deb FILE]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "make-boot-root: needs root" >&2; exit 1; }

need=()
command -v systemd-nspawn > /dev/null || need+=(systemd-container)
command -v debootstrap > /dev/null || need+=(debootstrap)
if [ ${#need[@]} -gt 0 ]; then
  echo "make-boot-root: installing ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y --no-install-recommends "${need[@]}"
fi

# The first Debian mirror this machine's apt uses (deb822 sources first, then sources.list).
mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' "$f"
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" && $2 !~ /^\[/ && $2 !~ /security/ { print $2; exit }' /etc/apt/sources.list
  fi
}

dir="$(realpath -m "$dir")"
if [ ! -f "$dir/.boot-root-ready" ]; then
  url="$(mirror | head -n1)"
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  [ -n "$url" ] || { echo "make-boot-root: no Debian mirror in this machine's apt sources" >&2; exit 1; }
  echo "make-boot-root: debootstrap $suite from $url into $dir"
  rm -rf --one-file-system "$dir.partial" # an interrupted run may have left mounts below it
  mkdir -p "$(dirname "$dir")"
  # minbase has dpkg, apt and passwd; systemd-sysv makes systemd the root's init.
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,init-system-helpers,iproute2 \
    "$suite" "$dir.partial" "$url" > "$dir.partial.log" 2>&1 ||
    { tail -n 20 "$dir.partial.log" >&2; exit 1; }
  rm -f "$dir.partial.log"
  root="$dir.partial"
  echo skyvane-boot > "$root/etc/hostname"
  # An empty machine id: nspawn gives each boot a transient one.
  : > "$root/etc/machine-id"
  # Nothing in the root asks for a login on the console.
  ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
  ln -sf /dev/null "$root/etc/systemd/system/getty@.service"
  apt-get -o RootDir="$root" clean > /dev/null 2>&1 || true
  rm -rf --one-file-system "$dir"
  mv "$root" "$dir"
  touch "$dir/.boot-root-ready"
fi

if [ -n "$deb" ]; then
  depends="$(dpkg-deb -f "$deb" Depends)"
  # Installed only when something is missing; the root's dpkg database answers that.
  if ! dpkg-checkbuilddeps --admindir="$dir/var/lib/dpkg" -d "$depends" /dev/null > /dev/null 2>&1; then
    if ! chroot "$dir" sh -c 'command -v apt-get' > /dev/null; then
      echo "make-boot-root: the root has no apt-get" >&2
      exit 1
    fi
    echo "make-boot-root: installing the package's dependencies into $dir"
    cp /etc/resolv.conf "$dir/etc/resolv.conf" 2> /dev/null || true
    mount -t proc proc "$dir/proc"
    trap 'umount "$dir/proc"' EXIT
    DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive chroot "$dir" apt-get satisfy -y -qq --no-install-recommends \
      "$depends" > /dev/null
    chroot "$dir" apt-get clean
  fi
fi
echo "make-boot-root: $dir is ready"
