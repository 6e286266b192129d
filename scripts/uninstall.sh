#!/usr/bin/env bash
# Removes what the last "cmake --install" of a build tree put in place, as
# its install_manifest.txt lists it, under DESTDIR if one is set, and the
# directories of this project's own that are left empty (the doc
# directory); shared ones such as bin/ stay.
# It removes nothing, and exits 1, unless it is the matching uninstall:
# DESTDIR and PREFIX must be those of the install (install_record.txt,
# written by the install, says which), every file must still be the one
# installed (its SHA-256), and no file may belong to a Debian package,
# under its own name or, on a merged-/usr system, under its alias (/bin/x
# and /usr/bin/x are one file there, and dpkg knows only the name the
# package lists). An install staged for packaging must not be undone on the
# machine's own files, which a package may have put at the same paths.
# Usage: [DESTDIR=DIR] uninstall.sh BUILD_DIR PREFIX
set -euo pipefail

build_dir=$1
manifest=$build_dir/install_manifest.txt
record=$build_dir/install_record.txt

refuse() {
  printf 'uninstall: %s\n' "$@" >&2
  echo "uninstall: nothing was removed" >&2
  exit 1
}

# A path as the install wrote it down: absolute, without "." or "..".
normal_path() { if [[ -n "$1" ]]; then realpath -m -s -- "$1"; fi; }

# The names under which dpkg may know a file: its own, and its merged-/usr
# alias when that is the same file (.../usr/bin/x and .../bin/x, and so for
# sbin and the lib directories).
dpkg_names() {
  local alias=
  echo "$1"
  if [[ "$1" =~ ^(.*)/usr/(bin|sbin|lib|lib32|lib64|libx32)/(.*)$ ]]; then
    alias=${BASH_REMATCH[1]}/${BASH_REMATCH[2]}/${BASH_REMATCH[3]}
  elif [[ "$1" =~ ^(.*)/(bin|sbin|lib|lib32|lib64|libx32)/(.*)$ ]]; then
    alias=${BASH_REMATCH[1]}/usr/${BASH_REMATCH[2]}/${BASH_REMATCH[3]}
  fi
  if [[ -n "$alias" && "$alias" -ef "$1" ]]; then echo "$alias"; fi
}

if [[ ! -f "$manifest" ]]; then
  echo "uninstall: $manifest not found: nothing was installed from $build_dir" >&2
  exit 1
fi
[[ -f "$record" ]] ||
  refuse "$record not found: where the last install from $build_dir went is not known;" \
    "install again from this tree, then uninstall"

destdir=$(normal_path "${DESTDIR:-}")
prefix=$(normal_path "$2")
{
  IFS=' ' read -r key installed_destdir && [[ "$key" == destdir ]] &&
    IFS=' ' read -r key installed_prefix && [[ "$key" == prefix ]]
} <"$record" || refuse "$record is not an install record"
installed_destdir=$(normal_path "$installed_destdir")
# A prefix of / is written down as an empty one.
installed_prefix=$(normal_path "${installed_prefix:-/}")
if [[ "$destdir" != "$installed_destdir" || "$prefix" != "$installed_prefix" ]]; then
  refuse "the last install from $build_dir went to DESTDIR=${installed_destdir:-(none)} PREFIX=$installed_prefix," \
    "not to DESTDIR=${destdir:-(none)} PREFIX=$prefix: give the same DESTDIR and PREFIX as the install" \
    "(make uninstall DESTDIR=$installed_destdir PREFIX=$installed_prefix)"
fi

# The files and their checksums; the manifest must list the same files.
files=()
sums=()
while IFS=' ' read -r sum file; do
  files+=("$file")
  sums+=("$sum")
done < <(tail -n +3 "$record")
# The manifest has no line feed after its last line.
diff -q <(printf '%s\n' "${files[@]}" | sort) <(grep -v '^$' "$manifest" | sort) >/dev/null ||
  refuse "$manifest and $record disagree: install again from this tree, then uninstall"

# What is still there must be what was installed, and no package's.
present=()
changed=()
for i in "${!files[@]}"; do
  path=$destdir${files[i]}
  [[ -e "$path" || -L "$path" ]] || continue
  present+=("$path")
  if [[ -L "$path" || ! -f "$path" ]] || [[ "$(sha256sum <"$path")" != "${sums[i]}  -" ]]; then
    changed+=("$path")
  fi
done
((${#changed[@]} == 0)) ||
  refuse "these files changed since the install, or another install replaced them:" "${changed[@]}"
owned=()
if ((${#present[@]})) && command -v dpkg-query >/dev/null; then
  names=()
  for path in "${present[@]}"; do
    while IFS= read -r name; do names+=("$name"); done < <(dpkg_names "$path")
  done
  # "PACKAGE[, PACKAGE...]: PATH" for each name that a package owns.
  while IFS= read -r line; do
    owned+=("$line")
  done < <(dpkg-query -S -- "${names[@]}" 2>/dev/null || true)
fi
((${#owned[@]} == 0)) || refuse "these files belong to Debian packages:" "${owned[@]}"

removed=0
dirs=()
for path in "${present[@]}"; do
  rm -f -- "$path"
  removed=$((removed + 1))
done
for file in "${files[@]}"; do
  # The project's own directories: share/doc/greeting and below.
  [[ "$file" == */doc/greeting/* ]] && dirs+=("$(dirname "$destdir$file")")
done
# Deepest first, so that docs/ goes before the directory that holds it.
if ((${#dirs[@]})); then
  while IFS= read -r dir; do
    rmdir -- "$dir" 2>/dev/null || true
  done < <(printf '%s\n' "${dirs[@]}" | sort -u -r)
fi
echo "uninstall: removed $removed files listed in $manifest${destdir:+ under $destdir}"
