#!/usr/bin/env bash
# Runs every test from a clean clone: installs what the tests need (as root),
# checks the shell scripts and the man pages, builds the Linux, sanitizer and
# Windows configurations and the fuzz targets, and runs the suites: the Linux
# build, the sanitizer build, the fuzz smoke runs, the Windows build under
# Wine, the Windows ZIP, and (as root) the plain build without GoogleTest
# and the Debian package. Its last line says whether
# everything passed and how long it took, also when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
wine_started=0
finish() {
    local status=$? elapsed=$((SECONDS - started))
    # Each CTest run ends Wine after its last test; this ends it also when a
    # run is cut short, so that no Wine process outlives the tests.
    if [ "$wine_started" -eq 1 ]; then
        tests/wine/wine-run --prefix build/windows/wine-prefix --stop || true
    fi
    local took="$((elapsed / 60)) min $((elapsed % 60)) s"
    if [ "$status" -eq 0 ]; then
        echo "test.sh: PASSED, every step, in $took"
    else
        echo "test.sh: FAILED (status $status) after $took; the first failing step is above"
    fi
    exit "$status"
}
trap finish EXIT

scripts/install-deps.sh
jobs=$(nproc)

# Every file of the repository in one language: the *.EXTENSION files and
# whatever else starts with a #! line that names an INTERPRETER (a pattern).
files_in() {
    local extension=$1 interpreter=$2 file
    git ls-files -z | while IFS= read -r -d '' file; do
        case $file in
            *."$extension") echo "$file" ;;
            *) if head -n 1 "$file" | grep -qE "^#!.*[/ ]($interpreter)( |\$)"; then echo "$file"; fi ;;
        esac
    done
}
echo "shellcheck: $(files_in sh '(ba|da)?sh' | wc -l) scripts"
files_in sh '(ba|da)?sh' | xargs -d '\n' shellcheck
# pyflakes: names unused or undefined, imports that shadow, and the like.
echo "pyflakes: $(files_in py 'python3?' | wc -l) Python files"
files_in py 'python3?' | xargs -d '\n' pyflakes3
echo "mandoc -Tlint -W warning: the man pages"
mandoc -Tlint -W warning server/holepunch-server.1 client/holepunch-client.1 netcheck/holepunch-netcheck.1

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

wine_started=1
ctest --test-dir build/windows -j "$jobs" --output-on-failure
ctest --preset linux -j "$jobs" -L wine

# The Windows ZIP, from the windows build. As root: the plain build with
# GoogleTest out of sight, and the Debian package, checked by lintian,
# installed, run and removed on this machine.
scripts/package-test.sh zip
if [ "$(id -u)" -eq 0 ]; then
    scripts/plain-build-test.sh
    scripts/package-test.sh deb
    # The package's units under a real systemd, in a container; status 77:
    # skipped, with the reason printed.
    scripts/systemd-test.sh || [ $? -eq 77 ]
else
    echo "plain-build-test, package-test deb: skipped: they need root"
fi
