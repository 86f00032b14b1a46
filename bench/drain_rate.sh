#!/usr/bin/env bash
# Server drain rate: junk datagrams per second that a waiting server
# consumes, beside a bare recvfrom loop on the same port in the same run, and
# the ratio (drain_bench.cpp says how). As root it runs in a network
# namespace of its own; otherwise on this machine's loopback, where port 4567
# must be free. About 2 s.
#
#   bench/drain_rate.sh [--server BIN]
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
server_bin=$source_dir/build/linux/server
tools=$source_dir/build/linux/bench
case ${1:-} in
    --server) server_bin=$2 ;;
    "") ;;
    *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
esac

if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' drain "$tools/drain_bench" \
        "$server_bin" "$tools/bare_recvfrom"
fi
exec "$tools/drain_bench" "$server_bin" "$tools/bare_recvfrom"
