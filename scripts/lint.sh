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

cxx_files() { echo socket/*.cpp socket/*.h tamsel/*.cpp tamsel/*.h tests/**/*.cpp tests/**/*.h bench/*.cpp fuzz/*.cpp; }
shell_files() { echo scripts/*.sh tests/**/*.sh bench/*.sh deploy/**/*.sh fuzz/*.sh .ci/run; }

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

# cppcheck over the programs, the test helpers and the fuzz targets. The
# test files are left to clang-tidy: this cppcheck stops with an internal
# error at chrono literals such as 10s.
lint_cppcheck() {
  need cppcheck
  cppcheck --enable=warning,performance,portability --error-exitcode=1 --inline-suppr \
    --suppress=missingIncludeSystem --std=c++17 --library=posix --library=gnu --quiet \
    -I socket -I tests/support socket tamsel bench/*.cpp tests/support fuzz
}

# Every script through shellcheck; .shellcheckrc lets it follow "source".
lint_shell() {
  need shellcheck
  # shellcheck disable=SC2046  # file names have no blanks
  shellcheck $(shell_files)
}

# mandoc's lint at warning level must say nothing, and man must render each
# page without a word on stderr. Neither sees text that the formatter eats,
# so each page is also rendered by groff with every warning on, and must
# use as a macro in mid-line only what is meant as one (man_stray_macros),
# and must show every message its program prints (man_missing_texts).
lint_man() {
  need mandoc man groff perl
  local page source errors found=0
  mandoc -Tlint -Wwarning man/*.[18] || found=1
  for page in man/*.[18]; do
    errors=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null) || found=1
    [[ -z "$errors" ]] || { echo "$page: $errors"; found=1; }
    errors=$(man_rendered "$page" 2>&1 >/dev/null) || found=1
    [[ -z "$errors" ]] || { echo "$page: groff: $errors"; found=1; }
    man_stray_macros "$page" || found=1
  done
  man_missing_texts man/client.1 socket/client.cpp socket/endpoint.cpp socket/report.cpp || found=1
  local server_sources=()
  for source in socket/*.cpp; do
    [[ $source == */client.cpp || $source == */refuse_handshakes.cpp ]] || server_sources+=("$source")
  done
  man_missing_texts man/server.1 "${server_sources[@]}" || found=1
  man_missing_texts man/refuse-new-handshakes.8 socket/refuse_handshakes.cpp || found=1
  return "$found"
}

# man_rendered PAGE: the page as groff renders it for a terminal, warnings
# on stderr, without hyphenation or adjustment (redefined as no-ops, since
# the page macros turn them back on), so that a text can be looked for in
# it once the lines are joined.
man_rendered() {
  printf '.nh\n.na\n.de hy\n..\n.de ad\n..\n' |
    groff -mandoc -Tutf8 -ww -P-cbou - "$1"
}

# man_stray_macros PAGE: a word on a macro line that mdoc knows as a macro
# is called, not printed: "No space left" shows as "space left". Only the
# macros below are meant in mid-line; a word that must print as itself is
# written with a leading \&.
man_stray_macros() {
  mandoc -Ttree "$1" | awk -v page="$1" '
    BEGIN { split("Aq Ar Bq Cm Dq Dv Em Er Ev Fa Fl Fn Ic Li Nm Ns Oc Oo Op Pa Pc Po Pq Ql Qq Sq Sx Sy Va Xr", meant, " ")
            for (i in meant) ok[meant[i]] = 1 }
    $2 == "(elem)" && $3 ~ /^[0-9]+:[0-9]+$/ && !ok[$1] {
      split($3, at, ":")
      printf "%s:%s: \"%s\" is read as a macro and not printed; write \\&%s\n", page, at[1], $1, $1
      bad = 1 }
    END { exit bad }'
}

# man_missing_texts PAGE SOURCE...: every message that the sources print
# must be in the rendered page, modulo line breaks and blanks. A message is
# a string literal in a statement that writes to stderr, names a system
# call for perror, or hands a reason to a function that prints it; the
# conversions (%s, %u...) are gaps, and each fixed piece between them must
# be found.
man_missing_texts() {
  local page=$1
  shift
  man_rendered "$page" 2>/dev/null | perl -e '
    my $page = shift;
    local $/;
    my $text = <STDIN>;
    $text =~ tr/\x{2018}\x{2019}/\x27\x27/ if utf8::decode($text);
    $text =~ s/(\w-)\n\s*/$1/g;    # a break after a hyphen in a word
    $text =~ s/\s+/ /g;
    my $missing = 0;
    for my $file (@ARGV) {
      open my $in, "<", $file or die "$file: $!";
      my $code = <$in>;
      # Statements, with comments dropped and adjacent literals joined.
      my (@statements, $current, @literals, $open);
      while ($code =~ m{\G(?:("(?:[^"\\]|\\.)*")|(\x27(?:[^\x27\\]|\\.)\x27)|(//[^\n]*|/\*.*?\*/)|([;{}])|(\s+)|(.))}gs) {
        if (defined $1) {
          my $s = substr($1, 1, -1);
          if ($open) { $literals[-1] .= $s } else { push @literals, $s }
          $open = 1; $current .= "\"\"";
        } elsif (defined $3 || defined $5) {
        } elsif (defined $4) {
          push @statements, [$current, [@literals]];
          ($current, @literals, $open) = ("", ());
        } else {
          $current .= defined $2 ? $2 : $6; $open = 0;
        }
      }
      for my $statement (@statements) {
        my ($code, $literals) = @$statement;
        my $calls = $code =~ /\b(?:perror|report_and_exit|report_shortage|report_error)\s*\(/;
        next unless $calls || $code =~ /\bstderr\b|\b(?:print_error|complain|fatal)\s*\(|\breport\s*\(|\brefuse_\w+\s*\(|\bremedy\s*=/
          || grep { /^Usage: / } @$literals;
        for my $literal (@$literals) {
          my $message = $calls ? "$literal:" : $literal;
          $message =~ s/\\n|\\t/ /g;
          $message =~ s/\\(.)/$1/g;
          $message =~ s/%%/\x00/g;
          $message =~ s/\s+/ /g;
          $message =~ s/^ | $//g;
          my @pieces = split /%[-+ #0]*[0-9*]*(?:\.[0-9*]+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsp]/, $message, -1;
          shift @pieces while @pieces && $pieces[0] eq "";
          pop @pieces while @pieces && $pieces[-1] eq "";
          next unless grep { /[a-zA-Z]/ } @pieces;
          my $pattern = join ".{0,80}?", map { my $p = quotemeta; $p =~ s/\\\x00/%/g; $p } @pieces;
          next if $text =~ /$pattern/;
          $message =~ s/\x00/%/g;
          print "$page: does not show \"$message\" (from $file)\n";
          $missing = 1;
        }
      }
    }
    exit $missing;' "$page" "$@"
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
