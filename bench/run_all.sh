#!/usr/bin/env bash
# Prints every benchmark figure, with the machine it comes from:
#   - the server's own figures (server_bench.sh: CPU while it waits 10 s, a
#     junk flood and the pairing after it, peak memory);
#   - idle cost: CPU time of a server and of clients that wait 30 s;
#   - the server's drain rate beside a bare recvfrom loop, of a backlog and
#     of a sustained flood;
#   - footprint: program sizes and peak memory, Linux and Windows builds;
#   - time to path through two home routers in the NAT lab, 20 runs each;
#   - holepunch-cat's path through two home routers: bulk TCP beside a direct
#     connection and socat, the UDP relay beside a bare relay loop.
# Builds what it needs first (the linux preset; the windows preset for its
# sizes and the Wine run, when MinGW-w64 is installed).
#
#   bench/run_all.sh
#
# Needs root for the NAT lab and the network namespaces that keep the runs
# on port 4567 apart from anything else on this machine; without root it
# prints what it can. Bounded: every benchmark runs under a time limit; about
# 5 minutes once built, 2 of them for the NAT lab's 84 runs and 2 for
# holepunch-cat's path.
set -uo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
cd "$source_dir" || exit 1
log=$(mktemp "${TMPDIR:-/tmp}/bench-build.XXXXXX")
trap 'rm -f "$log"' EXIT

build() {
    cmake --preset "$1" >>"$log" 2>&1 && cmake --build --preset "$1" -j "$(nproc)" --target "${@:2}" >>"$log" 2>&1
}
if ! build linux server client holepunch-cat server_bench drain_bench bare_recvfrom udp_round_trip \
    path_meter udp_relay_loop; then
    cat "$log"
    echo "run_all: the linux build failed"
    exit 1
fi
if command -v x86_64-w64-mingw32-g++ >/dev/null && ! build windows server client; then
    echo "run_all: the windows build failed; its figures are left out"
fi

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)," \
    "Linux $(uname -r), $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo)"
echo "load average at the start: $(cut -d ' ' -f 1-3 /proc/loadavg); $(date -u '+%Y-%m-%d %H:%M UTC')"
started=$SECONDS

# Runs one benchmark under a time limit; as root, when asked, in a network
# namespace of its own, so that nothing else on this machine holds port 4567.
run_bench() {
    local limit=$1 isolated=$2
    shift 2
    echo
    if [ "$isolated" = isolated ] && [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
        timeout --kill-after=5 "$limit" unshare -n sh -c 'ip link set lo up && exec "$@"' bench "$@"
    else
        timeout --kill-after=5 "$limit" "$@"
    fi
    local status=$?
    [ "$status" -eq 0 ] || echo "run_all: $(basename "$1") ended with status $status"
}

run_bench 150 isolated bench/server_bench.sh build/linux
run_bench 90 shared bench/idle_cost.sh
run_bench 90 shared bench/drain_rate.sh
run_bench 240 shared bench/footprint.sh
run_bench 600 shared bench/time_to_path.py
run_bench 600 shared bench/cat_bench.py

echo
echo "load average at the end: $(cut -d ' ' -f 1-3 /proc/loadavg); all figures took $((SECONDS - started)) s"
