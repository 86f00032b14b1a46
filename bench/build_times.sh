#!/usr/bin/env bash
# Build times from a fresh clone: the `programs` preset beside a plain
# `cmake -B build && cmake --build build` with the tests (when GoogleTest is
# installed), without them, and without them on 8 jobs. Each build starts
# from a clone of this repository's HEAD in a folder of its own, removed
# after it; RUNS runs of each (3 unless given; the plain build with the tests
# runs once, being the long one). Prints each time and, per build, the median
# and the range.
#
#   bench/build_times.sh [RUNS]
set -euo pipefail

runs=${1:-3}
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One build from a fresh clone; prints its seconds.
timed_build() {
    local clone=$work/clone
    rm -rf "$clone"
    git clone -q "$source_dir" "$clone"
    local started ended
    started=$(date +%s.%N)
    (cd "$clone" && eval "$1") >"$work/build.log" 2>&1 || {
        tail -n 20 "$work/build.log" >&2
        echo "build_times: failed: $1" >&2
        exit 1
    }
    ended=$(date +%s.%N)
    rm -rf "$clone"
    echo "$started $ended" | awk '{ printf "%.1f\n", $2 - $1 }'
}

measure() {
    local name=$1 count=$2 build=$3 times=()
    for _ in $(seq "$count"); do
        times+=("$(timed_build "$build")")
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v name="$name" '
        { t[NR] = $1; all = all (NR > 1 ? ", " : "") $1 }
        END {
            median = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
            printf "%-44s median %5.1f s  [%s .. %s]  (%s)\n", name, median, t[1], t[NR], all
        }'
}

measure "programs preset" "$runs" \
    'cmake --preset programs && cmake --build --preset programs'
measure "plain, tests included" 1 \
    'cmake -B build && cmake --build build'
measure "plain, -DBUILD_TESTING=OFF" "$runs" \
    'cmake -B build -DBUILD_TESTING=OFF && cmake --build build'
measure "plain, -DBUILD_TESTING=OFF, -j 8" "$runs" \
    'cmake -B build -DBUILD_TESTING=OFF && cmake --build build -j 8'
