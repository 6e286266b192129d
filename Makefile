# Short commands over the CMake presets. `make check` is what CI runs.
.PHONY: all build check check-default check-asan quick demo bench bench-smoke deps clean

all: build

build:
	cmake --preset release
	cmake --build --preset release

# Every test, in the debug build and again under ASan+UBSan.
check: deps check-default check-asan

check-default:
	cmake --preset default
	cmake --build --preset default
	ctest --preset default

check-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

# The developer loop: skips the load, time-limit and Windows suites.
quick:
	cmake --preset default
	cmake --build --preset default
	ctest --preset quick

# Starts the server, runs the client against it twice, stops the server.
demo: build
	bash scripts/demo.sh build/release/socket

# The comparison with other forking servers (installs them if missing).
bench:
	bash bench/compare.sh

deps:
	bash scripts/install-deps.sh

clean:
	rm -rf build
