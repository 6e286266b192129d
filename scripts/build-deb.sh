#!/usr/bin/env bash
# Builds the Debian package from a built tree: installs it with prefix /usr
# into a staging directory, lays that out as Debian wants it (manual pages
# and the changelog gzipped, the copyright file, units under
# /lib/systemd/system, no maintainer scripts, so no unit is enabled; the
# options file /etc/default/greeting-server a conffile), and
# packs it with dpkg-deb. With lintian installed, the package must pass it
# without an error or a warning (packaging/lintian-overrides excepted).
# The control file, changelog, copyright and overrides are in packaging/.
# Prints the path of the package.
# Usage: build-deb.sh BUILD_DIR OUT_DIR
#   LINTIAN=no skips lintian.
set -euo pipefail

packaging=$(cd "$(dirname "$0")/../packaging" && pwd)
build_dir=$(cd "$1" && pwd)
mkdir -p "$2"
out_dir=$(cd "$2" && pwd)

fail() { echo "build-deb: $*" >&2; exit 1; }

# One version: the project's, from CMake; the changelog's first entry must
# be for it, with the Debian revision after the dash.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
[[ -n "$version" ]] || fail "no project version in $build_dir/CMakeCache.txt (not a configured build tree?)"
package_version=$(sed -n '1s/^greeting (\(.*\)) .*/\1/p' "$packaging/changelog")
[[ "${package_version%-*}" == "$version" ]] ||
  fail "packaging/changelog is for $package_version, the project is at $version"
arch=$(dpkg --print-architecture)
deb=$out_dir/greeting_${package_version}_${arch}.deb

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
root=$stage/root

# cmake --install rewrites the build tree's install_manifest.txt and
# install_record.txt, which "make uninstall" reads to undo "make install":
# keep them as they were.
for kept in install_manifest.txt install_record.txt; do
  if [[ -f "$build_dir/$kept" ]]; then cp -p "$build_dir/$kept" "$stage/$kept"; fi
done
DESTDIR=$root cmake --install "$build_dir" --prefix /usr --strip >/dev/null
for kept in install_manifest.txt install_record.txt; do
  if [[ -f "$stage/$kept" ]]; then cp -p "$stage/$kept" "$build_dir/$kept"; else rm -f "$build_dir/$kept"; fi
done

# As Debian's own packages are stripped: no .comment or .note sections.
strip --remove-section=.comment --remove-section=.note "$root"/usr/bin/*

# The units' options file, a conffile: an upgrade keeps the admin's edits.
install -D -m 644 "$packaging/../deploy/systemd/greeting-server.default" "$root/etc/default/greeting-server"

# Debian 12 keeps systemd units in /lib/systemd/system.
mkdir -p "$root/lib/systemd"
mv "$root/usr/lib/systemd/system" "$root/lib/systemd/system"
rmdir "$root/usr/lib/systemd" "$root/usr/lib"

doc=$root/usr/share/doc/greeting
gzip -9n "$root"/usr/share/man/man1/*.1
install -m 644 "$packaging/copyright" "$doc/copyright"
gzip -9nc "$packaging/changelog" >"$doc/changelog.Debian.gz"
mkdir -p "$root/usr/share/lintian/overrides"
install -m 644 "$packaging/lintian-overrides" "$root/usr/share/lintian/overrides/greeting"

# Modes as a package has them, whatever the umask of the build.
find "$root" -type d -exec chmod 755 {} +
find "$root" -type f -exec chmod 644 {} +
chmod 755 "$root"/usr/bin/*

mkdir "$root/DEBIAN"
size=$(du -k -s --apparent-size "$root" | cut -f1)
sed -e "s/@VERSION@/$package_version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  "$packaging/control.in" >"$root/DEBIAN/control"
# md5sums lists the files dpkg may replace freely; conffiles those under
# /etc, which it keeps as the admin left them.
(cd "$root" && find . -path ./DEBIAN -prune -o -path ./etc -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum >DEBIAN/md5sums)
(cd "$root" && find etc -type f -printf '/%p\n' | sort >DEBIAN/conffiles)
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums" "$root/DEBIAN/conffiles"

dpkg-deb --build --root-owner-group -Zxz "$root" "$deb" >/dev/null

if [[ "${LINTIAN:-yes}" != no ]] && command -v lintian >/dev/null; then
  lintian --fail-on error,warning "$deb" >&2 ||
    fail "lintian found problems in $deb (above)"
fi
echo "$deb"
