#!/usr/bin/env bash
# Builds the Debian package of the agent for one architecture:
#
#   scripts/package.sh ARCH [CMAKE_ARGS...]   ARCH: amd64, arm64 or armhf
#     → build/pkg-ARCH/ravo-agent_VERSION_ARCH.deb
#
# Another architecture than the build machine's is cross-built with Debian's cross
# compiler (scripts/install-deps.sh cross). The version is the RAVO_VERSION cache
# variable: scripts/package.sh arm64 -DRAVO_VERSION=2026.10.01
#   JOBS        parallel build jobs (default 2)
#   MAINTAINER  the package's Maintainer field
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

arch=${1:?usage: scripts/package.sh amd64|arm64|armhf [CMAKE_ARGS...]}
shift
case $arch in
  amd64) triplet=x86_64-linux-gnu ;;
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) echo "package.sh: unknown architecture $arch (amd64, arm64, armhf)" >&2; exit 2 ;;
esac
build=build/pkg-$arch
maintainer=${MAINTAINER:-Ravolin <devices@ravolin.io>}

cmake_args=()
strip=strip
if [[ $arch != "$(dpkg --print-architecture)" ]]; then
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$triplet.cmake")
  strip=$triplet-strip
  export CC=$triplet-gcc
fi

# Debian's hardening flags for that architecture (stack protector, fortified calls, full
# RELRO, bind now); optimisation and debug info come from the build type instead.
export DEB_HOST_ARCH=$arch DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-O2 -g"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
unset DEB_HOST_ARCH DEB_BUILD_MAINT_OPTIONS DEB_CXXFLAGS_MAINT_STRIP

echo "== package $arch: build"
# With the tests configured, the same build also makes the test programs that scripts/test.sh
# runs for this architecture: they test the code as it ships, built with the same flags.
cmake -S . -B "$build" -G Ninja "${cmake_args[@]}" -DCMAKE_BUILD_TYPE=MinSizeRel -DRAVO_TESTS=ON \
  -DRAVO_WERROR=ON -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
ninja -C "$build" -j "${JOBS:-2}" ravo-agent

version=$(sed -n 's/^RAVO_VERSION:STRING=//p' "$build/CMakeCache.txt")
if ! dpkg --validate-version "$version" >/dev/null 2>&1; then
  echo "package.sh: RAVO_VERSION \"$version\" is not a Debian version" >&2
  exit 1
fi
# The commit's time stamps the package's files, so a tree packs the same each time.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH

echo "== package $arch: $version"
stage=$build/deb
rm -rf "$stage"
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" "$stage/etc/ravo" \
  "$stage/usr/lib/tmpfiles.d" "$stage/usr/share/doc/ravo-agent" "$stage/usr/share/man/man8" \
  "$stage/usr/share/lintian/overrides" "$stage/var/lib"
install -d -m 0750 "$stage/var/lib/ravo"
"$strip" --strip-unneeded --remove-section=.comment --remove-section=.note -o "$stage/usr/bin/ravo-agent" \
  "$build/ravo-agent"
chmod 0755 "$stage/usr/bin/ravo-agent"
install -m 0644 packaging/ravo-agent.service "$stage/lib/systemd/system/ravo-agent.service"
install -m 0644 packaging/agent.conf "$stage/etc/ravo/agent.conf"
install -m 0644 packaging/tmpfiles.conf "$stage/usr/lib/tmpfiles.d/ravo-agent.conf"
install -m 0644 packaging/copyright "$stage/usr/share/doc/ravo-agent/copyright"
install -m 0644 packaging/lintian-overrides "$stage/usr/share/lintian/overrides/ravo-agent"
gzip -9n <packaging/ravo-agent.8 >"$stage/usr/share/man/man8/ravo-agent.8.gz"
# A version with a revision is not a native package, and then the changelog's name says so.
changelog=changelog.gz
[[ $version == *-* ]] && changelog=changelog.Debian.gz
{
  printf 'ravo-agent (%s) stable; urgency=medium\n\n' "$version"
  printf '  * Built from commit %s.\n\n' "$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  printf ' -- %s  %s\n' "$maintainer" "$(date -R -u -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$stage/usr/share/doc/ravo-agent/$changelog"
chmod 0644 "$stage/usr/share/man/man8/ravo-agent.8.gz" "$stage/usr/share/doc/ravo-agent/$changelog"

# dpkg-shlibdeps reads the package list of a source tree: give it a minimal one.
shlib_dir=$build/shlibdeps
mkdir -p "$shlib_dir/debian"
printf 'Source: ravo-agent\n\nPackage: ravo-agent\nArchitecture: any\n' >"$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-architecture -a "$arch" -c dpkg-shlibdeps -O "$root/$stage/usr/bin/ravo-agent" |
  sed -n 's/^shlibs:Depends=//p')
[[ -n $depends ]] || { echo "package.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

install -m 0755 packaging/postinst packaging/prerm packaging/postrm "$stage/DEBIAN/"
echo /etc/ravo/agent.conf >"$stage/DEBIAN/conffiles"
# Every file but the configuration file, which dpkg checks through conffiles.
(cd "$stage" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"
cat >"$stage/DEBIAN/control" <<EOF
Package: ravo-agent
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --apparent-size --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Recommends: docker.io | docker-ce, docker-compose-plugin | docker-compose
Section: admin
Priority: optional
Description: Ravolin device agent
 Pairs the device with the Ravolin control plane and keeps a session to it:
 reports inventory, telemetry and application state, runs the applications it
 is given with Docker Compose, answers remote commands, and updates itself from
 signed releases. Runs as the systemd service ravo-agent.
EOF

deb=$build/ravo-agent_${version}_$arch.deb
rm -f "$build"/ravo-agent_*.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
