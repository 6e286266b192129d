#!/usr/bin/env bash
# Builds the Debian package with debhelper (debian/): dpkg-buildpackage -us
# -uc -b in a copy of the source tree, so that neither the tree nor the
# directory above it (where dpkg-buildpackage writes its results) gets the
# build's files, then puts greeting_VERSION_ARCH.deb into OUT_DIR. With
# lintian installed the package must pass it without an error or a warning
# (debian/greeting.lintian-overrides excepted). Prints the path of the
# package. Needs no network: only the build dependencies of debian/control
# (scripts/install-deps.sh installs them).
# Usage: build-package.sh OUT_DIR [SOURCE_DIR]
#   SOURCE_DIR: the tree to build (default: this one), such as a copy with
#   a changed unit and a new changelog entry.
#   LINTIAN=no skips lintian.
set -euo pipefail

source_dir=$(cd "${2:-$(dirname "$0")/..}" && pwd)
mkdir -p "$1"
out_dir=$(cd "$1" && pwd)

fail() { echo "build-package: $*" >&2; exit 1; }

# One version: the project's, from CMake, with the Debian revision of the
# changelog's first entry.
version=$(sed -n 's/^project(greeting VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
package_version=$(dpkg-parsechangelog -l "$source_dir/debian/changelog" -S Version)
[[ "${package_version%-*}" == "$version" ]] ||
  fail "debian/changelog is for $package_version, the project is at $version"
deb=$out_dir/greeting_${package_version}_$(dpkg --print-architecture).deb

work=$(mktemp -d "$out_dir/package.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The tree without its builds, its version control and a package build
# left over in it.
tar -C "$source_dir" --exclude=./build --exclude=./.git --exclude='./obj-*' \
  --exclude=./debian/greeting --exclude=./debian/.debhelper --exclude=./debian/tmp \
  -cf - . | tar -C "$work" --one-top-level=greeting -xf -
(cd "$work/greeting" &&
  DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) ||
  fail "dpkg-buildpackage failed: $(tail -n 30 "$work/build.log")"
mv "$work/${deb##*/}" "$deb"

# Its one remark as root ("running with root privileges is not
# recommended!") is left out.
if [[ "${LINTIAN:-yes}" != no ]] && command -v lintian >/dev/null; then
  if ! report=$(lintian --fail-on error,warning "$deb" 2>&1); then
    grep -v '^running with root privileges' <<<"$report" >&2
    fail "lintian found problems in $deb (above)"
  fi
fi
echo "$deb"
