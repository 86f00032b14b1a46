#!/usr/bin/env bash
# Runs the punch through every pair of NAT profiles and both transports a
# few times in the NAT lab and prints a Markdown table: how many runs traded
# times, and the median time from the second client's start until both
# clients had their first time from the peer.
#
#   matrix.sh [--runs N] [--jobs N] [--timeout SECONDS] [--delay MS]
#             [--loss PERCENT] [--server BIN] [--client BIN]
#
# Needs root, like natlab.sh. Runs go in parallel (--jobs, default half the
# cores); every run has namespaces of its own.
set -euo pipefail

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runs=3
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
timeout_seconds=10
delay_ms=0
loss_percent=0
extra=()
while [ $# -gt 0 ]; do
    case $1 in
        --runs) runs=$2; shift ;;
        --jobs) jobs=$2; shift ;;
        --timeout) timeout_seconds=$2; shift ;;
        --delay) delay_ms=$2; extra+=("$1" "$2"); shift ;;
        --loss) loss_percent=$2; extra+=("$1" "$2"); shift ;;
        --server | --client) extra+=("$1" "$2"); shift ;;
        *) sed -n '2,/^set -e/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2 ;;
    esac
    shift
done
"$lab_dir/natlab.sh" check >&2 || exit 1

# Each setting: a label for client a's side, one for client b's side, and
# the natlab.sh options.
settings=(
    "home|home|--left home --right home"
    "home|open|--left home --right open"
    "open|home|--left open --right home"
    "home|symmetric|--left home --right symmetric"
    "open|open|--left open --right open"
    "open|symmetric|--left open --right symmetric"
    "symmetric|symmetric|--left symmetric --right symmetric"
    "hairpin (same router)|hairpin (same router)|--left hairpin --same-router"
    "home (same router)|home (same router)|--left home --same-router"
)

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/natlab-matrix.XXXXXX")
trap 'rm -rf "$work_dir"' EXIT

# One run: appends "SETTING TRANSPORT RESULT SECONDS" to the results.
run_one() {
    local index=$1 transport=$2 attempt=$3 options summary status=0
    options=${settings[$index]##*|}
    # shellcheck disable=SC2086 # the options are words
    summary=$("$lab_dir/natlab.sh" run $options --transport "$transport" \
        --timeout "$timeout_seconds" "${extra[@]}" \
        --out "$work_dir/run-$index-$transport-$attempt") || status=$?
    case $status in
        0 | 1) ;;
        *) echo "run $index $transport $attempt: the lab failed: $summary" >&2 ;;
    esac
    echo "$index $transport $(awk '$1 == "result:" { r = $2 } $1 == "time_to_exchange:" { t = $2 }
        END { print (r == "" ? "error" : r), (t == "" ? "-" : t) }' <<<"$summary")" \
        >>"$work_dir/results"
}

started=0
for attempt in $(seq "$runs"); do
    for index in "${!settings[@]}"; do
        for transport in udp tcp; do
            if [ "$started" -ge "$jobs" ]; then
                wait -n || true
            fi
            run_one "$index" "$transport" "$attempt" &
            started=$((started + 1))
        done
    done
done
wait

# "3/3" style result and the median time of the successful runs.
cell() {
    local index=$1 transport=$2
    awk -v index_="$index" -v transport="$transport" -v runs="$runs" '
        $1 == index_ && $2 == transport {
            total++
            if ($3 == "success") times[++ok] = $4
        }
        END {
            if (ok == 0) { printf "no path 0/%d | -", total; exit }
            for (i = 1; i <= ok; i++)
                for (j = i + 1; j <= ok; j++)
                    if (times[j] + 0 < times[i] + 0) { t = times[i]; times[i] = times[j]; times[j] = t }
            median = ok % 2 ? times[(ok + 1) / 2] : (times[ok / 2] + times[ok / 2 + 1]) / 2
            printf "%s %d/%d | %.3f s", ok == total ? "success" : "mixed", ok, total, median
        }' "$work_dir/results"
}

echo "NAT lab matrix: $runs runs each, bound ${timeout_seconds} s, ${loss_percent}% loss between" \
    "the routers, ${delay_ms} ms one-way delay on each uplink."
echo "Time: from the second client's start until both clients had a time from the peer (median of the successful runs)."
echo
echo "| Client a behind | Client b behind | UDP | UDP time | TCP | TCP time |"
echo "|---|---|---|---|---|---|"
for index in "${!settings[@]}"; do
    IFS='|' read -r side_a side_b _ <<<"${settings[$index]}"
    echo "| $side_a | $side_b | $(cell "$index" udp) | $(cell "$index" tcp) |"
done
