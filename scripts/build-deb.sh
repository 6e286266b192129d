#!/usr/bin/env bash
# Kept only for tests/hosts/balancer.sh until it calls build-package.sh:
# the package is built with debhelper (scripts/build-package.sh); BUILD_DIR
# is no longer used.
# Usage: build-deb.sh BUILD_DIR OUT_DIR
exec bash "$(dirname "$0")/build-package.sh" "$2"
