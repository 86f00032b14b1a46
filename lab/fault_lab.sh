#!/usr/bin/env bash
# Faults in the NAT lab, each one a test: natlab.sh builds two home routers
# with a client behind each, the clients punch and trade times, and this
# script strikes while they do, then checks what the programs printed.
#
#   fault_lab.sh SCENARIO TRANSPORT OUT_DIR [--server BIN] [--client BIN]
#
# Scenarios:
#   peer-killed      client b gets SIGKILL in the middle of the exchange;
#                    client a must end with status 0 within 15 s, after at
#                    most 11 more time messages (no fast cycling)
#   conntrack-flush  the left router's conntrack table is emptied in the
#                    middle of the exchange; prints how each client fares
#                    and checks that the exchange goes on (see below)
#   stranger         (tcp only) while client a waits in its punch, a host on
#                    a's LAN connects to a's listener: a closes it without a
#                    word and still punches through to b; a host on the
#                    public side cannot reach that listener at all
#
# Exit 0 when every check holds, 1 when one fails, 77 when the lab cannot
# run here (not root, tools missing).
set -uo pipefail

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$lab_dir")
[ $# -ge 3 ] || { sed -n '2,/^set -u/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//'; exit 2; }
scenario=$1
transport=$2
out_dir=$3
shift 3
server_bin=$source_dir/build/linux/server
client_bin=$source_dir/build/linux/client/client
while [ $# -gt 0 ]; do
    case $1 in
        --server) server_bin=$2; shift ;;
        --client) client_bin=$2; shift ;;
        *) echo "fault_lab: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

"$lab_dir/natlab.sh" check || exit 77

readonly LEFT_PUBLIC=198.51.100.2
readonly RIGHT_PUBLIC=203.0.113.2
readonly A_ADDRESS=10.0.1.11
readonly ROUTER_LAN_ADDRESS=10.0.1.1

# shellcheck source=checks.sh
source "$lab_dir/checks.sh"

# ---------------------------------------------------------------- the lab run
natlab_pid=""

# Starts natlab.sh in the background; it lingers after the first exchange so
# that the fault can strike, and stop_lab ends the linger.
start_lab() {
    mkdir -p "$out_dir"
    rm -f "$out_dir"/*.log "$out_dir"/namespaces "$out_dir"/pids "$out_dir"/hosts
    "$lab_dir/natlab.sh" run --left home --right home --transport "$transport" \
        --server "$server_bin" --client "$client_bin" --out "$out_dir" "$@" \
        >"$out_dir/natlab.out" 2>&1 &
    natlab_pid=$!
    local attempt
    for attempt in $(seq 200); do
        [ -s "$out_dir/namespaces" ] && return 0
        kill -0 "$natlab_pid" 2>/dev/null || break
        sleep 0.02
    done
    echo "fault_lab: the lab did not come up"
    cat "$out_dir/natlab.out"
    exit 1
}

# Ends the run: natlab.sh tears its lab down on SIGTERM, once its current
# command (the linger's sleep) is over, so that sleep is ended too.
end_lab() {
    [ -n "$natlab_pid" ] || return 0
    kill -TERM "$natlab_pid" 2>/dev/null
    local pid command
    while read -r pid command; do
        [ "$command" = sleep ] && kill -TERM "$pid" 2>/dev/null
    done < <(ps -o pid=,comm= --ppid "$natlab_pid" 2>/dev/null)
    wait "$natlab_pid" 2>/dev/null
    natlab_pid=""
}
trap end_lab EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stop_lab() {
    end_lab
    check_nothing_left
}

check_nothing_left() {
    local leftover_namespaces leftover_processes="" pid
    leftover_namespaces=$(ip netns list | awk '{ print $1 }' | grep -Fxf "$out_dir/namespaces")
    check "every namespace of the run is gone" test -z "$leftover_namespaces"
    while read -r pid; do
        [ -n "$pid" ] && [ -e "/proc/$pid" ] && leftover_processes+=" $pid"
    done <"$out_dir/pids"
    check "every process of the run is gone" test -z "$leftover_processes"
}

namespace() { grep -- "-$1\$" "$out_dir/namespaces"; }

# The process id of a program running in a lab namespace.
program_pid() {
    local ns=$1 program pid
    program=$(readlink -f "$2")
    for pid in $(ip netns pids "$(namespace "$ns")"); do
        [ "$(readlink -f "/proc/$pid/exe" 2>/dev/null)" = "$program" ] && echo "$pid"
    done
}

now() { echo "$EPOCHREALTIME"; }
elapsed() { awk -v from="$1" -v to="$2" 'BEGIN { printf "%.3f", to - from }'; }

# Lines of a log after a moment, without their stamps.
lines_after() { awk -v since="$2" '$1 > since { sub(/^[^ ]* /, ""); print }' "$out_dir/$1.log"; }
count_after() { lines_after "$1" "$2" | grep -c "^$3"; }
# The stamp of the first line of a log after a moment that starts with a text.
first_after() {
    awk -v since="$2" -v text="$3" '$1 > since && index($0, " " text) == length($1) + 1 {
        print $1; exit }' "$out_dir/$1.log"
}
exit_status() { sed -n 's/^[0-9.]* exit \([0-9]*\)$/\1/p' "$out_dir/$1.log"; }

# Waits until a log holds COUNT lines after SINCE that start with TEXT.
wait_for_lines() {
    local log=$1 since=$2 text=$3 count=$4 timeout=$5 deadline
    deadline=$(awk -v start="$(now)" -v timeout="$timeout" 'BEGIN { printf "%.6f", start + timeout }')
    while :; do
        [ -f "$out_dir/$log.log" ] && [ "$(count_after "$log" "$since" "$text")" -ge "$count" ] &&
            return 0
        awk -v now="$(now)" -v deadline="$deadline" 'BEGIN { exit !(now > deadline) }' && return 1
        sleep 0.05
    done
}

wait_for_exchange() {
    wait_for_lines a 0 "Got time " "$1" 25 && wait_for_lines b 0 "Got time " "$1" 5
}

show_log_after() {
    echo "--- client $1, seconds since the fault:"
    awk -v since="$2" '$1 > since - 1.5 { printf "  %+7.3f  %s\n", $1 - since, substr($0, length($1) + 2) }' \
        "$out_dir/$1.log"
}

# ---------------------------------------------------------------- scenarios
peer_killed() {
    start_lab --timeout 20 --linger 60
    if ! wait_for_exchange 2; then
        check "both clients trade times before the fault" false
        stop_lab
        return
    fi
    local peer killed ended
    peer=$(program_pid b "$client_bin")
    killed=$(now)
    kill -KILL $peer
    wait_for_lines a 0 "exit " 1 20
    ended=$(first_after a "$killed" "exit ")
    show_log_after a "$killed"
    stop_lab

    local sends duration
    sends=$(count_after a "$killed" "Sending current time ")
    duration=$(elapsed "$killed" "${ended:-$killed}")
    echo "client a: ended $duration s after the kill with status $(exit_status a), after $sends time messages"
    check "client b was ended by SIGKILL" test "$(exit_status b)" = 137
    check "client a ended by itself with status 0" test "$(exit_status a)" = 0
    check "client a ended within 15 s of the kill" \
        awk -v took="$duration" 'BEGIN { exit !(took <= 15) }'
    check "client a sent at most 11 time messages after the kill, not a fast cycle" \
        test "$sends" -le 11
}

# Client b's host drops off its LAN (its link goes down): nothing answers
# a's time messages any more, not even a port-unreachable.
peer_gone() {
    start_lab --timeout 20 --linger 60
    if ! wait_for_exchange 2; then
        check "both clients trade times before the fault" false
        stop_lab
        return
    fi
    local gone ended
    gone=$(now)
    ip -n "$(namespace b)" link set eth0 down
    wait_for_lines a 0 "exit " 1 20
    ended=$(first_after a "$gone" "exit ")
    show_log_after a "$gone"
    stop_lab

    local sends duration shortest
    sends=$(count_after a "$gone" "Sending current time ")
    duration=$(elapsed "$gone" "${ended:-$gone}")
    shortest=$(awk -v since="$gone" '$1 > since && / Sending current time / {
        if (last != "" && (gap == "" || $1 - last < gap)) gap = $1 - last; last = $1 }
        END { printf "%.3f", gap == "" ? 0 : gap }' "$out_dir/a.log")
    echo "client a: ended $duration s after b's host went, with status $(exit_status a),"         "after $sends time messages at least $shortest s apart"
    check "client a ended by itself with status 0" test "$(exit_status a)" = 0
    check "client a ended within 15 s" awk -v took="$duration" 'BEGIN { exit !(took <= 15) }'
    check "client a sent at most 11 time messages" test "$sends" -le 11
    check "each silent wait lasted its second (time messages at least 0.5 s apart)" \
        awk -v gap="$shortest" 'BEGIN { exit !(gap >= 0.5) }'
}

conntrack_flush() {
    start_lab --timeout 20 --linger 60
    if ! wait_for_exchange 3; then
        check "both clients trade times before the fault" false
        stop_lab
        return
    fi
    local router flow_before flow_after flushed
    router=$(namespace left)
    # The translation of a's flow toward b: its reply tuple ends in a's public port.
    flow_before=$(ip netns exec "$router" conntrack -L -d "$RIGHT_PUBLIC" 2>/dev/null |
        grep -o "dst=$LEFT_PUBLIC sport=[0-9]* dport=[0-9]*" | head -n 1)
    flushed=$(now)
    ip netns exec "$router" conntrack -F >/dev/null 2>&1
    # Three more times on each side, or the exchange has not survived.
    wait_for_lines a "$flushed" "Got time " 3 15
    wait_for_lines b "$flushed" "Got time " 3 5
    flow_after=$(ip netns exec "$router" conntrack -L -d "$RIGHT_PUBLIC" 2>/dev/null |
        grep -o "dst=$LEFT_PUBLIC sport=[0-9]* dport=[0-9]*" | head -n 1)
    local observed_until ended
    observed_until=$(now)
    ended=$(count_after a "$flushed" "exit ")$(count_after b "$flushed" "exit ")
    show_log_after a "$flushed"
    show_log_after b "$flushed"
    stop_lab

    local name first sends times
    for name in a b; do
        first=$(first_after "$name" "$flushed" "Got time ")
        sends=$(awk -v from="$flushed" -v to="$observed_until" '$1 > from && $1 <= to && / Sending current time /' \
            "$out_dir/$name.log" | grep -c .)
        times=$(awk -v from="$flushed" -v to="$observed_until" '$1 > from && $1 <= to && / Got time /' \
            "$out_dir/$name.log" | grep -c .)
        echo "client $name: first time $(elapsed "$flushed" "${first:-$flushed}") s after the flush;" \
            "$sends sent and $times received in the $(elapsed "$flushed" "$observed_until") s observed"
    done
    echo "a's translation toward b: before the flush '$flow_before', after it '$flow_after'"
    check "the router's new translation keeps a's public port" \
        test -n "$flow_before" -a "$flow_before" = "$flow_after"
    check "client a got 3 times after the flush" test "$(count_after a "$flushed" "Got time ")" -ge 3
    check "client b got 3 times after the flush" test "$(count_after b "$flushed" "Got time ")" -ge 3
    check "neither client ended while observed" test "$ended" = 00
}

stranger() {
    [ "$transport" = tcp ] || { echo "fault_lab: the stranger scenario is TCP only" >&2; exit 2; }
    start_lab --timeout 40 --linger 60
    # Client b's peer notice is held back at b's host: the only segment from
    # the server that carries data has PSH set. The server retransmits it
    # until the hold is lifted; meanwhile a's SYNs die at b's router.
    ip netns exec "$(namespace b)" nft -f - <<'EOF'
table inet fault_hold {
    chain input {
        type filter hook input priority filter - 10; policy accept;
        tcp sport 4567 tcp flags & psh == psh drop
    }
}
EOF
    if ! wait_for_lines a 0 "Connecting to $RIGHT_PUBLIC:" 1 25; then
        check "client a starts its punch" false
        stop_lab
        return
    fi
    local port="" attempt
    for attempt in $(seq 100); do
        port=$(ip netns exec "$(namespace a)" ss -Hltn "src $A_ADDRESS" | awk '{ sub(/.*:/, "", $4); print $4; exit }')
        [ -n "$port" ] && break
        sleep 0.02
    done
    check "b has not yet got its notice (the hold is in place)" \
        test "$(count_after b 0 "Connecting to $LEFT_PUBLIC:")" -eq 0
    check "client a listens on its local endpoint ($A_ADDRESS:$port)" test -n "$port"

    # A host on the public side knows a's public endpoint but no translation
    # leads there: its SYN dies at a's router.
    local outside_status
    ip netns exec "$(namespace server)" timeout 3 bash -c \
        "exec 3<>/dev/tcp/$LEFT_PUBLIC/$port" 2>/dev/null
    outside_status=$?
    check "a host on the public side cannot connect to a's listener (status $outside_status)" \
        test "$outside_status" -eq 124

    # A host on a's LAN (the router) reaches the listener; a takes the
    # connection and closes it, writing nothing. Exit status 0: closed
    # without a byte; 4: a byte came; 5: still open after 5 s; 3: no connection.
    local stranger_start stranger_status lines_printed
    stranger_start=$(now)
    ip netns exec "$(namespace left)" bash -c '
        exec 3<>"/dev/tcp/$1/$2" || exit 3
        IFS= read -r -N 1 -t 5 byte <&3 && exit 4
        [ $? -gt 128 ] && exit 5
        exit 0' stranger "$A_ADDRESS" "$port" 2>/dev/null
    stranger_status=$?
    lines_printed=$(lines_after a "$stranger_start")
    check "the stranger's connection was closed without a byte (status $stranger_status)" \
        test "$stranger_status" -eq 0
    check "client a printed nothing for the stranger" test -z "$lines_printed"

    local released
    released=$(now)
    ip netns exec "$(namespace b)" nft delete table inet fault_hold
    wait_for_lines a "$released" "Got time " 1 20
    wait_for_lines b "$released" "Got time " 1 5
    show_log_after a "$stranger_start"
    show_log_after b "$released"
    stop_lab

    local b_endpoint a_connected
    b_endpoint=$(sed -n 's/^[0-9.]* Connecting to \([0-9.]*:[0-9]*\)$/\1/p' "$out_dir/a.log" | head -n 1)
    a_connected=$(sed -n -e 's/^[0-9.]* \(Connection succeeded\)$/\1/p' \
        -e 's/^[0-9.]* Accepted connection from \(.*\)$/\1/p' "$out_dir/a.log")
    echo "client a: first time $(elapsed "$released" "$(first_after a "$released" "Got time ")") s after b's notice was let through"
    check "client a got a time from b" test "$(count_after a "$released" "Got time ")" -ge 1
    check "client b got a time from a" test "$(count_after b "$released" "Got time ")" -ge 1
    check "client a's connection is to b ($a_connected)" \
        test "$a_connected" = "Connection succeeded" -o "$a_connected" = "$b_endpoint"
    check "client a accepted no connection from the stranger" \
        test -z "$(grep -F "Accepted connection from $ROUTER_LAN_ADDRESS:" "$out_dir/a.log")"
}

case $scenario in
    peer-killed) peer_killed ;;
    peer-gone) peer_gone ;;
    conntrack-flush) conntrack_flush ;;
    stranger) stranger ;;
    *) echo "fault_lab: unknown scenario $scenario" >&2; exit 2 ;;
esac
echo "$failures check(s) failed"
[ "$failures" -eq 0 ]
