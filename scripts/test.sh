#!/usr/bin/env bash
# Runs every test from a clean clone: installs what the tests need (as root),
# builds the Linux, sanitizer and Windows configurations, and runs the suites:
# the Linux build, the sanitizer build, then the Windows build under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs=$(nproc)

for preset in linux sanitize windows; do
    options=()
    # The Linux build also runs the Windows build's programs under Wine (label wine).
    [ "$preset" = linux ] && options=(-DWINDOWS_BUILD_DIR="$PWD/build/windows")
    cmake --preset "$preset" "${options[@]}" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done

ctest --preset linux -j "$jobs" -LE wine
ctest --preset sanitize -j "$jobs"

# Each CTest run below ends Wine after its last test; this ends it also when a
# run is cut short, so that no Wine process outlives the tests.
trap 'tests/wine/wine-run --prefix build/windows/wine-prefix --stop' EXIT
ctest --test-dir build/windows -j "$jobs" --output-on-failure
ctest --preset linux -j "$jobs" -L wine
