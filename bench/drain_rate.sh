#!/usr/bin/env bash
# Server drain rate: junk datagrams that a waiting server consumes beside a
# bare recvfrom loop on the same port in the same run, and the ratio, twice:
# a queued backlog (per second of the receiver's CPU) and a sustained flood
# from senders that outrun both (per second of wall time); then how soon a
# real UDP pair that starts during a flood is paired (drain_bench.cpp says
# how). As root it runs in a network namespace of its own; otherwise on this
# machine's loopback, where port 4567 must be free. About 40 s.
#
#   bench/drain_rate.sh [--server BIN] [--client BIN]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
server_bin=$source_dir/build/linux/server
client_bin=$source_dir/build/linux/client/client
tools=$source_dir/build/linux/bench
while [ $# -gt 0 ]; do
    case $1 in
        --server) server_bin=$2; shift 2 ;;
        --client) client_bin=$2; shift 2 ;;
        *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
    esac
done

if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' drain "$tools/drain_bench" \
        "$server_bin" "$tools/bare_recvfrom" "$client_bin"
fi
exec "$tools/drain_bench" "$server_bin" "$tools/bare_recvfrom" "$client_bin"
