#!/usr/bin/env bash
# Footprint: the size of each program file, Linux and Windows builds (as
# built and stripped), and the peak resident memory (VmHWM) of each program
# in a real run on loopback: a server and two clients that punch and trade
# three times, over UDP and over TCP; the Windows programs under Wine too.
#
#   bench/footprint.sh [--no-wine] [--linux-build DIR] [--windows-build DIR]
#
# Defaults: build/linux and build/windows. As root the Linux runs happen in a
# network namespace of their own; the Wine run always uses this machine's
# loopback (Wine keeps a program's sockets in its wineserver), so port 4567
# must be free for it. It uses a Wine prefix of its own beside the Windows
# build (created on first use, which takes a minute), and ends its Wine
# processes afterwards. About 10 s, 20 s with Wine.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
linux_build=$source_dir/build/linux
windows_build=$source_dir/build/windows
with_wine=1
runs_only=""
while [ $# -gt 0 ]; do
    case $1 in
        --no-wine) with_wine=0 ;;
        --linux-build) linux_build=$2; shift ;;
        --windows-build) windows_build=$2; shift ;;
        --runs-only) runs_only=$2; shift ;;
        *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
    esac
    shift
done
wine_run=$source_dir/tests/wine/wine-run
wine_prefix=$windows_build/bench-wine-prefix

peak_kb() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status" 2>/dev/null || true; }
count_lines() { grep -c "$2" "$1" 2>/dev/null || true; }
wait_until() {
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" && return 0
        sleep 0.05
    done
    return 1
}
server_listening() { [ "$(ss -Hlntu 'sport = :4567' | grep -c .)" -ge 2 ]; }
traded_three() { [ "$(count_lines "$1" '^Got time')" -ge 3 ] && [ "$(count_lines "$2" '^Got time')" -ge 3 ]; }

# The program that a command started in the background runs as: the
# process itself, or under Wine the process of the .exe in its group.
program_pid() {
    local launched=$1 name=$2 pid
    if [ -z "$name" ]; then
        echo "$launched"
        return
    fi
    for pid in $(ps -o pid= -g "$launched" 2>/dev/null); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && { echo "$pid"; return; }
    done
}

# One run: server and two clients over TRANSPORT, started with the command
# prefix PREFIX (empty, or the Wine wrapper). Prints
# "TRANSPORT SERVER_KB CLIENT_A_KB CLIENT_B_KB".
measure_run() {
    local transport=$1 server=$2 client=$3 prefix=$4 server_name="" client_name=""
    local logs server_job a_job b_job server_pid a_pid b_pid server_kb=0 value prefix_words=()
    # The prefix is a command of its own (the Wine wrapper and its options).
    read -ra prefix_words <<<"$prefix"
    if [ -n "$prefix" ]; then
        server_name=$(basename "$server")
        client_name=$(basename "$client")
    fi
    logs=$(mktemp -d "${TMPDIR:-/tmp}/footprint.XXXXXX")
    server_listening && { echo "footprint: port 4567 is taken" >&2; return 1; }
    setsid "${prefix_words[@]}" "$server" >"$logs/server.log" 2>&1 &
    server_job=$!
    wait_until 600 server_listening || { echo "footprint: the server did not start" >&2; return 1; }
    server_pid=$(program_pid "$server_job" "$server_name")
    server_kb=$(peak_kb "$server_pid")
    setsid "${prefix_words[@]}" "$client" 127.0.0.1 4567 "$transport" >"$logs/a.log" 2>&1 &
    a_job=$!
    setsid "${prefix_words[@]}" "$client" 127.0.0.1 4567 "$transport" >"$logs/b.log" 2>&1 &
    b_job=$!
    # The server ends once it has paired the clients: its last reading stands.
    for _ in $(seq 600); do
        value=$(peak_kb "$server_pid")
        [ -n "$value" ] && server_kb=$value
        traded_three "$logs/a.log" "$logs/b.log" && break
        sleep 0.05
    done
    a_pid=$(program_pid "$a_job" "$client_name")
    b_pid=$(program_pid "$b_job" "$client_name")
    echo "$transport $server_kb $(peak_kb "$a_pid") $(peak_kb "$b_pid")"
    local job
    for job in "$server_job" "$a_job" "$b_job"; do kill -TERM -- "-$job" 2>/dev/null || true; done
    for job in "$server_job" "$a_job" "$b_job"; do wait "$job" 2>/dev/null || true; done
    traded_three "$logs/a.log" "$logs/b.log" || echo "footprint: the $transport clients did not trade three times" >&2
    rm -rf "$logs"
}

if [ -n "$runs_only" ]; then
    # Inside a network namespace of our own.
    ip link set lo up
    for transport in udp tcp; do measure_run "$transport" "$linux_build/server" "$linux_build/client/client" ""; done
    exit
fi

# ---------------------------------------------------------------- sizes
print_size() {
    local label=$1 file=$2 strip_tool=$3 stripped
    if [ ! -f "$file" ]; then
        printf '  %-34s (not built)\n' "$label"
        return
    fi
    stripped=$(mktemp)
    "$strip_tool" --strip-all -o "$stripped" "$file"
    printf '  %-34s %8d bytes as built, %8d stripped\n' "$label" "$(stat -c %s "$file")" "$(stat -c %s "$stripped")"
    rm -f "$stripped"
}
build_type() { sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null; }

echo "footprint: program files (Linux: $(build_type "$linux_build"); Windows: $(build_type "$windows_build"), static)"
print_size "server (Linux)" "$linux_build/server" strip
print_size "client (Linux)" "$linux_build/client/client" strip
print_size "server.exe (Windows)" "$windows_build/server.exe" x86_64-w64-mingw32-strip
print_size "client.exe (Windows)" "$windows_build/client/client.exe" x86_64-w64-mingw32-strip

# ---------------------------------------------------------------- memory
print_runs() {
    local label=$1 transport server a b
    while read -r transport server a b; do
        printf '  %-48s server %6s kB, client a %6s kB, client b %6s kB\n' "$label, $transport" "$server" "$a" "$b"
    done
}

echo "footprint: peak resident memory (VmHWM) in a run to three traded times"
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    unshare -n "$0" --runs-only 1 --linux-build "$linux_build" | print_runs "Linux"
else
    for transport in udp tcp; do
        measure_run "$transport" "$linux_build/server" "$linux_build/client/client" ""
    done | print_runs "Linux"
fi
if [ "$with_wine" -eq 1 ] && command -v wine >/dev/null && [ -f "$windows_build/server.exe" ]; then
    "$wine_run" --prefix "$wine_prefix" --start
    measure_run udp "$windows_build/server.exe" "$windows_build/client/client.exe" \
        "$wine_run --prefix $wine_prefix" | print_runs "Windows under Wine (with Wine's own libraries)"
    "$wine_run" --prefix "$wine_prefix" --stop
else
    echo "  Windows under Wine: skipped"
fi
