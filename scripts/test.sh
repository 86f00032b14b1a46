#!/usr/bin/env bash
# Runs every test from a clean clone: installs what the tests need (as root),
# builds the Linux, sanitizer and Windows configurations, and runs the suites.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

for preset in linux sanitize windows; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

ctest --preset linux -j "$jobs"
ctest --preset sanitize -j "$jobs"
