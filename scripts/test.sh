#!/usr/bin/env bash
# Runs every test from a clean clone: installs what the tests need (as root),
# checks the shell scripts, the man pages and the C++ sources (clang-tidy,
# and clang-format once the tree is formatted), builds the Linux, sanitizer
# and Windows configurations and the fuzz targets, and runs the suites: the
# Windows build's unit tests under Wine, the Linux build's tests with the
# Windows programs' runs under Wine beside them, the sanitizer build, the
# fuzz smoke runs, the Windows ZIP, and (as root) the plain build without
# GoogleTest and the Debian package. Each step's time is printed after it;
# the last line says whether everything passed and how long it took, also
# when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
wine_started=0
finish() {
    local status=$? elapsed=$((SECONDS - started))
    # Each CTest run ends Wine after its last test; this ends it also when a
    # run is cut short, so that no Wine process outlives the tests.
    # The sanitizer run beside the linux run has a process group of its own:
    # a command cut short ends it, and every test it started, with it.
    if [ -n "${sanitize_pid:-}" ] && kill -0 "$sanitize_pid" 2>/dev/null; then
        kill -- -"$sanitize_pid" 2>/dev/null || true
    fi
    if [ "$wine_started" -eq 1 ]; then
        tests/wine/wine-run --prefix build/windows/wine-prefix --stop || true
        tests/wine/wine-apart --stop build/linux/tests/wine-prefixes || true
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

# Runs one step of the test command and prints how long it took.
step() {
    local name=$1 step_started=$SECONDS
    shift
    "$@"
    echo "test.sh: step $name took $((SECONDS - step_started)) s"
}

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
mandoc -Tlint -W warning server/holepunch-server.1 client/holepunch-client.1 netcheck/holepunch-netcheck.1 \
    cat/holepunch-cat.1

# The C and C++ sources against .clang-format: a difference fails the
# command (scripts/check-format.sh --fix formats them).
step format scripts/check-format.sh

build() {
    local preset
    for preset in linux sanitize windows; do
        local options=()
        # The Linux build also runs the Windows build's programs under Wine (label wine).
        [ "$preset" = linux ] && options=(-DWINDOWS_BUILD_DIR="$PWD/build/windows")
        cmake --preset "$preset" "${options[@]}" >/dev/null
        cmake --build --preset "$preset" -j "$jobs"
    done
    cmake -S fuzz -B build/fuzz -DCMAKE_CXX_COMPILER=clang++ >/dev/null
    cmake --build build/fuzz -j "$jobs"
}
step build build
# The checks of .clang-tidy over the linux build's sources.
step tidy env JOBS="$jobs" scripts/check-tidy.sh build/linux

# As root the suites run in network namespaces of their own, so that port
# 4567 there is theirs alone whatever else runs on this machine: each CTest
# run in one, and in the linux run each Wine suite in one more, with a
# wineserver and a prefix of its own (tests/wine/wine-apart), so that they run
# beside each other and beside the native suites. Without root the Wine
# suites take turns on one prefix.
isolated() {
    if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
        unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
    else
        "$@"
    fi
}

wine_started=1
# The Windows build's unit tests; their fixture makes the prefix that the
# Wine suites of the linux run clone.
step windows ctest --test-dir build/windows -j "$jobs" --output-on-failure
# As root the sanitizer run goes beside the linux run, each in a namespace of
# its own (without root both would bind this machine's port 4567, so it comes
# after); its lines wait in a log until the linux run is over, so that the two
# do not interleave, and both runs end before a failure of either ends the
# command. The rows that test the lab itself (label natlab_self) run with the
# linux build only: the programs' build makes no difference to them. Half
# the jobs are enough for the sanitizer run, whose longest suite is most of
# its time.
sanitize_run() {
    local sanitize_started=$SECONDS status=0
    isolated ctest --preset sanitize -j "$(((jobs + 1) / 2))" -LE natlab_self || status=$?
    echo "test.sh: step sanitize took $((SECONDS - sanitize_started)) s"
    return "$status"
}
sanitize_log=build/sanitize-tests.log
sanitize_status=0
if [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null; then
    set -m
    sanitize_run >"$sanitize_log" 2>&1 &
    sanitize_pid=$!
    set +m
fi
linux_started=$SECONDS
linux_status=0
isolated ctest --preset linux -j "$jobs" || linux_status=$?
echo "test.sh: step linux took $((SECONDS - linux_started)) s"
if [ -n "${sanitize_pid:-}" ]; then
    wait "$sanitize_pid" || sanitize_status=$?
else
    sanitize_run >"$sanitize_log" 2>&1 || sanitize_status=$?
fi
cat "$sanitize_log"
[ "$linux_status" -eq 0 ] || exit "$linux_status"
[ "$sanitize_status" -eq 0 ] || exit "$sanitize_status"
step fuzz ctest --test-dir build/fuzz -j "$jobs" --output-on-failure

systemd_test() {
    scripts/systemd-test.sh || [ $? -eq 77 ]
}

# The Windows ZIP, from the windows build. As root: the plain build with
# GoogleTest out of sight, and the Debian package, checked by lintian,
# installed, run and removed on this machine.
step zip scripts/package-test.sh zip
if [ "$(id -u)" -eq 0 ]; then
    step plain-build scripts/plain-build-test.sh
    step deb scripts/package-test.sh deb
    # The package's units under a real systemd, in a container; status 77:
    # skipped, with the reason printed.
    step systemd systemd_test
else
    echo "plain-build-test, package-test deb: skipped: they need root"
fi
