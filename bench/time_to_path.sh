#!/usr/bin/env bash
# Time to path through two home routers in the NAT lab: from the second
# client's start until both clients have printed their first "Got time",
# over UDP and TCP, without and with an added delay on each router's uplink.
# Beside it, the round-trip time between the two routers' public addresses,
# measured in the same topology, and the figure as a multiple of it.
#
#   bench/time_to_path.sh [--runs N] [--delays "MS MS..."] [--server BIN] [--client BIN]
#
# Defaults: 20 runs per transport and delay, delays "0 40". Needs root (the
# lab). Runs one after the other; about 2 minutes with the defaults.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$bench_dir")
natlab=$source_dir/lab/natlab.sh
round_trip=$source_dir/build/linux/bench/udp_round_trip
runs=20
delays="0 40"
programs=()
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift ;;
        --delays) delays=$2; shift ;;
        --server | --client) programs+=("$1" "$2"); shift ;;
        *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
    esac
    shift
done
"$natlab" check >/dev/null || { echo "time to path: skipped (the NAT lab needs root)"; exit 0; }
[ -x "$round_trip" ] || { echo "time to path: no $round_trip (build the linux preset)"; exit 1; }

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/time-to-path.XXXXXX")
trap 'rm -rf "$work_dir"' EXIT

readonly LEFT_PUBLIC=198.51.100.2
readonly RIGHT_PUBLIC=203.0.113.2
readonly ECHO_PORT=9000
readonly METER_PORT=9001
readonly ROUND_TRIPS=20

# Nearest-rank statistics of the numbers on standard input, in seconds:
# "COUNT MEDIAN P95 MIN MAX".
statistics() {
    sort -g | awk '{ value[NR] = $1 }
        END {
            if (NR == 0) { print "0 - - - -"; exit }
            median = int((NR + 1) / 2); p95 = int(0.95 * NR + 0.999999)
            printf "%d %.3f %.3f %.3f %.3f\n", NR, value[median], value[p95], value[1], value[NR]
        }'
}

# The round trip between the routers' public addresses: one lab run whose
# programs linger while the meter runs between the two routers themselves.
# Prints "MEDIAN_MS P95_MS".
measure_round_trip() {
    local delay=$1 out=$work_dir/round-trip-$delay attempt left right result meter_seconds
    # Each datagram takes a round trip of about four delays, then a 50 ms pause.
    meter_seconds=$(awk -v delay="$delay" -v count="$ROUND_TRIPS" \
        'BEGIN { printf "%d", count * (4 * delay + 50) / 1000 + 2 }')
    "$natlab" run --left home --right home --transport udp --delay "$delay" \
        --linger "$((meter_seconds + 1))" \
        --out "$out" "${programs[@]}" >"$out.summary" 2>&1 &
    local natlab_pid=$!
    for attempt in $(seq 300); do
        grep -qs ' Got time ' "$out/a.log" && grep -qs ' Got time ' "$out/b.log" && break
        sleep 0.05
    done
    left=$(grep -- '-left$' "$out/namespaces")
    right=$(grep -- '-right$' "$out/namespaces")
    ip netns exec "$right" "$round_trip" echo "$RIGHT_PUBLIC" "$ECHO_PORT" "$LEFT_PUBLIC" \
        "$METER_PORT" "$meter_seconds" &
    local echo_pid=$!
    sleep 0.2
    result=$(ip netns exec "$left" "$round_trip" measure "$LEFT_PUBLIC" "$METER_PORT" \
        "$RIGHT_PUBLIC" "$ECHO_PORT" "$ROUND_TRIPS" || true)
    wait "$echo_pid" 2>/dev/null || true
    wait "$natlab_pid" 2>/dev/null || true
    # round_trip_ms MIN MEDIAN P95 MAX lost N
    awk '{ print $3, $4 }' <<<"$result"
}

# One setting: RUNS lab runs, each printing its time_to_exchange. Also keeps,
# per run, the time until the first of the two clients had a time.
measure_setting() {
    local transport=$1 delay=$2 run out summary value a_first b_first
    : >"$work_dir/both" >"$work_dir/first"
    for run in $(seq "$runs"); do
        out=$work_dir/run
        rm -rf "$out"
        summary=$("$natlab" run --left home --right home --transport "$transport" \
            --delay "$delay" --timeout 20 --out "$out" "${programs[@]}" 2>&1 || true)
        value=$(sed -n 's/^time_to_exchange: \([0-9.]*\)$/\1/p' <<<"$summary")
        if [ -z "$value" ]; then
            # Kept for a look: the run's logs and what natlab.sh said.
            local kept
            kept=$(mktemp -d "${TMPDIR:-/tmp}/time-to-path-failed.XXXXXX")
            cp -r "$out/." "$kept/"
            echo "$summary" >"$kept/summary"
            echo "note: $transport, ${delay} ms, run $run: no path ($(grep -m 1 -e '^result:' -e '^natlab:' <<<"$summary")); logs in $kept" >&2
            continue
        fi
        echo "$value" >>"$work_dir/both"
        a_first=$(awk '/ Got time / { print $1; exit }' "$out/a.log")
        b_first=$(awk '/ Got time / { print $1; exit }' "$out/b.log")
        awk -v both="$value" -v a="$a_first" -v b="$b_first" \
            'BEGIN { gap = a - b; if (gap < 0) gap = -gap; printf "%.3f\n", both - gap }' \
            >>"$work_dir/first"
    done
}

echo "time to path through two home routers ($runs runs per row; seconds from the second client's start)"
printf '%-9s %-9s %-22s %-6s %-8s %-8s %-8s %-8s %-11s %s\n' transport "delay" \
    "round trip median/p95" "paths" median p95 min max "median/RTT" "first client (median)"
for delay in $delays; do
    read -r rtt_median rtt_p95 < <(measure_round_trip "$delay")
    for transport in udp tcp; do
        measure_setting "$transport" "$delay"
        read -r count median p95 low high < <(statistics <"$work_dir/both")
        read -r _ first_median _ < <(statistics <"$work_dir/first")
        ratio=$(awk -v median="$median" -v rtt="$rtt_median" \
            'BEGIN { if (rtt + 0 > 0 && median != "-") printf "%.1f", median * 1000 / rtt; else print "-" }')
        printf '%-9s %-9s %-22s %-6s %-8s %-8s %-8s %-8s %-11s %s\n' "$transport" "${delay} ms" \
            "${rtt_median} / ${rtt_p95} ms" "$count/$runs" "$median" "$p95" "$low" "$high" \
            "$ratio" "$first_median"
    done
done
echo "delay: added by each router's uplink, each way; the clients' path crosses both uplinks."
echo "round trip: UDP echo between the routers' public addresses in the same topology."
echo "first client: until the first of the two clients had a time from its peer."
