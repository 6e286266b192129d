#!/usr/bin/env bash
# Removes what the last "cmake --install" of a build tree put in place, as
# its install_manifest.txt lists it, under DESTDIR if one is set (the same
# as for the install). Then removes the directories of this project's own
# that are left empty (the doc directory); shared ones such as bin/ stay.
# Usage: uninstall.sh BUILD_DIR
set -euo pipefail

manifest=$1/install_manifest.txt
if [[ ! -f "$manifest" ]]; then
  echo "uninstall: $manifest not found: nothing was installed from $1"
  exit 1
fi

destdir=${DESTDIR:-}
removed=0
dirs=()
# The manifest has no line feed after its last line.
while IFS= read -r file || [[ -n "$file" ]]; do
  [[ -n "$file" ]] || continue
  path=$destdir$file
  if [[ -e "$path" || -L "$path" ]]; then
    rm -f -- "$path"
    removed=$((removed + 1))
  fi
  # The project's own directories: share/doc/greeting and below.
  [[ "$file" == */doc/greeting/* ]] && dirs+=("$(dirname "$path")")
done <"$manifest"

# Deepest first, so that docs/ goes before the directory that holds it.
if ((${#dirs[@]})); then
  while IFS= read -r dir; do
    rmdir -- "$dir" 2>/dev/null || true
  done < <(printf '%s\n' "${dirs[@]}" | sort -u -r)
fi
echo "uninstall: removed $removed files listed in $manifest${destdir:+ under $destdir}"
