#!/usr/bin/env bash
# Installs every build, run and test dependency from Debian 12 packages. Idempotent.
#
#   scripts/install-deps.sh [package] [cross]
#     package  also what building and checking the .deb needs (lintian, systemd-analyze)
#     cross    also the arm64 and armhf cross compilers, those architectures' development
#              packages and qemu-user to run their tests
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libssl-dev libqrencode-dev ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  docker.io docker-compose busybox-static zbar-tools iproute2 procps
  # Podman's Docker-compatible service, the second engine the tests run against; it brings
  # conmon, containernetworking-plugins and its configuration files, and uses docker.io's
  # runc. catatonit is the init process Compose's "init: true" asks Podman for.
  podman catatonit
  tinyproxy-bin
)
cross_arches=(arm64 armhf)
cross=false

for group in "$@"; do
  case $group in
    package) packages+=(dpkg-dev binutils lintian systemd util-linux) ;;
    cross)
      cross=true
      packages+=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user dpkg-dev)
      for arch in "${cross_arches[@]}"; do
        packages+=("libssl-dev:$arch" "libqrencode-dev:$arch" "libboost1.81-dev:$arch"
          "libgtest-dev:$arch" "libgmock-dev:$arch")
      done
      ;;
    *) echo "install-deps.sh: unknown group $group (package, cross)" >&2; exit 2 ;;
  esac
done

export DEBIAN_FRONTEND=noninteractive
updated=false
if $cross; then
  # The cross development packages come from the same archive for the other architectures.
  foreign=$(dpkg --print-foreign-architectures)
  for arch in "${cross_arches[@]}"; do
    if ! grep -qx "$arch" <<<"$foreign"; then
      dpkg --add-architecture "$arch"
      updated=true
    fi
  done
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})) || $updated; then
  apt-get update -qq
fi
if ((${#missing[@]})); then
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
