#!/usr/bin/env bash
# The demonstration in one command: the server and two clients, first over
# UDP and then over TCP, with the three programs' lines in time order, each
# labelled with its host and the public address it is seen at.
#
# As root, each client sits behind its own home router (kernel NAT with a
# firewall) in the NAT lab's network namespaces. Otherwise the same runs
# happen on loopback: server at 127.0.0.1 port 4567, both clients beside it,
# in a network namespace of their own (for a user, in a user namespace too:
# unshare -rn) so that port 4567 of this host stays free; where the kernel
# does not let a user make one, on this host's loopback. Builds the programs
# first if they are out of date.
set -euo pipefail

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$lab_dir")
build_dir=$source_dir/build/programs
# How long the programs keep trading times after the first exchange.
readonly LINGER_SECONDS=3
readonly BOUND_SECONDS=15

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/natlab-demo.XXXXXX")
# Each lab run's packets and their chart stay here after the demonstration.
charts_dir=$source_dir/build/demo-charts
trap 'rm -rf "$work_dir"' EXIT

# Runs one step of the preparation with its output in a log: one line when it
# starts, and when it fails the log's last lines and where the whole log is.
prepare() {
    local title=$1 log=$source_dir/build/demo-$2.log
    shift 2
    echo "$title..."
    mkdir -p "$source_dir/build"
    if ! "$@" >"$log" 2>&1; then
        tail -n 20 "$log"
        echo "$title failed; the full log is in ${log#"$source_dir"/}."
        exit 1
    fi
    rm -f "$log"
}

# The presets are read from the source folder; the subshell keeps the cd.
build_programs() (
    cd "$source_dir" &&
        { [ -f "$build_dir/CMakeCache.txt" ] || cmake --preset programs; } &&
        cmake --build --preset programs
)

# Runs the server and two clients over one transport and shows the result.
demonstrate() {
    local transport=$1 run_dir=$work_dir/$1 status=0
    local setting=("--left" home "--right" home)
    [ "$loopback" -eq 1 ] && setting=(--loopback)
    local capture=()
    if [ "$loopback" -eq 0 ] && command -v tcpdump >/dev/null; then
        capture=(--capture "$charts_dir/$transport")
    fi
    echo
    if [ "$loopback" -eq 1 ]; then
        echo "== ${transport^^}: server and two clients on loopback =="
    else
        echo "== ${transport^^}: each client behind its own home router (NAT and firewall) =="
    fi
    "${apart[@]}" "$lab_dir/natlab" run "${setting[@]}" --transport "$transport" --timeout "$BOUND_SECONDS" \
        --linger "$LINGER_SECONDS" --out "$run_dir" --server "$build_dir/server" \
        --client "$build_dir/client/client" "${capture[@]}" >"$run_dir.summary" 2>&1 || status=$?
    if [ "$status" -ge 128 ]; then
        echo "Interrupted; the lab has been torn down."
        exit "$status"
    elif [ "$status" -gt 1 ]; then
        cat "$run_dir.summary"
        echo "The lab failed."
        exit 1
    fi
    # The run's lines in time order, each with its host; then its summary.
    grep '^  +' "$run_dir.summary" | grep -v '(stopped by the lab)$'
    local seconds
    seconds=$(sed -n 's/^time_to_exchange: //p' "$run_dir.summary")
    if [ "$status" -ne 0 ] && grep -q 'server .*Failed to bind UDP socket$' "$run_dir.summary"; then
        echo "Result: the server could not bind port 4567 (UDP or TCP): another program holds it."
    elif [ "$status" -eq 0 ]; then
        echo "Result: success. Both clients got a time from their peer over the direct path," \
            "${seconds} s after the second client started."
    else
        echo "Result: no direct path. Neither client got a time from its peer within" \
            "${BOUND_SECONDS} s."
    fi
    if [ ${#capture[@]} -gt 0 ]; then
        echo "Chart of this run's packets (open it in a browser):" \
            "${charts_dir#"$source_dir"/}/$transport/chart.svg"
    fi
}

loopback=0
# As root, install what the build and the lab need on a fresh machine.
if [ "$(id -u)" -eq 0 ]; then
    prepare "Installing the Debian packages that the build and the lab need" install \
        "$source_dir/scripts/install-deps.sh" lab
fi
if [ "$(id -u)" -ne 0 ]; then
    loopback=1
    echo "Not root: the NAT lab needs root for its network namespaces, so this runs on loopback."
elif ! reason=$("$lab_dir/natlab" check); then
    loopback=1
    echo "${reason#natlab: }: running on loopback instead."
fi
# The loopback runs in a network namespace of their own, with its loopback up.
apart=()
if [ "$loopback" -eq 1 ]; then
    ip_command=$(PATH=$PATH:/usr/sbin:/sbin command -v ip || true)
    namespace=(unshare -n)
    [ "$(id -u)" -eq 0 ] || namespace=(unshare -rn)
    if [ -n "$ip_command" ] && "${namespace[@]}" "$ip_command" link set lo up 2>/dev/null; then
        # shellcheck disable=SC2016 # expanded by the namespace's shell
        apart=("${namespace[@]}" sh -c '"$0" link set lo up && exec "$@"' "$ip_command")
        echo "The loopback runs go in a network namespace of their own (${namespace[*]}):" \
            "port 4567 of this host stays free."
    else
        echo "This kernel does not let this user make a network namespace (${namespace[*]}" \
            "fails): the loopback runs bind port 4567 of this host."
    fi
fi
prepare "Building the programs (cmake --preset programs, cmake --build --preset programs)" build \
    build_programs
echo "Each line shows when it was printed, in seconds from the run's first line; lines less"
echo "than a millisecond apart may show out of order."
demonstrate udp
demonstrate tcp
