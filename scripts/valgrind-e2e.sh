#!/usr/bin/env bash
# Runs the real server and two real clients end to end on loopback under
# valgrind, once over UDP and once over TCP, and fails on any memory error and
# on any block definitely or indirectly lost. Blocks still reachable at exit
# (the C runtime's own) are not counted.
#
# Each run: the server pairs the clients and exits by itself; both clients
# trade a few time messages; then client B is interrupted, as a user stops it,
# and client A must end by itself once its peer is gone (at once over TCP, the
# connection ends; after its ten silent waits over UDP).
#
# The whole script runs in a private network namespace, so its port 4567 never
# meets another test's; that needs root. Without it the script exits 77, which
# CTest counts as skipped.
#
# usage: scripts/valgrind-e2e.sh SERVER CLIENT
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 SERVER CLIENT" >&2
    exit 2
fi
server=$(realpath "$1")
client=$(realpath "$2")

if [ -z "${VALGRIND_E2E_IN_NAMESPACE:-}" ]; then
    if ! unshare -n true 2>/dev/null; then
        echo "skipped: a private network namespace needs root"
        exit 77
    fi
    VALGRIND_E2E_IN_NAMESPACE=1 exec unshare -n "$0" "$server" "$client"
fi
ip link set lo up

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
started=()
# Ends whatever a run left running, so that the next run finds the port free.
stop_leftovers() {
    for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    started=()
}
cleanup() {
    stop_leftovers
    if [ -n "${VALGRIND_E2E_KEEP:-}" ]; then echo "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

valgrind_options=(--error-exitcode=99 --leak-check=full
                  "--errors-for-leak-kinds=definite,indirect"
                  "--show-leak-kinds=definite,indirect")
failures=0

fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# Starts a program under valgrind, output to $work/NAME.out and valgrind's
# report to $work/NAME.valgrind; its pid goes to $last_pid.
start() {
    local name=$1
    shift
    # A background job of a script starts with interrupts ignored; the client
    # must get the default action, as in a terminal.
    env --default-signal=INT valgrind "${valgrind_options[@]}" --log-file="$work/$name.valgrind" \
        "$@" >"$work/$name.out" 2>&1 &
    started+=($!)
    last_pid=$!
}

# Waits up to $2 seconds until the file $1 holds at least $4 lines matching $3.
wait_for_lines() {
    local file=$1 seconds=$2 pattern=$3 wanted=${4:-1}
    local deadline=$((SECONDS + seconds))
    while [ "$(grep -c -- "$pattern" "$file" 2>/dev/null)" -lt "$wanted" ]; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

# Waits up to $2 seconds for process $1 to end; its status goes to $exit_status.
wait_for_end() {
    local pid=$1 seconds=$2
    local deadline=$((SECONDS + seconds))
    while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
        exit_status=timeout
        return
    fi
    exit_status=0
    wait "$pid" || exit_status=$?
}

# Fails unless valgrind found no error (leaks of ours included) in the run.
check_report() {
    local name=$1
    if ! grep -q "ERROR SUMMARY: 0 errors" "$work/$name.valgrind"; then
        fail "$name: valgrind reports errors"
        cat "$work/$name.valgrind"
    fi
}

show_outputs() {
    for name in "$@"; do
        echo "--- $name output (last lines)"
        tail -n 5 "$work/$name.out"
    done
}

run() {
    local transport=$1 started_at=$SECONDS
    start server "$server"
    local server_pid=$last_pid
    # The server prints nothing when it is ready: its sockets show it. Port
    # 4567 is 11D7 in the kernel's tables; 0A is a listening TCP socket.
    if ! wait_for_lines /proc/net/udp 30 ":11D7 " ||
        ! wait_for_lines /proc/net/tcp 30 ":11D7 00000000:0000 0A"; then
        fail "$transport: the server did not bind port 4567"
        return
    fi

    start client_a "$client" 127.0.0.1 4567 "$transport"
    local client_a_pid=$last_pid
    # A registers first, so that it is client 1.
    if ! wait_for_lines "$work/server.out" 30 "^\(Accepted TCP\|Got UDP from\) "; then
        fail "$transport: client A did not register"
        show_outputs server client_a
        return
    fi
    start client_b "$client" 127.0.0.1 4567 "$transport"
    local client_b_pid=$last_pid

    wait_for_end "$server_pid" 60
    [ "$exit_status" = 0 ] || fail "$transport: server ended with $exit_status"
    check_report server

    if ! wait_for_lines "$work/client_a.out" 60 "^Got time " 3 ||
        ! wait_for_lines "$work/client_b.out" 60 "^Got time " 3; then
        fail "$transport: the clients did not trade three time messages each"
        show_outputs server client_a client_b
        return
    fi

    kill -INT "$client_b_pid"
    wait_for_end "$client_b_pid" 30
    # An interrupt ends the process; valgrind still writes its report.
    [ "$exit_status" = 130 ] || fail "$transport: client B ended with $exit_status, not by the interrupt"
    check_report client_b

    wait_for_end "$client_a_pid" 60
    [ "$exit_status" = 0 ] || fail "$transport: client A ended with $exit_status"
    check_report client_a

    echo "$transport: server, two clients, $(grep -c '^Got time ' "$work/client_a.out") time messages at A; $((SECONDS - started_at)) s"
}

run udp
stop_leftovers
run tcp

if [ $failures -ne 0 ]; then
    echo "$failures failures"
    exit 1
fi
echo "valgrind: no errors and no leaks in the UDP and TCP runs"
