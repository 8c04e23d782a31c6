#!/usr/bin/env bash
# Builds libgphoto2 with its virtual PTP camera (Debian's own source package,
# configured with --enable-vusb, with the fault injection of
# scripts/vcamera-faults.patch) into a cache folder, once; prints the prefix.
# The source comes through a private source list and lists directory, so the
# machine's apt configuration stays as it is.
# Usage: scripts/build-vcamera.sh [cache dir]  (default ~/.cache/oculatra-vcamera)
set -euo pipefail
cache=${1:-${OCULATRA_VCAMERA_CACHE:-$HOME/.cache/oculatra-vcamera}}
here=$(cd "$(dirname "$0")" && pwd)
patch=$here/vcamera-faults.patch
# A new patch makes a new build.
prefix=$cache/prefix-$(sha256sum "$patch" | cut -c1-12)
if [ -e "$prefix/.built" ]; then
  echo "$prefix"
  exit 0
fi

"$here/install-deps.sh" dpkg-dev libltdl-dev pkg-config make gcc xz-utils patch >&2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A deb-src line for the mirror and suite that the machine's own sources name.
. /etc/os-release
mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\/*\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null |
  head -n1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(\[[^]]*\] \)\?\(http[^ ]*\) .*/\2/p' \
  /etc/apt/sources.list 2>/dev/null | head -n1)
if [ -z "$mirror" ]; then
  echo "build-vcamera.sh: no Debian mirror found in /etc/apt/sources.list.d/*.sources or" \
    "/etc/apt/sources.list; add the machine's Debian source there first" >&2
  exit 1
fi
mkdir -p "$work/lists/partial" "$work/parts" "$work/src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $VERSION_CODENAME main" \
  >"$work/sources.list"
apt_private=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists" -o "APT::Sandbox::User=root")
apt-get "${apt_private[@]}" update -qq >&2
(cd "$work/src" && apt-get "${apt_private[@]}" source --download-only -qq libgphoto2 >&2 &&
  dpkg-source -x --no-check ./*.dsc tree >&2)

cd "$work/src/tree"
patch -p1 --quiet <"$patch" >&2
./configure --prefix="$prefix" --with-camlibs=ptp2 --enable-vusb --without-libusb \
  --without-libusb-1.0 --disable-serial --disable-nls --disable-static >&2
make -j "$(nproc)" >&2
rm -rf "$prefix"
make install >&2
touch "$prefix/.built"
echo "$prefix"
