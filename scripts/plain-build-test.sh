#!/usr/bin/env bash
# Checks that the plain build of the README, "cmake -B build && cmake --build
# build", builds the programs on a machine without GoogleTest, and that tests
# asked for without it stop with a message that says so. GoogleTest stays
# installed: a private mount namespace covers its headers, its CMake package
# and its sources with empty directories for this run only, so that nothing
# else on the machine sees a change. Needs root; otherwise it reports itself
# skipped (status 77).
#
#   scripts/plain-build-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

# Where Debian's libgtest-dev and googletest put what CMake finds.
readonly GOOGLETEST_DIRS=(/usr/include/gtest /usr/lib/"$(gcc -print-multiarch)"/cmake/GTest
                          /usr/src/googletest)

# Run by itself inside the mount namespace: plain-build-test.sh --hidden DIR
if [ "${1:-}" = --hidden ]; then
    build_dir=$2
    for dir in "${GOOGLETEST_DIRS[@]}"; do
        [ ! -d "$dir" ] || mount -t tmpfs -o ro,size=4k none "$dir"
    done
    cmake -S . -B "$build_dir/plain" >"$build_dir/plain.log" 2>&1 ||
        { cat "$build_dir/plain.log" >&2; echo "the plain configuration fails" >&2; exit 1; }
    grep -q "GoogleTest not found: building the programs without the tests" "$build_dir/plain.log" ||
        { cat "$build_dir/plain.log" >&2; echo "GoogleTest was found" >&2; exit 1; }
    cmake --build "$build_dir/plain" -j 8 >"$build_dir/build.log" 2>&1 ||
        { cat "$build_dir/build.log" >&2; echo "the plain build fails" >&2; exit 1; }
    for program in server client/client netcheck/netcheck; do
        [ -x "$build_dir/plain/$program" ] || { echo "no $program was built" >&2; exit 1; }
    done
    [ ! -e "$build_dir/plain/tests" ] || { echo "tests were configured" >&2; exit 1; }
    # Asked for, the tests stop the configuration with a message.
    if cmake -S . -B "$build_dir/asked" -DBUILD_TESTING=ON >"$build_dir/asked.log" 2>&1; then
        echo "-DBUILD_TESTING=ON without GoogleTest configures" >&2
        exit 1
    fi
    grep -q "The tests need GoogleTest" "$build_dir/asked.log" ||
        { cat "$build_dir/asked.log" >&2; echo "no message on the missing GoogleTest" >&2; exit 1; }
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "plain-build-test: skipped: covering GoogleTest in a mount namespace needs root"
    exit 77
fi
build_dir=$(mktemp -d "${TMPDIR:-/tmp}/plain-build-test.XXXXXX")
trap 'rm -rf "$build_dir"' EXIT
unshare -m "$0" --hidden "$build_dir"
echo "plain-build-test: without GoogleTest the plain build builds the programs, and asked-for tests stop it"
