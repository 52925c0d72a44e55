#!/usr/bin/env bash
# Installs the Debian packages Wimbrel needs to build and test. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build mold ccache pkg-config git python3
  clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libmxml-dev libbz2-dev libssl-dev
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus iproute2
  util-linux procps
  zlib1g-dev libplist-dev libpoppler-private-dev libpoppler-cpp-dev poppler-data
  libglib2.0-dev shared-mime-info libxml2-dev libzip-dev
  libsecret-1-dev gnome-keyring
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64 googletest libz-mingw-w64-dev
  qt6-base-dev qt6-pdf-dev qt6-multimedia-dev fonts-dejavu-core pkexec
  xvfb openbox qt6-qpa-plugins libxcb-res0-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
