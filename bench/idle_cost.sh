#!/usr/bin/env bash
# Idle cost: the CPU time and the wake-ups of programs that wait, over a
# window of 30 s, on loopback:
#   - a server waiting for clients, with none;
#   - a server with one UDP client probing it and one TCP client connected
#     (the two never pair with each other);
#   - that UDP client, in its lookup with no peer;
#   - that TCP client, waiting for its peer notice.
# The window starts once every program of a scene is up and registered.
#
#   bench/idle_cost.sh [--seconds N] [--server BIN] [--client BIN]
#
# As root both scenes run at the same time, each in a network namespace of
# its own (unshare -n); otherwise one after the other on this machine's
# loopback, where port 4567 must be free. About 32 s as root, 65 s otherwise.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
seconds=30
server_bin=$source_dir/build/linux/server
client_bin=$source_dir/build/linux/client/client
scene=""
while [ $# -gt 0 ]; do
    case $1 in
        --seconds) seconds=$2; shift ;;
        --server) server_bin=$2; shift ;;
        --client) client_bin=$2; shift ;;
        --scene) scene=$2; shift ;;
        *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
    esac
    shift
done

# CPU time on record for a process, in nanoseconds (first field of schedstat).
cpu_ns() { awk '{ print $1 }' "/proc/$1/schedstat"; }
wakeups() { awk '/^voluntary_ctxt_switches:/ { print $2 }' "/proc/$1/status"; }

wait_until() {
    for _ in $(seq 100); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
server_listening() { [ "$(ss -Hlntu 'sport = :4567' | grep -c .)" -ge 2 ]; }
log_has() { grep -q "$2" "$1"; }

# Runs one scene ("alone" or "clients") here and prints one line a program.
run_scene() {
    local logs pids=() names=() pid index
    logs=$(mktemp -d "${TMPDIR:-/tmp}/idle-cost.XXXXXX")
    server_listening && { echo "idle cost: port 4567 is taken"; return 1; }
    "$server_bin" >"$logs/server.log" 2>&1 &
    pids+=($!)
    names+=("server, $([ "$scene" = alone ] && echo "no client" || echo "one UDP and one TCP client waiting")")
    wait_until server_listening || { echo "idle cost: the server did not start"; return 1; }
    if [ "$scene" = clients ]; then
        "$client_bin" 127.0.0.1 4567 udp >"$logs/udp.log" 2>&1 &
        pids+=($!)
        names+=("client, UDP lookup with no peer")
        "$client_bin" 127.0.0.1 4567 tcp >"$logs/tcp.log" 2>&1 &
        pids+=($!)
        names+=("client, TCP waiting for its notice")
        if ! { wait_until log_has "$logs/server.log" "^Accepted TCP" &&
            wait_until log_has "$logs/server.log" "^Got UDP"; }; then
            echo "idle cost: the clients did not register"
            return 1
        fi
    fi
    local cpu_before=() wakeups_before=() started ended
    for pid in "${pids[@]}"; do
        cpu_before+=("$(cpu_ns "$pid")")
        wakeups_before+=("$(wakeups "$pid")")
    done
    started=$EPOCHREALTIME
    sleep "$seconds"
    ended=$EPOCHREALTIME
    for index in "${!pids[@]}"; do
        pid=${pids[$index]}
        awk -v name="${names[$index]}" -v cpu="$(( $(cpu_ns "$pid") - cpu_before[index] ))" \
            -v woken="$(( $(wakeups "$pid") - wakeups_before[index] ))" \
            -v window="$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')" \
            'BEGIN { printf "  %-48s CPU %8.3f ms in %.1f s (%.5f %% of a core), %d wake-ups\n",
                     name, cpu / 1e6, window, cpu / 1e9 / window * 100, woken }'
    done
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$logs"
}

if [ -n "$scene" ]; then
    # Inside a namespace of our own: bring its loopback up first.
    [ "${IDLE_COST_NAMESPACE:-}" = 1 ] && ip link set lo up
    run_scene
    exit
fi

echo "idle cost on loopback (CPU time on record in /proc/PID/schedstat over the window)"
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    out=$(mktemp -d "${TMPDIR:-/tmp}/idle-cost.XXXXXX")
    for scene in alone clients; do
        IDLE_COST_NAMESPACE=1 unshare -n "$0" --scene "$scene" --seconds "$seconds" \
            --server "$server_bin" --client "$client_bin" >"$out/$scene" 2>&1 &
    done
    wait
    cat "$out/alone" "$out/clients"
    rm -rf "$out"
else
    for scene in alone clients; do
        "$0" --scene "$scene" --seconds "$seconds" --server "$server_bin" --client "$client_bin"
    done
fi
