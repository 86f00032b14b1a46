#!/usr/bin/env bash
# Prints the rendezvous server's figures: CPU time while it waits 10 s for
# clients, a flood of 20,000 datagrams that are no probes and the pairing after
# it, and peak resident memory. Uses port 4567: run it when no server runs.
#
# Usage: bench/server_bench.sh [build dir]         (default: build/linux)
#        bench/server_bench.sh <build dir> <server command...>
# The build dir holds the bench program (bench/server_bench), from the linux or
# sanitize preset; the server command defaults to that build's server, and may
# instead be, for instance, a Wine wrapper followed by a server.exe.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux}
shift || true
if [ $# -eq 0 ]; then
    set -- "$build/server"
fi
exec timeout --kill-after=5 120 "$build/bench/server_bench" "$@"
