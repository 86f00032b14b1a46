#!/usr/bin/env bash
# One row of the NAT lab's tests: runs natlab.sh with the row's options and
# checks what the three programs printed against the topology, the expected
# outcome, and that the lab left nothing behind.
#
#   natlab_test.sh OUTCOME OUT_DIR [--attempts N] [natlab.sh run options...]
#
# OUTCOME is "success" (both clients print "Got time" within the bound) or
# "no-path" (neither does). With --attempts N a success row may take up to N
# runs, each in a fresh lab, and is checked on the last: over TCP with heavy
# loss one run in about twenty stalls, because TCP's retransmission back-off
# outlasts the clients' ten silent seconds (the exchange then ends as it
# should), so such a row asserts that the punch usually works, not always. Exit 0 when every check holds, 1 when one fails,
# 77 when the lab cannot run on this machine (not root, tools missing).
set -uo pipefail

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
expected=$1
out_dir=$2
shift 2
attempts=1
run_options=()
while [ $# -gt 0 ]; do
    if [ "$1" = --attempts ]; then
        attempts=$2
        shift 2
    else
        run_options+=("$1")
        shift
    fi
done
set -- "${run_options[@]}"

"$lab_dir/natlab.sh" check || exit 77
if [[ " $* " == *" --delay "* ]] && ! { command -v vde_switch && command -v wirefilter; } >/dev/null; then
    echo "natlab: cannot delay here: no vde_switch or wirefilter (scripts/install-deps.sh installs them)"
    exit 77
fi

# shellcheck source=checks.sh
source "$lab_dir/checks.sh"

for ((attempt = 1; attempt <= attempts; ++attempt)); do
    rm -rf "$out_dir"
    "$lab_dir/natlab.sh" run "$@" --out "$out_dir"
    status=$?
    echo "natlab.sh exit status $status (run $attempt of at most $attempts)"
    if [ "$status" -ne 1 ] || [ "$expected" != success ]; then break; fi
done
if [ "$status" -ne 0 ] && [ "$status" -ne 1 ]; then
    echo "FAILED: the lab itself failed"
    exit 1
fi

# Log lines without their time stamps.
lines() { sed -e 's/^[^ ]* //' "$out_dir/$1.log"; }
public_of() { awk -v name="$1" '$1 == name { print $3 }' "$out_dir/hosts"; }
private_of() { awk -v name="$1" '$1 == name { print $2 }' "$out_dir/hosts"; }
transport=udp
arguments=("$@")
for index in "${!arguments[@]}"; do
    [ "${arguments[$index]}" = --transport ] && transport=${arguments[$((index + 1))]}
done
TRANSPORT=${transport^^}

# ---- the server saw both clients at their routers' public addresses
notify_1=$(lines server | sed -n "s/^Notify client 1 $TRANSPORT \([0-9.:]*\) (\([0-9.:]*\))$/\1 \2/p")
read -r first_endpoint second_endpoint <<<"$notify_1"
check "the server paired two clients over $transport" test -n "$notify_1"
check "the server's second notice mirrors the first" \
    grep -qx "Notify client 2 $TRANSPORT $second_endpoint ($first_endpoint)" <(lines server)
check "the server paired two distinct endpoints" test "$first_endpoint" != "$second_endpoint"

registrations=$(lines server | sed -n -e 's/^Got UDP from \([0-9.]*\):[0-9]*$/\1/p' \
    -e 's/^Accepted TCP \([0-9.]*\):[0-9]*$/\1/p' | sort -u)
expected_sources=$(printf '%s\n' "$(public_of a)" "$(public_of b)" | sort -u)
check "the server saw only the routers' public addresses ($(tr '\n' ' ' <<<"$expected_sources"))" \
    test "$registrations" = "$expected_sources"
paired_sources=$(printf '%s\n' "${first_endpoint%:*}" "${second_endpoint%:*}" | sort -u)
check "the paired endpoints are the routers' public addresses" \
    test "$paired_sources" = "$expected_sources"
for name in a b; do
    check "the server never saw client $name's private address" \
        test -z "$(lines server | grep -F " $(private_of $name):")"
done

# ---- each client was told the other's public endpoint
# The endpoint a client learned for its peer: the peer notice over UDP, the
# first connect that is not to the server over TCP.
learned_endpoint() {
    if [ "$transport" = udp ]; then
        lines "$1" | sed -n 's/^Got peer info \([0-9.:]*\)$/\1/p' | head -n 1
    else
        lines "$1" | sed -n 's/^Connecting to \([0-9.]*:[0-9]*\)$/\1/p' | head -n 1
    fi
}
learned_a=$(learned_endpoint a)
learned_b=$(learned_endpoint b)
is_paired_endpoint() { [ "$1" = "$first_endpoint" ] || [ "$1" = "$second_endpoint" ]; }
check "client a learned a paired endpoint ($learned_a)" is_paired_endpoint "$learned_a"
check "client b learned a paired endpoint ($learned_b)" is_paired_endpoint "$learned_b"
check "the clients learned each other's endpoints, not the same one" test "$learned_a" != "$learned_b"
check "client a's peer is behind client b's router" test "${learned_a%:*}" = "$(public_of b)"
check "client b's peer is behind client a's router" test "${learned_b%:*}" = "$(public_of a)"

# ---- the outcome
got_time() { grep -q '^Got time -\{0,1\}[0-9]*$' <(lines "$1"); }
if [ "$expected" = success ]; then
    check "natlab.sh reports success" test "$status" -eq 0
    check "client a got a time from its peer" got_time a
    check "client b got a time from its peer" got_time b
    if [ "$transport" = tcp ]; then
        for name in a b; do
            learned=$learned_a
            [ "$name" = b ] && learned=$learned_b
            check "client $name connected to its peer directly" \
                grep -qE '^(Connection succeeded|Accepted connection from [0-9.:]+)$' <(lines $name)
            strangers=$(lines $name | sed -n 's/^Accepted connection from //p' | grep -vxF "$learned")
            check "client $name accepted only its peer's endpoint" test -z "$strangers"
        done
    fi
else
    check "natlab.sh reports no path" test "$status" -eq 1
    check "client a got no time" test -z "$(lines a | grep '^Got time ')"
    check "client b got no time" test -z "$(lines b | grep '^Got time ')"
fi

# ---- nothing outlives the run
leftover_namespaces=$(ip netns list | awk '{ print $1 }' | grep -Fxf "$out_dir/namespaces")
check "every namespace of the run is gone" test -z "$leftover_namespaces"
leftover_processes=""
while read -r pid; do
    [ -n "$pid" ] && [ -e "/proc/$pid" ] &&
        leftover_processes+=" $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null))"
done <"$out_dir/pids"
[ -n "$leftover_processes" ] && echo "still running:$leftover_processes"
check "every process of the run is gone" test -z "$leftover_processes"
check "the run recorded its processes" test -s "$out_dir/pids"

echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
