#!/usr/bin/env bash
# Builds the Debian package and checks it on this machine as a user would
# meet it: installs it with apt, runs the installed programs once over
# loopback, UDP and TCP (inside a network namespace of their own, where port
# 4567 is theirs), checks that man finds both pages and that mandoc finds
# nothing to remark on them, removes the package and checks that nothing of
# it is left. Needs root; otherwise it reports itself skipped (status 77).
#
#   scripts/package-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

readonly PACKAGE=holepunch
readonly PROGRAMS=(holepunch-server holepunch-client)
# Seconds within which both clients must have a time from their peer.
readonly BOUND_SECONDS=15

# One pairing per transport: the server must pair the two clients and end
# with status 0, and each client must get a time from its peer.
run_pair() {
    local transport=$1 dir=$work_dir/$1 server_pid a_pid b_pid deadline status
    mkdir "$dir"
    timeout 30 holepunch-server >"$dir/server.log" 2>&1 &
    server_pid=$!
    # A TCP client's first connect would be refused before the server listens.
    deadline=$((SECONDS + BOUND_SECONDS))
    until [ -n "$(ss -Hltn 'sport = :4567')" ]; do
        [ "$SECONDS" -lt "$deadline" ] || { echo "the server does not listen" >&2; return 1; }
        sleep 0.1
    done
    holepunch-client 127.0.0.1 4567 "$transport" >"$dir/a.log" 2>&1 &
    a_pid=$!
    holepunch-client 127.0.0.1 4567 "$transport" >"$dir/b.log" 2>&1 &
    b_pid=$!
    deadline=$((SECONDS + BOUND_SECONDS))
    until grep -q '^Got time ' "$dir/a.log" && grep -q '^Got time ' "$dir/b.log"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill "$server_pid" "$a_pid" "$b_pid" 2>/dev/null || true
            tail -n 5 "$dir"/*.log >&2
            echo "no time exchange over $transport within $BOUND_SECONDS s" >&2
            return 1
        fi
        sleep 0.1
    done
    kill "$a_pid" "$b_pid"
    wait "$a_pid" "$b_pid" 2>/dev/null || true
    status=0
    wait "$server_pid" || status=$?
    [ "$status" -eq 0 ] || { echo "the server ended with status $status" >&2; return 1; }
    grep -q "^Notify client 1 ${transport^^} 127.0.0.1:" "$dir/server.log" ||
        { cat "$dir/server.log" >&2; return 1; }
}
# Run by itself inside the network namespace: package-test.sh --pairs DIR
if [ "${1:-}" = --pairs ]; then
    work_dir=$2
    run_pair udp && run_pair tcp
    exit
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: skipped: installing a package needs root"
    exit 77
fi
# One package test at a time on this machine: each installs and removes the
# same package.
exec 9>/var/lock/holepunch-package-test.lock
flock 9
if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed"; then
    echo "package-test: $PACKAGE is installed on this machine already; left alone, not tested" >&2
    exit 1
fi

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
installed=0
cleanup() {
    [ "$installed" -eq 1 ] && apt-get remove -y -qq "$PACKAGE" >/dev/null 2>&1
    rm -rf "$work_dir"
}
trap cleanup EXIT

fail() {
    echo "package-test: $*" >&2
    exit 1
}

step() {
    echo "package-test: $1"
    shift
    if ! "$@" >"$work_dir/step.log" 2>&1; then
        cat "$work_dir/step.log" >&2
        fail "failed: $*"
    fi
}

step "building the package" sh -c \
    'rm -rf build/package && cmake --preset programs && cmake --build --preset programs && cpack --preset deb'
debs=(build/package/"$PACKAGE"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
    fail "expected one package in build/package"
fi

installed=1
step "installing ${debs[0]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -o DPkg::Lock::Timeout=600 "./${debs[0]}"
for program in "${PROGRAMS[@]}"; do
    [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not on the PATH"
    page=$(man -w "$program") || fail "man does not find the page of $program"
    [ "$page" = "/usr/share/man/man1/$program.1" ] || fail "man finds $page for $program"
done
# Installed, each page's reference to the other resolves, so even mandoc's
# style remarks must be absent.
step "checking the installed pages with mandoc" mandoc -Tlint /usr/share/man/man1/holepunch-*.1

step "running the installed programs over loopback, UDP and TCP" \
    unshare -n sh -c 'ip link set lo up && exec "$@"' pairs "$0" --pairs "$work_dir"

step "removing the package" apt-get remove -y -o DPkg::Lock::Timeout=600 "$PACKAGE"
installed=0
for program in "${PROGRAMS[@]}"; do
    ! command -v "$program" >/dev/null || fail "$program is still on the PATH"
    ! man -w "$program" >/dev/null 2>&1 || fail "man still finds the page of $program"
done
! dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed" ||
    fail "$PACKAGE is still installed"
echo "package-test: the package installs, runs, has its man pages and removes cleanly"
