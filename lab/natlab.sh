#!/usr/bin/env bash
# The NAT lab: real kernel NATs in network namespaces, with the rendezvous
# server on a public segment and one or two clients behind each NAT router.
#
#   natlab.sh check
#       exit 0 when the lab can run here (root, ip, nft, conntrack), else 77
#   natlab.sh run [options]
#       build the topology, run the server and two clients, print a summary,
#       tear everything down; exit 0 when both clients got a time from their
#       peer within the bound, 1 when they did not, 2 when the lab failed
#
# Options of run:
#   --left PROFILE      NAT of the left router: home, open, symmetric, hairpin
#   --right PROFILE     NAT of the right router (default: home)
#   --same-router       both clients behind the left router; no right router
#   --transport T       udp (default) or tcp
#   --late SECONDS      start the second client this much after the first
#   --loss PERCENT      drop this share of the packets between the routers
#   --delay MS          one-way delay that each router's uplink adds
#   --timeout SECONDS   bound from the second client's start (default 20)
#   --linger SECONDS    keep the programs running this long after success
#   --server BIN --client BIN   the programs (default: the Linux build)
#   --out DIR           where the logs go (default: a new temporary folder)
#   --loopback          no namespaces: server and clients on 127.0.0.1 in
#                       this namespace (no root needed; binds port 4567 here)
#
# Topology (nothing is linked to the caller's namespace; the core router has
# connected routes only, so no packet can leave the lab):
#
#   server 192.0.2.10 --- core router --- 198.51.100.2 left NAT --- 10.0.1.0/24
#                              |                                    a .11 (b .12)
#                              +-------- 203.0.113.2 right NAT --- 192.168.1.0/24
#                                                                  b .11
#
# Profiles:
#   home       masquerade, and a firewall that drops what arrives on the WAN
#              unless conntrack knows the flow
#   open       masquerade only
#   symmetric  the home firewall with fully random masquerade: a new external
#              port for every new flow, so for every destination
#   hairpin    home, plus hairpinning between its own LAN hosts
set -Eeuo pipefail

lab_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(dirname "$lab_dir")

readonly SERVER_ADDRESS=192.0.2.10
readonly SERVER_PORT=4567
readonly LEFT_PUBLIC=198.51.100.2
readonly RIGHT_PUBLIC=203.0.113.2

usage() {
    sed -n '2,/^set -E/p' "${BASH_SOURCE[0]}" | sed -e '$d' -e 's/^# \{0,1\}//'
    exit 2
}

fail() {
    echo "natlab: $*" >&2
    exit 2
}

missing_requirement() {
    if [ "$(id -u)" -ne 0 ]; then
        echo "not root"
        return
    fi
    local tool
    for tool in ip nft conntrack; do
        command -v "$tool" >/dev/null || { echo "no $tool (scripts/install-deps.sh installs it)"; return; }
    done
}

# ---------------------------------------------------------------- state
prefix="natlab-$$"
namespaces=()
started_pids=()
started_groups=()
out_dir=""
torn_down=0

ns_name() { echo "$prefix-$1"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

add_namespace() {
    local ns
    ns=$(ns_name "$1")
    ip netns add "$ns"
    namespaces+=("$ns")
    ip -n "$ns" link set lo up
}

# Every process of the lab's namespaces: the programs, their line stampers
# and the delay switches.
lab_pids() {
    local ns
    for ns in "${namespaces[@]}"; do
        ip netns pids "$ns" 2>/dev/null || true
    done
}

# Ends every process of the lab (politely first, so that the stampers write
# the programs' last lines), then deletes the namespaces, which takes their
# veths, bridges and taps with them. Safe to call twice. Its pid lists are
# split into words on purpose.
# shellcheck disable=SC2086
teardown() {
    [ "$torn_down" -eq 1 ] && return
    torn_down=1
    trap - ERR
    set +e
    local pids pid ns side
    # The routers' translations, for finding out why a punch failed.
    for side in left right; do
        ns=$(ns_name "$side")
        if [[ " ${namespaces[*]} " == *" $ns "* ]]; then
            in_ns "$ns" conntrack -L >"$out_dir/conntrack-$side.txt" 2>/dev/null
        fi
    done
    pids=$(lab_pids)
    if [ -n "$out_dir" ]; then
        printf '%s\n' $pids "${started_pids[@]}" | sort -u | grep . >>"$out_dir/pids"
    fi
    [ -n "$pids" ] && kill -TERM $pids 2>/dev/null
    for pid in "${started_groups[@]}"; do
        kill -TERM -- "-$pid" 2>/dev/null
    done
    for _ in $(seq 30); do
        pids=$(lab_pids; for pid in "${started_groups[@]}"; do
            kill -0 -- "-$pid" 2>/dev/null && echo "-$pid"; done)
        [ -z "$pids" ] && break
        sleep 0.1
    done
    [ -n "$pids" ] && kill -KILL -- $pids 2>/dev/null
    for pid in "${started_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
    done
    [ -n "${vde_dir:-}" ] && rm -rf "$vde_dir"
    set -e
}

on_exit() {
    local status=$?
    teardown
    exit "$status"
}

# ---------------------------------------------------------------- topology
# A veth pair from one namespace straight into another.
link_namespaces() {
    local ns_a=$1 name_a=$2 ns_b=$3 name_b=$4
    ip -n "$ns_a" link add name "$name_a" type veth peer name "$name_b" netns "$ns_b"
}

# Turns the core's end of an uplink into a delayed one: the veth goes onto a
# bridge with tap A, a hub switch joins tap A to a wire filter that delays
# both directions, and the filter's other end is tap B on the bridge that
# carries the core's address.
delay_uplink() {
    local core=$1 name=$2 delay=$3
    local wire=$name-wire tap_a=$name-ta tap_b=$name-tb
    ip -n "$core" link set "$name" name "$name-veth"
    ip -n "$core" link add name "$wire" type bridge
    ip -n "$core" link set "$name-veth" master "$wire" up
    ip -n "$core" tuntap add dev "$tap_a" mode tap
    ip -n "$core" tuntap add dev "$tap_b" mode tap
    ip -n "$core" link set "$tap_a" master "$wire" up
    ip -n "$core" link add name "$name" type bridge
    ip -n "$core" link set "$tap_b" master "$name" up
    ip -n "$core" link set "$wire" up
    # Both read commands from their standard input and end when it ends: a
    # FIFO opened for reading and writing never ends. They stay children of
    # this script, so that teardown reaps them.
    mkfifo "$vde_dir/$name.stdin"
    ip netns exec "$core" vde_switch --hub --tap "$tap_a" --sock "$vde_dir/$name" \
        <>"$vde_dir/$name.stdin" >"$out_dir/vde-$name.log" 2>&1 &
    started_pids+=($!)
    for _ in $(seq 50); do
        [ -S "$vde_dir/$name/ctl" ] && break
        sleep 0.05
    done
    [ -S "$vde_dir/$name/ctl" ] || fail "the switch of $name did not start"
    ip netns exec "$core" wirefilter -v "$vde_dir/$name:tap://$tap_b" -d "$delay" \
        <>"$vde_dir/$name.stdin" >"$out_dir/wirefilter-$name.log" 2>&1 &
    started_pids+=($!)
}

# Core router: the server's segment and the two routers' uplinks, connected
# routes only.
build_core() {
    local core server
    core=$(ns_name core)
    server=$(ns_name server)
    add_namespace core
    add_namespace server
    in_ns "$core" sysctl -qw net.ipv4.ip_forward=1
    link_namespaces "$core" srv "$server" eth0
    ip -n "$core" addr add 192.0.2.1/24 dev srv
    ip -n "$core" link set srv up
    ip -n "$server" addr add "$SERVER_ADDRESS/24" dev eth0
    ip -n "$server" link set eth0 up
    ip -n "$server" route add default via 192.0.2.1
}

# A NAT router with its WAN on the core and a bridged LAN.
#   build_router SIDE CORE_IFACE CORE_ADDRESS PUBLIC_ADDRESS LAN_PREFIX
build_router() {
    local side=$1 uplink=$2 core_address=$3 public=$4 lan=$5
    local core router
    core=$(ns_name core)
    router=$(ns_name "$side")
    add_namespace "$side"
    in_ns "$router" sysctl -qw net.ipv4.ip_forward=1
    # Hairpinned packets leave on the interface they came in on; a router
    # that tells the sender to go direct would undo the translation.
    in_ns "$router" sysctl -qw net.ipv4.conf.all.send_redirects=0
    link_namespaces "$core" "$uplink" "$router" wan
    if [ "$delay_ms" -gt 0 ]; then
        delay_uplink "$core" "$uplink" "$delay_ms"
    fi
    ip -n "$core" addr add "$core_address/24" dev "$uplink"
    ip -n "$core" link set "$uplink" up
    ip -n "$router" addr add "$public/24" dev wan
    ip -n "$router" link set wan up
    ip -n "$router" route add default via "$core_address"
    ip -n "$router" link add name lan type bridge
    ip -n "$router" addr add "$lan.1/24" dev lan
    ip -n "$router" link set lan up
}

# A client host on a router's LAN.
#   build_host NAME SIDE LAN_PREFIX HOST_NUMBER
build_host() {
    local name=$1 side=$2 lan=$3 number=$4
    local host router
    host=$(ns_name "$name")
    router=$(ns_name "$side")
    add_namespace "$name"
    in_ns "$host" sysctl -qw net.ipv4.conf.all.accept_redirects=0
    link_namespaces "$router" "lan-$name" "$host" eth0
    ip -n "$router" link set "lan-$name" master lan up
    ip -n "$host" addr add "$lan.$number/24" dev eth0
    ip -n "$host" link set eth0 up
    ip -n "$host" route add default via "$lan.1"
}

# ---------------------------------------------------------------- NAT profiles
nat_rules() {
    local masquerade_flags=$1
    cat <<EOF
table ip nat {
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "wan" masquerade $masquerade_flags
    }
}
EOF
}

firewall_rules() {
    cat <<'EOF'
table inet firewall {
    chain input {
        type filter hook input priority filter; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" drop
    }
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "wan" ct state established,related accept
        iifname "wan" drop
    }
}
EOF
}

# A packet from the LAN to the router's public address and a mapped port is
# sent back into the LAN, to the private endpoint that the mapping belongs
# to, and leaves with the public address as its source: both hosts then see
# each other at the endpoints that the server saw. The mappings are learned
# from conntrack in the packet path itself, right after the masquerade has
# chosen the public port, so a mapping is known before the first packet of
# its flow leaves the router, and so before any peer can hear of it.
hairpin_rules() {
    local public=$1 lan=$2 protocol
    echo "table ip hairpin {"
    for protocol in udp tcp; do
        cat <<EOF
    map ${protocol}_mappings {
        type inet_service : ipv4_addr . inet_service; flags dynamic,timeout; timeout 10m;
    }
EOF
    done
    cat <<EOF
    chain learn {
        type filter hook postrouting priority srcnat + 1; policy accept;
        oifname "wan" ct direction original ct original ip saddr $lan.0/24 meta l4proto udp \\
            update @udp_mappings { ct reply proto-dst : ct original ip saddr . ct original proto-src }
        oifname "wan" ct direction original ct original ip saddr $lan.0/24 meta l4proto tcp \\
            update @tcp_mappings { ct reply proto-dst : ct original ip saddr . ct original proto-src }
    }
    chain prerouting {
        type nat hook prerouting priority dstnat; policy accept;
        iifname "lan" ip daddr $public udp dport @udp_mappings dnat ip to udp dport map @udp_mappings
        iifname "lan" ip daddr $public tcp dport @tcp_mappings dnat ip to tcp dport map @tcp_mappings
    }
    chain postrouting {
        type nat hook postrouting priority srcnat; policy accept;
        oifname "lan" ip saddr $lan.0/24 ct status dnat snat ip to $public
    }
}
EOF
}

apply_profile() {
    local side=$1 profile=$2 public=$3 lan=$4
    local router
    router=$(ns_name "$side")
    case $profile in
        home) { nat_rules ""; firewall_rules; } | in_ns "$router" nft -f - ;;
        open) nat_rules "" | in_ns "$router" nft -f - ;;
        symmetric) { nat_rules fully-random; firewall_rules; } | in_ns "$router" nft -f - ;;
        hairpin)
            { nat_rules ""; firewall_rules; hairpin_rules "$public" "$lan"; } | in_ns "$router" nft -f - ;;
        *) fail "unknown profile: $profile" ;;
    esac
}

apply_loss() {
    local percent=$1
    in_ns "$(ns_name core)" nft -f - <<EOF
table inet impairment {
    chain forward {
        type filter hook forward priority filter; policy accept;
        iifname "wanl" oifname "wanr" numgen random mod 100 < $percent drop
        iifname "wanr" oifname "wanl" numgen random mod 100 < $percent drop
    }
}
EOF
}

build_lab() {
    build_core
    build_router left wanl 198.51.100.1 "$LEFT_PUBLIC" 10.0.1
    build_host a left 10.0.1 11
    if [ "$same_router" -eq 1 ]; then
        build_host b left 10.0.1 12
    else
        build_router right wanr 203.0.113.1 "$RIGHT_PUBLIC" 192.168.1
        build_host b right 192.168.1 11
    fi
    apply_profile left "$left_profile" "$LEFT_PUBLIC" 10.0.1
    if [ "$same_router" -eq 0 ]; then
        apply_profile right "$right_profile" "$RIGHT_PUBLIC" 192.168.1
    fi
    [ "$loss_percent" -gt 0 ] && apply_loss "$loss_percent"
    # Stale translations from an earlier run would change the mappings.
    in_ns "$(ns_name left)" conntrack -F >/dev/null 2>&1
    if [ "$same_router" -eq 0 ]; then
        in_ns "$(ns_name right)" conntrack -F >/dev/null 2>&1
    fi
    printf '%s\n' "${namespaces[@]}" >"$out_dir/namespaces"
}

# ---------------------------------------------------------------- programs
# Starts a program with its lines stamped into LOG, in a namespace or, in
# loopback mode, here.
start_program() {
    local ns=$1 log=$2
    shift 2
    if [ "$loopback" -eq 1 ]; then
        # Its own process group, so that teardown can end the program with it.
        setsid bash "$lab_dir/stamp_lines.sh" "$@" </dev/null >"$log" 2>&1 &
        started_groups+=($!)
    else
        # A simple command, so that the background job is the program's own
        # process (in the namespace), not a subshell of this script.
        ip netns exec "$ns" bash "$lab_dir/stamp_lines.sh" "$@" </dev/null >"$log" 2>&1 &
    fi
    started_pids+=($!)
}

# True once the server has bound its UDP and TCP port.
server_listening() {
    local listing
    if [ "$loopback" -eq 1 ]; then
        listing=$(ss -Hlntu "sport = :$SERVER_PORT" 2>/dev/null)
    else
        listing=$(in_ns "$(ns_name server)" ss -Hlntu "sport = :$SERVER_PORT" 2>/dev/null)
    fi
    [ "$(grep -c . <<<"$listing")" -ge 2 ]
}

first_stamp() {
    local pattern=$1 log=$2
    awk -v pattern="$pattern" 'index($0, " " pattern) { print $1; exit }' "$log"
}

first_line() {
    local pattern=$1 log=$2
    awk -v pattern="$pattern" 'index($0, " " pattern) { sub(/^[^ ]* /, ""); print; exit }' "$log"
}

has_exited() { grep -q '^[0-9.]* exit [0-9]*$' "$1"; }

run_programs() {
    local server_address=$SERVER_ADDRESS
    [ "$loopback" -eq 1 ] && server_address=127.0.0.1
    start_program "$(ns_name server)" "$out_dir/server.log" "$server_bin"
    for _ in $(seq 50); do
        server_listening && break
        has_exited "$out_dir/server.log" && fail "the server ended at start: $(cat "$out_dir/server.log")"
        sleep 0.1
    done
    server_listening || fail "the server did not bind port $SERVER_PORT"

    start_program "$(ns_name a)" "$out_dir/a.log" "$client_bin" "$server_address" "$SERVER_PORT" "$transport"
    [ "$late_seconds" != 0 ] && sleep "$late_seconds"
    start_program "$(ns_name b)" "$out_dir/b.log" "$client_bin" "$server_address" "$SERVER_PORT" "$transport"
    second_client_start=$EPOCHREALTIME

    # Polls the logs until both clients have a time from their peer, both
    # clients have ended, or the bound has passed.
    local deadline now
    deadline=$(awk -v start="$second_client_start" -v bound="$timeout_seconds" 'BEGIN { printf "%.6f", start + bound }')
    result=no-path
    while :; do
        if grep -q ' Got time ' "$out_dir/a.log" && grep -q ' Got time ' "$out_dir/b.log"; then
            result=success
            break
        fi
        has_exited "$out_dir/a.log" && has_exited "$out_dir/b.log" && break
        now=$EPOCHREALTIME
        awk -v now="$now" -v deadline="$deadline" 'BEGIN { exit !(now > deadline) }' && break
        sleep 0.1
    done
    if [ "$result" = success ] && [ "$linger_seconds" != 0 ]; then
        sleep "$linger_seconds"
    fi
}

# ---------------------------------------------------------------- summary
# Each host's own address and the public address it is seen at, one line a
# host: "NAME ADDRESS PUBLIC".
write_hosts_file() {
    if [ "$loopback" -eq 1 ]; then
        printf '%s\n' "server 127.0.0.1 127.0.0.1" "a 127.0.0.1 127.0.0.1" "b 127.0.0.1 127.0.0.1"
    elif [ "$same_router" -eq 1 ]; then
        printf '%s\n' "server $SERVER_ADDRESS $SERVER_ADDRESS" "a 10.0.1.11 $LEFT_PUBLIC" \
            "b 10.0.1.12 $LEFT_PUBLIC"
    else
        printf '%s\n' "server $SERVER_ADDRESS $SERVER_ADDRESS" "a 10.0.1.11 $LEFT_PUBLIC" \
            "b 192.168.1.11 $RIGHT_PUBLIC"
    fi >"$out_dir/hosts"
}

host_field() { awk -v name="$1" -v field="$2" '$1 == name { print $field }' "$out_dir/hosts"; }

print_summary() {
    local time_to_exchange="-" name log
    if [ "$result" = success ]; then
        time_to_exchange=$(awk -v start="$second_client_start" \
            -v a="$(first_stamp 'Got time ' "$out_dir/a.log")" \
            -v b="$(first_stamp 'Got time ' "$out_dir/b.log")" \
            'BEGIN { last = a > b ? a : b; printf "%.3f", last - start }')
    fi
    echo "result: $result"
    echo "transport: $transport"
    if [ "$loopback" -eq 1 ]; then
        echo "setting: loopback"
    elif [ "$same_router" -eq 1 ]; then
        echo "setting: both clients behind one $left_profile router"
    else
        echo "setting: $left_profile/$right_profile"
    fi
    echo "late: ${late_seconds}s loss: ${loss_percent}% delay: ${delay_ms}ms bound: ${timeout_seconds}s"
    echo "time_to_exchange: $time_to_exchange"
    if [ "$loopback" -eq 0 ]; then
        echo "left_public: $LEFT_PUBLIC"
        [ "$same_router" -eq 0 ] && echo "right_public: $RIGHT_PUBLIC"
    fi
    for name in a b; do
        log=$out_dir/$name.log
        echo "client_$name: $(host_field "$name" 2) behind $(host_field "$name" 3)"
        if [ "$transport" = udp ]; then
            echo "client_${name}_peer_info: $(first_line 'Got peer info ' "$log")"
        else
            echo "client_${name}_connected: $(first_line 'Accepted connection from ' "$log")$(first_line 'Connection succeeded' "$log")"
        fi
    done
    echo "server_paired: $(first_line 'Notify client 1 ' "$out_dir/server.log")"
    echo "logs: $out_dir"
}

# ---------------------------------------------------------------- main
left_profile=home
right_profile=home
same_router=0
transport=udp
late_seconds=0
loss_percent=0
delay_ms=0
timeout_seconds=20
linger_seconds=0
loopback=0
server_bin=$source_dir/build/linux/server
client_bin=$source_dir/build/linux/client/client
vde_dir=""

[ $# -ge 1 ] || usage
command=$1
shift
case $command in
    check)
        reason=$(missing_requirement)
        [ -z "$reason" ] && exit 0
        echo "natlab: cannot run here: $reason"
        exit 77
        ;;
    run) ;;
    *) usage ;;
esac

while [ $# -gt 0 ]; do
    case $1 in
        --left) left_profile=$2; shift ;;
        --right) right_profile=$2; shift ;;
        --same-router) same_router=1 ;;
        --transport) transport=$2; shift ;;
        --late) late_seconds=$2; shift ;;
        --loss) loss_percent=$2; shift ;;
        --delay) delay_ms=$2; shift ;;
        --timeout) timeout_seconds=$2; shift ;;
        --linger) linger_seconds=$2; shift ;;
        --server) server_bin=$2; shift ;;
        --client) client_bin=$2; shift ;;
        --out) out_dir=$2; shift ;;
        --loopback) loopback=1 ;;
        *) usage ;;
    esac
    shift
done

case $transport in udp | tcp) ;; *) fail "transport must be udp or tcp" ;; esac
for profile in "$left_profile" "$right_profile"; do
    case $profile in home | open | symmetric | hairpin) ;; *) fail "unknown profile: $profile" ;; esac
done
if ! [[ $loss_percent =~ ^[0-9]+$ ]] || [ "$loss_percent" -gt 100 ]; then
    fail "--loss takes 0 to 100"
fi
[[ $delay_ms =~ ^[0-9]+$ ]] || fail "--delay takes whole milliseconds"
[[ $late_seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "--late takes seconds"
[[ $timeout_seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "--timeout takes seconds"
[[ $linger_seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || fail "--linger takes seconds"
[ -x "$server_bin" ] || fail "no server program at $server_bin"
[ -x "$client_bin" ] || fail "no client program at $client_bin"
if [ "$loopback" -eq 0 ]; then
    reason=$(missing_requirement)
    [ -z "$reason" ] || fail "cannot run here: $reason"
    if [ "$delay_ms" -gt 0 ]; then
        if ! command -v vde_switch >/dev/null || ! command -v wirefilter >/dev/null; then
            fail "--delay needs vde_switch and wirefilter (scripts/install-deps.sh installs them)"
        fi
    fi
fi

if [ -z "$out_dir" ]; then
    out_dir=$(mktemp -d "${TMPDIR:-/tmp}/natlab.XXXXXX")
else
    mkdir -p "$out_dir"
    rm -f "$out_dir"/*.log "$out_dir/pids" "$out_dir/namespaces" "$out_dir/hosts"
fi
: >"$out_dir/pids"

trap on_exit EXIT
trap 'echo "natlab: failed: $BASH_COMMAND" >&2; exit 2' ERR
trap 'exit 130' INT
trap 'exit 143' TERM

if [ "$loopback" -eq 0 ]; then
    [ "$delay_ms" -gt 0 ] && vde_dir=$(mktemp -d "${TMPDIR:-/tmp}/natlab-vde.XXXXXX")
    build_lab
fi
write_hosts_file
run_programs
teardown
print_summary
[ "$result" = success ]
