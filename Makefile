# Short commands over the CMake presets. `make check` is what CI runs.
.PHONY: all build check check-default check-slow check-asan check-fuzz fuzz quick demo bench bench-smoke deps lint install uninstall package clean

# The output is the build's progress and what the command is for: no
# "Entering directory" lines from the makes that CMake runs, and configure
# speaks only to warn or fail.
MAKEFLAGS += --no-print-directory
CONFIGURE = cmake --log-level=WARNING --preset

# make install: where to (PREFIX), and a staging root for packaging (DESTDIR).
PREFIX ?= /usr/local
DESTDIR ?=

all: build

build:
	@$(CONFIGURE) release >/dev/null
	@cmake --build --preset release

# The lint, then every test in the debug build, most of them again on a
# machine made slow (check-slow), every test under ASan+UBSan, and each
# fuzz target fuzzed for a minute.
check: deps lint check-default check-slow check-asan check-fuzz

check-default:
	@$(CONFIGURE) default >/dev/null
	@cmake --build --preset default
	ctest --preset default

# The debug build's tests with all they start held to 40% of one core
# (scripts/slow_pass.sh; needs root and the cgroup cpu controller, skipped
# with a message otherwise, a failure under CI).
check-slow:
	@$(CONFIGURE) default >/dev/null
	@cmake --build --preset default
	@bash scripts/slow_pass.sh ctest --preset slow-machine

check-asan:
	@$(CONFIGURE) asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

# Each fuzz target (fuzz/) under libFuzzer with ASan+UBSan, for 60 s: any
# finding fails. make fuzz runs them longer, FUZZ_SECONDS each (10 minutes
# unless given: make fuzz FUZZ_SECONDS=3600); the corpus each grows stays
# in build/fuzz/fuzz/NAME for the next run.
FUZZ_SECONDS ?= 600
check-fuzz:
	@$(CONFIGURE) fuzz >/dev/null
	@cmake --build --preset fuzz
	FUZZ_SECONDS=60 ctest --preset fuzz

fuzz:
	@$(CONFIGURE) fuzz >/dev/null
	@cmake --build --preset fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz --timeout $$(($(FUZZ_SECONDS) + 300))

# The developer loop: skips the load, time-limit, HAProxy, hosts and Windows suites.
quick:
	@$(CONFIGURE) default >/dev/null
	@cmake --build --preset default
	ctest --preset quick

# Starts the server, runs the client against it twice, stops the server.
demo: build
	@bash scripts/demo.sh build/release/socket

# The programs, their manual pages, the systemd units and the README, from
# the release build: make install PREFIX=/usr DESTDIR=/tmp/stage
install: build
	DESTDIR=$(DESTDIR) cmake --install build/release --prefix $(PREFIX)

# Removes what the last install from the release build put in place (its
# build/release/install_manifest.txt); give it the DESTDIR and PREFIX of the
# install. Refuses, and removes nothing, for any other, or when a file has
# changed since or belongs to a Debian package.
uninstall:
	@DESTDIR=$(DESTDIR) bash scripts/uninstall.sh build/release $(PREFIX)

# The Debian package, built with debhelper (debian/) by dpkg-buildpackage
# -us -uc -b in a copy of the tree (scripts/build-package.sh), into build/:
# build/greeting_1.0-1_amd64.deb. Checked with lintian when it is installed.
package:
	@bash scripts/build-package.sh build

# Layout, static analysis, shell scripts and manual pages (scripts/lint.sh).
lint:
	@bash scripts/lint.sh

# The comparison with other forking servers (installs them if missing): the
# table on stdout and in build/bench/comparison.md, the picture beside it in
# build/bench/comparison.svg.
bench:
	bash bench/compare.sh

deps:
	@bash scripts/install-deps.sh

clean:
	rm -rf build
