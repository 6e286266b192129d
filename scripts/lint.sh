#!/usr/bin/env bash
# The project's lint: layout (clang-format), static analysis (clang-tidy,
# cppcheck), shell scripts (shellcheck) and manual pages (mandoc).
# Usage: lint.sh [format|tidy|cppcheck|shell|man ...]   (default: all five)
# clang-tidy reads the compile commands of the default preset's build,
# configured here if needed; LINT_BUILD_DIR names another build tree.
# Prints what each step found and exits 1 if any step found something. A
# missing tool ends the run with status 77 (skipped), or 1 under CI.
set -euo pipefail
cd "$(dirname "$0")/.."
shopt -s nullglob globstar

steps=("$@")
((${#steps[@]})) || steps=(format tidy cppcheck shell man)

# need TOOL...: stops the run when a tool is missing.
need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    echo "lint: $tool is missing (make deps installs it)"
    [[ "${CI:-}" == true ]] && exit 1
    exit 77
  done
}

cxx_files() { echo socket/*.cpp socket/*.h tamsel/*.cpp tamsel/*.h tests/**/*.cpp tests/**/*.h bench/*.cpp; }
shell_files() { echo scripts/*.sh tests/**/*.sh bench/*.sh deploy/**/*.sh .ci/run; }

# The layout that .clang-format describes; a file it would change fails.
lint_format() {
  need clang-format
  # shellcheck disable=SC2046  # file names have no blanks
  clang-format --dry-run --Werror $(cxx_files)
}

# clang-tidy with .clang-tidy's checks over every C++ file of the build.
# The compilers here default to C++17, so the compile commands do not say
# it, but clang-tidy's own default is older.
lint_tidy() {
  need run-clang-tidy clang-tidy cmake
  local build=${LINT_BUILD_DIR:-build/default}
  if [[ ! -f "$build/compile_commands.json" ]]; then
    if [[ -n "${LINT_BUILD_DIR:-}" ]]; then
      cmake --preset default -B "$build" >/dev/null
    else
      cmake --preset default >/dev/null
    fi
  fi
  run-clang-tidy -p "$build" -quiet -j "$(nproc)" -extra-arg=-std=c++17 "$PWD/.*\.cpp\$" >"$log" 2>&1 || {
    grep -v -e '^clang-tidy' -e 'warnings generated' -e '^Suppressed' -e '^Use -header-filter' \
      -e '^Enabled checks' "$log"
    return 1
  }
}

# cppcheck over the programs and the test helpers. The test files are left
# to clang-tidy: this cppcheck stops with an internal error at chrono
# literals such as 10s.
lint_cppcheck() {
  need cppcheck
  cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --suppress=missingIncludeSystem --std=c++17 --library=posix --library=gnu --quiet \
    -I socket -I tests/support socket tamsel bench/*.cpp tests/support
}

# Every script through shellcheck; .shellcheckrc lets it follow "source".
lint_shell() {
  need shellcheck
  # shellcheck disable=SC2046  # file names have no blanks
  shellcheck $(shell_files)
}

# mandoc's lint at warning level must say nothing, and man must render each
# page without a word on stderr.
lint_man() {
  need mandoc man
  local page errors found=0
  mandoc -Tlint -Wwarning man/*.1 || found=1
  for page in man/*.1; do
    errors=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || found=1
    [[ -z "$errors" ]] || { echo "$page: $errors"; found=1; }
  done
  return "$found"
}

log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=()
for step in "${steps[@]}"; do
  case $step in
    format | tidy | cppcheck | shell | man) ;;
    *) echo "lint: unknown step '$step'"; exit 2 ;;
  esac
  if "lint_$step"; then
    echo "lint $step: clean"
  else
    echo "lint $step: FOUND PROBLEMS (above)"
    failed+=("$step")
  fi
done
((${#failed[@]} == 0)) || { echo "lint: problems in: ${failed[*]}"; exit 1; }
