#!/usr/bin/env bash
# The Debian package under a real systemd: a Debian 12 container booted with
# systemd-nspawn, on a network of its own (loopback only), in which the
# package is installed, its units enabled and pairs of clients served, and the
# package removed and purged again.
#
#   scripts/systemd-test.sh    as root; status 77 (skipped, with the reason)
#                              where debootstrap or systemd-nspawn cannot run
#
# First the demonstration's installation (scripts/install-deps.sh lab, from
# packages fetched once): it must leave coturn's service and every other
# service it brought disabled and stopped, and keep a service that an
# administrator had enabled. Then, with the package installed and enabled,
# 20 UDP and 20 TCP pairs back to back, then 40 TCP
# clients arriving at random (2 pairs a second on average), then 120 clients
# of mixed traffic arriving one at a time (a TCP and a UDP client in turn, 1
# pair a second): every client must get its peer's time and none may be
# refused. Then the journal (every pair's lines, the pause between runs), a
# TCP client that a UDP pair leaves waiting (the descriptor store keeps it
# across the restart and the next run pairs it), clients that leave while
# they wait (the next clients meet at once), a bind loop on UDP port 4567
# while pairs are served (it never gets the port), mixed traffic at 3 pairs a
# second (how long each transport waits, measured), a flood of pairs as fast
# as a stranger can make them (runs a second; the units must survive it),
# systemd-analyze security, two silent TCP connections (the run ends at its
# bound and real clients meet after it), 20 silent connections ahead of a real
# pair (it meets within ten bounds and the pauses), a server program gone (the
# unit stops instead of looping), apt-get remove while a run waits (nothing
# left running or restarting), apt-get install again (the enabled units run
# and serve) and apt-get purge (no link or mask left).
#
# The container's root is made once by debootstrap, from the first Debian
# mirror that apt's sources name, and kept in build/systemd-root, and the
# packages of the demonstration's installation are fetched into it (again
# when install-deps.sh changes); each run boots a copy of it, which is
# stopped and removed on every exit.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly SKIPPED=77
readonly CACHE=build/systemd-root
readonly PACKAGE=holepunch
readonly SERVICE=holepunch-server.service
readonly SOCKET=holepunch-server.socket
# Clients per series, back to back, and clients arriving at random.
readonly PAIRS=20
readonly RANDOM_CLIENTS=40
# Mean seconds between two clients arriving at random: 2 pairs a second.
readonly MEAN_ARRIVAL_SECONDS=0.25
# Mixed traffic, one client at a time, UDP and TCP in turn: at 1 pair a
# second, every client must meet; at 3 a second, how long each waits. UDP
# first, so that each UDP pair ends a run while a TCP client waits.
readonly MIXED_CLIENTS=120
readonly MIXED_INTERVAL_SECONDS=0.5
readonly FAST_MIXED_CLIENTS=60
readonly FAST_MIXED_INTERVAL_SECONDS=0.167
# Clients that leave while they wait, each followed by a pair.
readonly LEAVERS=10
# The server's bound on the two releases, and the slack allowed beside it.
readonly RELEASE_BOUND_SECONDS=3
readonly RELEASE_SLACK_SECONDS=2
# Seconds within which a client must have its peer's time: generous beside
# the milliseconds that a pair takes, and past the release bound.
readonly CLIENT_BOUND_SECONDS=20
# Silent connections ahead of a real pair, and the most that they may delay
# it: ten runs at the bound, and the pauses between them (at most 0.4 s each
# as measured, 0.5 s here).
readonly SILENT_CONNECTIONS=20
readonly SILENT_DELAY_BOUND_SECONDS=$((SILENT_CONNECTIONS * RELEASE_BOUND_SECONDS / 2 + SILENT_CONNECTIONS / 4))
# The exposure that systemd-analyze security may give the unit: the bound of
# scripts/package-test.sh.
readonly UNIT_EXPOSURE_BOUND=1.1
# Pairs that a stranger makes as fast as he can.
readonly FLOOD_PAIRS=40

started=$SECONDS
skip() {
    echo "systemd-test: skipped: $*"
    exit "$SKIPPED"
}
fail() {
    echo "systemd-test: FAILED: $*" >&2
    exit 1
}
say() { echo "systemd-test: [$((SECONDS - started)) s] $*"; }

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
command -v debootstrap >/dev/null || skip "debootstrap is not installed"
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn (systemd-container) is not installed"

# The first mirror of Debian's main archive that apt is set up with, from a
# deb822 .sources file or a one-line "deb URL SUITE" entry.
debian_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
             /Suites:[^\n]*bookworm( |\n|$)/ && /Components:[^\n]*main/ {
                 for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, w, " "); print w[2]; exit }
             }' "$file"
    done
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        awk '$1 == "deb" && $3 == "bookworm" { print $2 }'
}

# Debian 12 with systemd and D-Bus, made once.
make_root() {
    local mirror
    [ -f "$CACHE/.complete" ] && return 0
    mirror=$( (debian_mirror | grep -v security || true) | head -n 1)
    [ -n "$mirror" ] || skip "apt's sources name no Debian 12 mirror for debootstrap"
    say "debootstrap bookworm from $mirror into $CACHE (once)"
    rm -rf "$CACHE.new"
    mkdir -p build
    if ! debootstrap --variant=minbase --include=systemd,dbus bookworm "$CACHE.new" "$mirror" \
        >build/systemd-debootstrap.log 2>&1; then
        tail -n 5 build/systemd-debootstrap.log
        rm -rf "$CACHE.new"
        skip "debootstrap cannot make a Debian 12 root here (build/systemd-debootstrap.log)"
    fi
    touch "$CACHE.new/.complete"
    mv "$CACHE.new" "$CACHE"
}

# The packages and the package lists of the demonstration's installation,
# fetched once into the root's apt cache by running that installation in a
# throwaway copy of the root on this host's network (a container that is not
# booted), so that the booted container, which has no network, installs them
# from its cache.
# Fetched again whenever install-deps.sh changes, since its list may have.
fetch_lab_packages() {
    local scratch fetched_for
    fetched_for=$(sha256sum scripts/install-deps.sh | cut -d ' ' -f 1)
    [ "$(cat "$CACHE/.lab-packages" 2>/dev/null)" = "$fetched_for" ] && return 0
    say "fetching the packages of install-deps.sh lab into $CACHE (once for this install-deps.sh)"
    scratch=$(mktemp -d "$PWD/build/systemd-fetch.XXXXXX")
    cp -a "$CACHE/." "$scratch"
    cp scripts/install-deps.sh "$scratch/root/"
    if ! systemd-nspawn -q -D "$scratch" --register=no --keep-unit --resolv-conf=copy-host \
        /root/install-deps.sh lab >build/systemd-fetch.log 2>&1; then
        tail -n 5 build/systemd-fetch.log
        rm -rf "$scratch"
        skip "the packages of install-deps.sh lab cannot be fetched here (build/systemd-fetch.log)"
    fi
    rm -rf "$CACHE/var/lib/apt/lists"
    cp -a "$scratch/var/lib/apt/lists" "$CACHE/var/lib/apt/"
    cp "$scratch"/var/cache/apt/archives/*.deb "$CACHE/var/cache/apt/archives/"
    rm -rf "$scratch"
    echo "$fetched_for" >"$CACHE/.lab-packages"
}

work=""
nspawn_pid=""
init_pid=""
cleanup() {
    local waited
    # The container is thrown away: its init killed, every process of its
    # namespace goes with it, and nspawn ends.
    [ -z "$init_pid" ] || kill -KILL "$init_pid" 2>/dev/null || true
    if [ -n "$nspawn_pid" ]; then
        kill "$nspawn_pid" 2>/dev/null || true
        for waited in $(seq 1 50); do
            kill -0 "$nspawn_pid" 2>/dev/null || break
            [ "$waited" -lt 50 ] || kill -KILL "$nspawn_pid" 2>/dev/null || true
            sleep 0.1
        done
        wait "$nspawn_pid" 2>/dev/null || true
    fi
    [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the container, with its own PATH and nothing of ours.
inside() {
    nsenter -t "$init_pid" -a env -i PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# The client that a pair runs inside: one holepunch-client, ended once it has
# its peer's time (status 0), or at the bound (CLIENT_BOUND_SECONDS unless
# given), or when it ends (status 1). LOG.ms gets the milliseconds from its
# start to its peer's time.
write_pair_client() {
    cat >"$1" <<EOF
#!/bin/sh
# pair-client TRANSPORT LOG [BOUND]
: >"\$2"
rm -f "\$2.ms"
begun=\$(date +%s%N)
holepunch-client 127.0.0.1 4567 "\$1" >"\$2" 2>&1 &
client=\$!
tries=0
while [ \$tries -lt \$((\${3:-$CLIENT_BOUND_SECONDS} * 20)) ]; do
    if grep -q '^Got time ' "\$2"; then
        echo \$(((\$(date +%s%N) - begun) / 1000000)) >"\$2.ms"
        kill \$client
        exit 0
    fi
    kill -0 \$client 2>/dev/null || exit 1
    sleep 0.05
    tries=\$((tries + 1))
done
kill \$client
exit 1
EOF
    chmod 755 "$1"
}

# Checks the clients whose logs are named: each has its peer's time, none was
# refused by the server.
check_clients() {
    local what=$1 log refused=0 met=0
    shift
    for log in "$@"; do
        if grep -q '^Connection to server failed' "$work/root/$log"; then refused=$((refused + 1)); fi
        if grep -q '^Got time ' "$work/root/$log"; then met=$((met + 1)); fi
    done
    say "$what: $met of $# clients have their peer's time, $refused refused"
    if [ "$refused" -ne 0 ] || [ "$met" -ne $# ]; then
        for log in "$@"; do
            grep -q '^Got time ' "$work/root/$log" || { echo "--- $log"; cat "$work/root/$log"; }
        done
        fail "$what: not every client met its peer"
    fi
}

# PAIRS pairs of one transport, each pair started once the last one has met.
pairs_back_to_back() {
    local transport=$1 pair first logs=()
    for pair in $(seq 1 "$PAIRS"); do
        inside pair-client "$transport" "/root/logs/$transport-$pair-a" &
        first=$!
        inside pair-client "$transport" "/root/logs/$transport-$pair-b" || true
        wait "$first" || true
        logs+=("root/logs/$transport-$pair-a" "root/logs/$transport-$pair-b")
    done
    check_clients "$PAIRS $transport pairs back to back" "${logs[@]}"
}

# TCP clients that arrive one by one at exponentially distributed intervals.
clients_at_random() {
    local client delay logs=() pids=()
    client=0
    while read -r delay; do
        sleep "$delay"
        client=$((client + 1))
        inside pair-client tcp "/root/logs/random-$client" &
        pids+=($!)
        logs+=("root/logs/random-$client")
    done < <(awk -v n="$RANDOM_CLIENTS" -v mean="$MEAN_ARRIVAL_SECONDS" \
                 'BEGIN { srand(); for (i = 0; i < n; i++) printf "%.3f\n", -mean * log(1 - rand()) }')
    wait "${pids[@]}" || true
    check_clients "$RANDOM_CLIENTS TCP clients at random, $MEAN_ARRIVAL_SECONDS s apart on average" "${logs[@]}"
}

# Clients of mixed traffic arriving one at a time, every INTERVAL seconds, a
# UDP and a TCP client in turn, UDP first; their logs are named NAME-N-TRANSPORT.
mixed_one_at_a_time() {
    local name=$1 count=$2 interval=$3 client transport pids=()
    mixed_logs=()
    for client in $(seq 1 "$count"); do
        transport=udp
        [ $((client % 2)) -eq 0 ] && transport=tcp
        inside pair-client "$transport" "/root/logs/$name-$client-$transport" &
        pids+=($!)
        mixed_logs+=("root/logs/$name-$client-$transport")
        sleep "$interval"
    done
    wait "${pids[@]}" || true
}

# For the clients of one transport among logs: how many met, and the median
# and longest milliseconds from a client's start to its peer's time.
waits_of() {
    local transport=$1 log
    shift
    for log in "$@"; do
        case $log in *-"$transport") cat "$work/root/$log.ms" 2>/dev/null || echo lost ;; esac
    done | sort -n | awk -v t="$transport" '
        $1 == "lost" { lost++; next }
        { ms[++n] = $1 }
        END { printf "%s: %d met, %d lost", t, n, lost; if (n) printf ", %d ms median, %d ms longest", ms[int((n + 1) / 2)], ms[n] }'
}

# The journal of the service from a cursor on, with monotonic time stamps.
journal_since() {
    inside journalctl -o short-monotonic --no-pager --after-cursor "$1" -u "$SERVICE" -u "$SOCKET"
}
journal_cursor() { inside journalctl -n 0 --show-cursor -q | sed -n 's/^-- cursor: //p'; }

# The pauses from a run's end to the next run's start, in ms: min, median, max.
restart_gaps() {
    sed 's/^\[ *\([0-9.]*\)\]/\1/' | awk '
        /: Deactivated successfully/ { ended = $1 }
        /Started holepunch-server.service/ { if (ended) { printf "%.0f\n", ($1 - ended) * 1000; ended = 0 } }' |
        sort -n | awk '{ gap[NR] = $1 } END { if (NR) printf "%d gaps: %d ms min, %d median, %d max\n", NR, gap[1], gap[int((NR + 1) / 2)], gap[NR] }'
}

# How many processes of the server run in the container.
servers_running() {
    # shellcheck disable=SC2016 # expanded inside the container
    inside sh -c 'n=0; for c in /proc/[0-9]*/comm; do [ "$(cat "$c" 2>/dev/null)" = holepunch-serve ] && n=$((n + 1)); done; echo $n'
}

# --- The container ---------------------------------------------------------

make_root
fetch_lab_packages
say "building the package"
if ! { cmake --preset deb && cmake --build --preset deb -j 6 && cpack --preset deb; } >"$PWD/build/systemd-package.log" 2>&1; then
    tail -n 20 build/systemd-package.log
    fail "the package does not build"
fi
debs=(build/package/"$PACKAGE"_*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one package in build/package"; fi

work=$(mktemp -d "$PWD/build/systemd-test.XXXXXX")
mkdir "$work/root"
cp -a "$CACHE/." "$work/root"
mkdir -p "$work/root/root/logs"
cp "${debs[0]}" "$work/root/root/"
cp scripts/install-deps.sh "$work/root/root/"
write_pair_client "$work/root/usr/local/bin/pair-client"

say "booting the container"
systemd-nspawn -q -D "$work/root" --boot --private-network --register=no --keep-unit \
    >"$work/console.log" 2>&1 &
nspawn_pid=$!
# The container's init: nspawn's child once it runs systemd (before that,
# the child is nspawn's own, setting the container up).
for _ in $(seq 1 100); do
    init_pid=$( (ps -o pid= --ppid "$nspawn_pid" || true) | tr -d ' ' | head -n 1)
    if [ -n "$init_pid" ] && [ "$(cat "/proc/$init_pid/comm" 2>/dev/null)" = systemd ]; then break; fi
    init_pid=""
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$init_pid" ] || { tail -n 5 "$work/console.log"; skip "systemd-nspawn cannot start a container here"; }
# Until its manager answers (at first its bus is not there yet) and has
# finished booting, within two minutes in all.
state=""
boot_deadline=$((SECONDS + 120))
while [ "$SECONDS" -lt "$boot_deadline" ]; do
    state=$(timeout 10 nsenter -t "$init_pid" -a systemctl is-system-running --wait 2>/dev/null) || true
    case $state in running | degraded | maintenance | stopping) break ;; esac
    kill -0 "$nspawn_pid" 2>/dev/null || break
    sleep 1
done
case $state in
    running | degraded) say "systemd $(inside systemctl --version | awk 'NR == 1 { print $2 }') is $state" ;;
    *) tail -n 5 "$work/console.log"; skip "the container's systemd does not come up here (${state:-no answer})" ;;
esac

# --- The demonstration's installation ---------------------------------------

# The service and socket units that are enabled, and those that run.
enabled_units() { inside systemctl list-unit-files --type=service,socket --state=enabled --no-legend | awk '{ print $1 }' | LC_ALL=C sort; }
active_units() { inside systemctl list-units --type=service,socket --state=active --no-legend --plain | awk '{ print $1 }' | LC_ALL=C sort; }
enabled_before=$(enabled_units)
active_before=$(active_units)
lab_started=$SECONDS
inside /root/install-deps.sh lab >"$work/lab-install.log" 2>&1 ||
    { cat "$work/lab-install.log"; fail "install-deps.sh lab fails"; }
lab_seconds=$((SECONDS - lab_started))
inside dpkg-query -W coturn >/dev/null 2>&1 || fail "install-deps.sh lab did not install coturn"
for unit in coturn.service miniupnpd.service stun.service; do
    [ "$(inside systemctl is-enabled "$unit" 2>/dev/null || true)" = disabled ] ||
        fail "$unit is $(inside systemctl is-enabled "$unit" 2>/dev/null || true) after install-deps.sh lab"
    [ "$(inside systemctl is-active "$unit" || true)" = inactive ] ||
        fail "$unit is $(inside systemctl is-active "$unit" || true) after install-deps.sh lab"
done
# Only what is new counts: the installation may restart a unit that ran.
enabled_now=$(comm -13 <(echo "$enabled_before") <(enabled_units))
[ -z "$enabled_now" ] || fail "install-deps.sh lab enabled $(echo "$enabled_now" | tr '\n' ' ')"
started_now=$(comm -13 <(echo "$active_before") <(active_units))
[ -z "$started_now" ] || fail "install-deps.sh lab started $(echo "$started_now" | tr '\n' ' ')"
inside test ! -e /usr/sbin/policy-rc.d || fail "install-deps.sh lab leaves a policy-rc.d behind"
# An administrator enables coturn; an installation that brings stun-server
# back after its purge disables stun's service and leaves coturn's as it was.
inside systemctl enable --quiet coturn.service
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq stun-server >/dev/null 2>&1
inside /root/install-deps.sh lab >"$work/lab-install.log" 2>&1 ||
    { cat "$work/lab-install.log"; fail "install-deps.sh lab fails the second time"; }
[ "$(inside systemctl is-enabled coturn.service || true)" = enabled ] ||
    fail "install-deps.sh lab disabled coturn.service, which an administrator had enabled"
[ "$(inside systemctl is-enabled stun.service 2>/dev/null || true)" = disabled ] ||
    fail "stun.service is enabled after install-deps.sh lab installed stun-server again"
inside systemctl disable --quiet coturn.service
say "install-deps.sh lab ($lab_seconds s): coturn, miniupnpd and stun installed, their services disabled and inactive, nothing else enabled or started; coturn enabled by an administrator stays so"

# --- Installed, enabled, serving -------------------------------------------

inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/root/$(basename "${debs[0]}")" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install fails"; }
[ "$(inside systemctl is-enabled "$SERVICE" || true)" = disabled ] || fail "$SERVICE is enabled on installation"
[ "$(inside systemctl is-active "$SOCKET" "$SERVICE" | sort -u)" = inactive ] || fail "the units run on installation"
inside systemctl enable --now "$SOCKET" "$SERVICE" 2>/dev/null
say "installed, not enabled by the installation; enabled and started"

cursor=$(journal_cursor)
pairs_back_to_back udp
pairs_back_to_back tcp
clients_at_random

journal_since "$cursor" >"$work/journal"
expected_tcp=$((PAIRS + RANDOM_CLIENTS / 2))
[ "$(grep -c 'holepunch-server\[[0-9]*\]: Notify client 1 UDP ' "$work/journal")" -eq "$PAIRS" ] ||
    fail "the journal does not show $PAIRS UDP pairings"
[ "$(grep -c 'holepunch-server\[[0-9]*\]: Notify client 1 TCP ' "$work/journal")" -eq "$expected_tcp" ] ||
    fail "the journal does not show $expected_tcp TCP pairings"
! grep -q 'holepunch-server\[[0-9]*\]: Failed' "$work/journal" || fail "a run failed: $(grep Failed "$work/journal")"
say "journal: every pairing's lines; pause from a run's end to the next start: $(restart_gaps <"$work/journal")"

# --- Mixed traffic, one client at a time -------------------------------------

# A TCP client accepted by a run that then pairs two UDP clients waits on,
# handed to the next run through the descriptor store.
cursor=$(journal_cursor)
mixed_one_at_a_time mixed "$MIXED_CLIENTS" "$MIXED_INTERVAL_SECONDS"
check_clients "$MIXED_CLIENTS clients of mixed traffic, one every $MIXED_INTERVAL_SECONDS s" "${mixed_logs[@]}"
# A client handed on: its pairing line comes from another run than its accept.
handed_on=$(journal_since "$cursor" |
            sed -n 's/.*holepunch-server\[\([0-9]*\)\]: \(Accepted TCP\|Notify client 1 TCP\) \([0-9.:]*\).*/\1 \3/p' |
            awk '{ if (($2 in run) && run[$2] != $1) n++; run[$2] = $1 } END { print n + 0 }')
say "mixed traffic: $handed_on TCP clients were paired by a later run than the one that accepted them; $(waits_of tcp "${mixed_logs[@]}"); $(waits_of udp "${mixed_logs[@]}")"

# --- The descriptor store across a restart ----------------------------------

cursor=$(journal_cursor)
inside pair-client tcp /root/logs/kept-a &
kept=$!
for _ in $(seq 1 50); do
    journal_since "$cursor" | grep -q 'Accepted TCP' && break
    sleep 0.1
done
kept_endpoint=$(journal_since "$cursor" | sed -n 's/.*holepunch-server\[[0-9]*\]: Accepted TCP //p' | head -n 1)
[ -n "$kept_endpoint" ] || fail "the first TCP client was not accepted"
inside pair-client udp /root/logs/kept-udp-a &
first=$!
inside pair-client udp /root/logs/kept-udp-b || true
wait "$first" || true
# The next client comes once the next run has begun.
for _ in $(seq 1 50); do
    journal_since "$cursor" | grep -q 'Started holepunch-server.service' && break
    sleep 0.1
done
inside pair-client tcp /root/logs/kept-b || true
wait "$kept" || true
check_clients "a TCP client that a UDP pair left waiting, and one after the restart" \
    root/logs/kept-a root/logs/kept-b root/logs/kept-udp-a root/logs/kept-udp-b
journal_since "$cursor" | grep -q "Notify client 1 TCP $kept_endpoint " ||
    fail "the waiting client $kept_endpoint was not client 1 of the next run"
say "descriptor store: the waiting client $kept_endpoint was client 1 of the next run"

# --- Clients that leave while they wait --------------------------------------

cursor=$(journal_cursor)
leaver_logs=()
for leaver in $(seq 1 "$LEAVERS"); do
    accepted=$(journal_since "$cursor" | grep -c 'Accepted TCP' || true)
    # shellcheck disable=SC2016 # expanded inside the container
    inside sh -c 'holepunch-client 127.0.0.1 4567 tcp >/root/logs/leaver-$1 2>&1 & echo $! >/root/logs/leaver-$1.pid; wait' leave "$leaver" &
    leaving=$!
    for _ in $(seq 1 50); do
        [ "$(journal_since "$cursor" | grep -c 'Accepted TCP' || true)" -gt "$accepted" ] && break
        sleep 0.1
    done
    # As Ctrl-C would (a shell's background job ignores SIGINT): the client
    # ends, its connection with it, and the run has it registered still.
    # shellcheck disable=SC2016
    inside sh -c 'kill "$(cat /root/logs/leaver-$1.pid)"' leave "$leaver"
    wait "$leaving" || true
    pair_started=$(date +%s%N)
    inside pair-client tcp "/root/logs/after-leaver-$leaver-a" &
    first=$!
    inside pair-client tcp "/root/logs/after-leaver-$leaver-b" || true
    wait "$first" || true
    leaver_ms=$((($(date +%s%N) - pair_started) / 1000000))
    leaver_logs+=("root/logs/after-leaver-$leaver-a" "root/logs/after-leaver-$leaver-b")
done
check_clients "$LEAVERS clients that left while they waited, each followed by a pair (the last pair met in $leaver_ms ms)" "${leaver_logs[@]}"

# --- A bind loop in the pause --------------------------------------------------

# Every millisecond while UDP pairs are served, once a plain bind and once
# with SO_REUSEADDR; each prints how often it got the port.
# shellcheck disable=SC2016 # a Perl program
bind_loop='use Socket; my ($reuse, $seconds) = @ARGV; my $got = 0; my $end = time + $seconds;
           while (time < $end) { socket(my $s, PF_INET, SOCK_DGRAM, 0) or die;
               setsockopt($s, SOL_SOCKET, SO_REUSEADDR, 1) if $reuse;
               $got++ if bind($s, pack_sockaddr_in(4567, INADDR_ANY)); close $s; select(undef, undef, undef, 0.001) }
           print "$got\n"'
inside perl -e "$bind_loop" 0 12 >"$work/root/root/logs/bind-plain" &
plain_loop=$!
inside perl -e "$bind_loop" 1 12 >"$work/root/root/logs/bind-reuse" &
reuse_loop=$!
cursor=$(journal_cursor)
pairs_back_to_back udp
wait "$plain_loop" "$reuse_loop"
journal_since "$cursor" >"$work/journal"
! grep -q 'holepunch-server\[[0-9]*\]: Failed' "$work/journal" || fail "a run failed beside the bind loop"
for loop in plain reuse; do
    [ "$(cat "$work/root/root/logs/bind-$loop")" -eq 0 ] ||
        fail "a bind loop ($loop) got UDP port 4567 $(cat "$work/root/root/logs/bind-$loop") times"
done
say "bind loop beside $PAIRS UDP pairs ($(grep -c 'Started holepunch-server.service' "$work/journal") pauses): neither a plain bind nor one with SO_REUSEADDR got UDP port 4567"

# --- Mixed traffic at 3 pairs a second ----------------------------------------

mixed_one_at_a_time fast "$FAST_MIXED_CLIENTS" "$FAST_MIXED_INTERVAL_SECONDS"
say "$FAST_MIXED_CLIENTS clients of mixed traffic, one every $FAST_MIXED_INTERVAL_SECONDS s: $(waits_of tcp "${mixed_logs[@]}"); $(waits_of udp "${mixed_logs[@]}")"

# As fast as a stranger can pair two connections that close at once.
cursor=$(journal_cursor)
flood_started=$(date +%s%N)
# shellcheck disable=SC2016 # expanded inside the container
inside bash -c 'for i in $(seq 1 "$1"); do
                    exec 5<>/dev/tcp/127.0.0.1/4567 6<>/dev/tcp/127.0.0.1/4567 || exit 1
                    head -c 16 <&5 >/dev/null; head -c 16 <&6 >/dev/null; exec 5>&- 6>&-
                done' flood "$FLOOD_PAIRS" 2>/dev/null || fail "a connection of the flood was refused"
flood_ms=$((($(date +%s%N) - flood_started) / 1000000))
[ "$(inside systemctl is-active "$SOCKET")" = active ] || fail "the flood stopped $SOCKET"
say "flood: $FLOOD_PAIRS pairs in $flood_ms ms ($(awk -v n="$FLOOD_PAIRS" -v ms="$flood_ms" 'BEGIN { printf "%.1f", n * 1000 / ms }') a second), none refused; $(journal_since "$cursor" | restart_gaps)"

inside systemd-analyze security "$SERVICE" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work/security.log")
[ -n "$exposure" ] || { cat "$work/security.log"; fail "systemd-analyze security gives no exposure"; }
awk -v e="$exposure" -v b="$UNIT_EXPOSURE_BOUND" 'BEGIN { exit !(e <= b) }' ||
    fail "$SERVICE is exposed at $exposure, above $UNIT_EXPOSURE_BOUND"
say "systemd-analyze security: exposure $exposure (at most $UNIT_EXPOSURE_BOUND)"

# --- Two silent connections ------------------------------------------------

cursor=$(journal_cursor)
inside bash -c 'exec 5<>/dev/tcp/127.0.0.1/4567 6<>/dev/tcp/127.0.0.1/4567; sleep 60' &
silent=$!
for _ in $(seq 1 100); do
    journal_since "$cursor" | grep -q 'Notify client 2 TCP' && break
    sleep 0.1
done
journal_since "$cursor" | grep -q 'Notify client 2 TCP' || fail "the two silent connections were not paired"
silent_started=$SECONDS
inside pair-client tcp /root/logs/after-silent-a &
first=$!
inside pair-client tcp /root/logs/after-silent-b || true
wait "$first" || true
met_after=$((SECONDS - silent_started))
kill "$silent" 2>/dev/null || true
wait "$silent" 2>/dev/null || true
check_clients "two clients after two silent connections (met after $met_after s)" \
    root/logs/after-silent-a root/logs/after-silent-b
# The silent pair's run: from its notices to its end.
held=$(journal_since "$cursor" | sed 's/^\[ *\([0-9.]*\)\]/\1/' |
       awk '/Notify client 2 TCP/ && !notified { notified = $1 } /: Deactivated successfully/ && notified { printf "%.1f", $1 - notified; exit }')
[ -n "$held" ] || fail "the silent pair's run did not end"
awk -v h="$held" -v b="$RELEASE_BOUND_SECONDS" -v s="$RELEASE_SLACK_SECONDS" 'BEGIN { exit !(h >= b - 1 && h <= b + s) }' ||
    fail "the silent pair's run ended $held s after its notices, not at the bound of $RELEASE_BOUND_SECONDS s"
say "two silent connections: their run ended $held s after its notices"

# Twenty silent connections, and a real pair 0.7 s later: ten runs at the
# bound ahead of it.
cursor=$(journal_cursor)
silent_pids=()
for _ in $(seq 1 "$SILENT_CONNECTIONS"); do
    inside bash -c 'exec 5<>/dev/tcp/127.0.0.1/4567; sleep 600' 2>/dev/null &
    silent_pids+=($!)
done
sleep 0.7
silent_started=$(date +%s%N)
inside pair-client tcp /root/logs/behind-silent-a $((SILENT_DELAY_BOUND_SECONDS + 10)) &
first=$!
inside pair-client tcp /root/logs/behind-silent-b $((SILENT_DELAY_BOUND_SECONDS + 10)) || true
wait "$first" || true
behind_ms=$((($(date +%s%N) - silent_started) / 1000000))
kill "${silent_pids[@]}" 2>/dev/null || true
wait "${silent_pids[@]}" 2>/dev/null || true
check_clients "a pair behind $SILENT_CONNECTIONS silent connections (met after $behind_ms ms)" \
    root/logs/behind-silent-a root/logs/behind-silent-b
[ "$behind_ms" -le $((SILENT_DELAY_BOUND_SECONDS * 1000)) ] ||
    fail "$SILENT_CONNECTIONS silent connections delayed a pair $behind_ms ms, more than $SILENT_DELAY_BOUND_SECONDS s"
say "$SILENT_CONNECTIONS silent connections delayed a real pair $behind_ms ms (bound: ten releases of $RELEASE_BOUND_SECONDS s and the pauses, $SILENT_DELAY_BOUND_SECONDS s); $(journal_since "$cursor" | restart_gaps)"

# --- A program gone ----------------------------------------------------------

# As if the program were deleted outside dpkg: a run can no longer start.
inside mv /usr/bin/holepunch-server /usr/bin/holepunch-server.gone
cursor=$(journal_cursor)
inside pair-client tcp /root/logs/gone-a &
first=$!
inside pair-client tcp /root/logs/gone-b || true
wait "$first" || true
# A connection that waits on the socket asks for a start again and again.
inside bash -c 'exec 5<>/dev/tcp/127.0.0.1/4567; sleep 5' 2>/dev/null || true
sleep 2
starts_then=$(journal_since "$cursor" | grep -c 'status=203' || true)
sleep 3
starts_now=$(journal_since "$cursor" | grep -c 'status=203' || true)
[ "$starts_then" -eq "$starts_now" ] || fail "with its program gone the unit is started again and again"
[ "$(inside systemctl is-active "$SERVICE" || true)" != active ] || fail "$SERVICE is still active"
say "program gone: $starts_now starts that fail (status 203), then the unit stays $(inside systemctl is-active "$SERVICE" || true), its socket $(inside systemctl is-active "$SOCKET" || true)"
inside mv /usr/bin/holepunch-server.gone /usr/bin/holepunch-server
inside systemctl reset-failed "$SOCKET" "$SERVICE"
inside systemctl start "$SOCKET" "$SERVICE"

# --- Removed while a run waits, then purged ----------------------------------

inside pair-client tcp /root/logs/waiting &
waiting=$!
for _ in $(seq 1 50); do
    journal_since "$cursor" | grep -q 'Accepted TCP' && break
    sleep 0.1
done
cursor=$(journal_cursor)
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq "$PACKAGE" >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log"; fail "apt-get remove fails"; }
wait "$waiting" 2>/dev/null || true
sleep 3
[ "$(servers_running)" -eq 0 ] || fail "a server still runs after apt-get remove"
! journal_since "$cursor" | grep -q -E 'Started|Scheduled restart' ||
    fail "systemd starts the server again after apt-get remove: $(journal_since "$cursor" | tail -n 3)"
for unit in "$SOCKET" "$SERVICE"; do
    case $(inside systemctl is-active "$unit" || true) in
        active | activating) fail "$unit is still $(inside systemctl is-active "$unit")" ;;
    esac
done
inside test ! -e /usr/bin/holepunch-server || fail "the server is still installed"
say "apt-get remove while a run waits: no server runs, none is started again"

# Installed again: the units that the administrator enabled run, and serve.
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "/root/$(basename "${debs[0]}")" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "apt-get install fails after the removal"; }
for unit in "$SOCKET" "$SERVICE"; do
    [ "$(inside systemctl is-enabled "$unit" || true)" = enabled ] || fail "$unit is not enabled after the new installation"
    [ "$(inside systemctl is-active "$unit" || true)" = active ] ||
        fail "$unit is $(inside systemctl is-active "$unit" || true) after the new installation"
done
inside pair-client tcp /root/logs/reinstalled-a &
first=$!
inside pair-client udp /root/logs/reinstalled-udp-a &
udp_first=$!
inside pair-client udp /root/logs/reinstalled-udp-b || true
inside pair-client tcp /root/logs/reinstalled-b || true
wait "$first" "$udp_first" || true
check_clients "apt-get install after apt-get remove: both units enabled and active" \
    root/logs/reinstalled-a root/logs/reinstalled-b root/logs/reinstalled-udp-a root/logs/reinstalled-udp-b

inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$PACKAGE" >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log"; fail "apt-get purge fails"; }
left=$(inside find /etc/systemd /usr/lib/systemd /var/lib/systemd -name 'holepunch*')
[ -z "$left" ] || fail "apt-get purge leaves $left"
say "apt-get purge: no unit, link or mask left"
say "PASSED in $((SECONDS - started)) s"
