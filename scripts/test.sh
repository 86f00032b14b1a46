#!/usr/bin/env bash
# Runs every test from a clean clone: installs what the tests need (as root),
# builds the Linux, sanitizer and Windows configurations and the fuzz targets,
# and runs the suites: the Linux build, the sanitizer build, the fuzz smoke
# runs, then the Windows build under Wine.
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
cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "$jobs"

# As root the native suites run in a network namespace of their own, so that
# port 4567 there is theirs alone whatever else runs on this machine. (Wine's
# sockets live in its wineserver, so the Wine runs cannot be moved there.)
isolated() {
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
        unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
    else
        "$@"
    fi
}

isolated ctest --preset linux -j "$jobs" -LE wine
isolated ctest --preset sanitize -j "$jobs"
ctest --test-dir build/fuzz -j "$jobs" --output-on-failure

# Each CTest run below ends Wine after its last test; this ends it also when a
# run is cut short, so that no Wine process outlives the tests.
trap 'tests/wine/wine-run --prefix build/windows/wine-prefix --stop' EXIT
ctest --test-dir build/windows -j "$jobs" --output-on-failure
ctest --preset linux -j "$jobs" -L wine
