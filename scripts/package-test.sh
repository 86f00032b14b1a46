#!/usr/bin/env bash
# Checks the packages as a user would meet them.
#
#   scripts/package-test.sh deb    the Debian package (needs root; otherwise
#                                  it reports itself skipped, status 77)
#   scripts/package-test.sh zip    the Windows ZIP, from the windows preset's build
#
# deb: builds the package, and fails on any error or warning of lintian;
# checks that each program in it has its man page and that hardening-check
# passes on it; installs the package with apt; checks the server's systemd
# units with systemd-analyze (verify both, and the service's exposure) and
# that the package has the maintainer scripts of a service; runs the installed
# programs once over loopback, UDP and TCP, with the server as its unit runs
# it (an unprivileged user, no capabilities, no new privileges), inside a
# network namespace of their own where port 4567 is theirs; checks that man
# finds every page and that mandoc finds nothing to remark on them; removes
# and purges the package and checks that nothing of it is left. (The units
# under a running systemd: scripts/systemd-test.sh.)
#
# zip: makes the ZIP and checks that it holds the programs, stripped, the
# license, README.txt and every man page as HTML, and nothing else; that
# every link of a page leads to a page in the ZIP or to a place in itself,
# and each page has its note for Windows users; that README.txt has Windows'
# line ends, names each program and gives the README's firewall lines.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly PACKAGE=holepunch
readonly UNIT=holepunch-server.service
readonly SOCKET_UNIT=holepunch-server.socket
# What the ZIP holds under its top folder.
readonly ZIP_FILES=(LICENSE.txt README.txt client.exe holepunch-cat.1.html holepunch-cat.exe
                   holepunch-client.1.html holepunch-netcheck.1.html holepunch-server.1.html
                   netcheck.exe server.exe)
# What systemd-analyze security must find the unit to have: a user made for
# each run, no new privileges, a read-only system, no capability, no ambient
# capability, and no socket families beyond the Internet's and the unix one
# (it cannot tell IPv4 from IPv6).
readonly UNIT_SETTINGS=("User=/DynamicUser=" "NoNewPrivileges=" "ProtectSystem=" "AmbientCapabilities="
                        "RestrictAddressFamilies=~AF_PACKET" "RestrictAddressFamilies=~AF_NETLINK"
                        "RestrictAddressFamilies=~…")
# The highest overall exposure (0 to 10) that it may give the unit: the
# unit's own, 1.1, so that any setting lost (the dynamic user: 1.4; the
# address families: 1.5; the system call filter: 2.6) fails the test.
readonly UNIT_EXPOSURE_BOUND=1.1
# Seconds within which both clients must have a time from their peer.
readonly BOUND_SECONDS=15

# Waits until the server SERVER_PID listens on TCP port 4567: a TCP client's
# first connect would be refused before it does.
wait_for_server() {
    local server_pid=$1 deadline=$((SECONDS + BOUND_SECONDS))
    until [ -n "$(ss -Hltn 'sport = :4567')" ]; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill "$server_pid" 2>/dev/null || true
            echo "the server does not listen" >&2
            return 1
        fi
        sleep 0.1
    done
}

# One pairing per transport: the server must pair the two clients and end
# with status 0, and each client must get a time from its peer.
run_pair() {
    local transport=$1 dir=$work_dir/$1 server_pid a_pid b_pid deadline status
    mkdir "$dir"
    # As the unit runs it: a user of its own, no capability, no new privileges.
    timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
        --inh-caps=-all --bounding-set=-all holepunch-server >"$dir/server.log" 2>&1 &
    server_pid=$!
    wait_for_server "$server_pid" || return 1
    holepunch-client 127.0.0.1 4567 "$transport" >"$dir/a.log" 2>&1 &
    a_pid=$!
    holepunch-client 127.0.0.1 4567 "$transport" >"$dir/b.log" 2>&1 &
    b_pid=$!
    deadline=$((SECONDS + BOUND_SECONDS))
    until grep -q '^Got time ' "$dir/a.log" && grep -q '^Got time ' "$dir/b.log"; do
        if [ "$SECONDS" -ge "$deadline" ]; then
            kill "$server_pid" "$a_pid" "$b_pid" 2>/dev/null || true
            tail -n 5 "$dir"/*.log >&2
            echo "no time exchange over $transport within $BOUND_SECONDS s" >&2
            return 1
        fi
        sleep 0.1
    done
    kill "$a_pid" "$b_pid"
    wait "$a_pid" "$b_pid" 2>/dev/null || true
    status=0
    wait "$server_pid" || status=$?
    [ "$status" -eq 0 ] || { echo "the server ended with status $status" >&2; return 1; }
    grep -q "^Notify client 1 ${transport^^} 127.0.0.1:" "$dir/server.log" ||
        { cat "$dir/server.log" >&2; return 1; }
}
# The installed holepunch-cat, once per transport: a pair that the installed
# server pairs carries 100 kB each way over TCP, 20 kB one way over UDP (a
# burst that the receiver's socket buffer holds whole), unchanged, and both
# end with status 0.
run_cat_pair() {
    local transport=$1 dir=$work_dir/cat-$1 server_pid a_pid b_pid status size=100000
    mkdir "$dir"
    [ "$transport" = udp ] && size=20000
    head -c "$size" /dev/urandom >"$dir/a.in"
    head -c "$size" /dev/urandom >"$dir/b.in"
    timeout 30 holepunch-server >"$dir/server.log" 2>&1 &
    server_pid=$!
    wait_for_server "$server_pid" || return 1
    timeout 30 holepunch-cat 127.0.0.1 4567 "$transport" <"$dir/a.in" >"$dir/a.out" 2>"$dir/a.err" &
    a_pid=$!
    # Over UDP one end's input ends both: the other's input is held open
    # until the first has ended, and the first sends its input in datagrams.
    if [ "$transport" = udp ]; then
        timeout 30 holepunch-cat 127.0.0.1 4567 udp < <(sleep 5) >"$dir/b.out" 2>"$dir/b.err" &
    else
        timeout 30 holepunch-cat 127.0.0.1 4567 tcp <"$dir/b.in" >"$dir/b.out" 2>"$dir/b.err" &
    fi
    b_pid=$!
    status=0
    wait "$a_pid" || status=$?
    wait "$b_pid" || status=$?
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    [ "$status" -eq 0 ] || { cat "$dir"/*.err >&2; echo "holepunch-cat over $transport: status $status" >&2; return 1; }
    cmp "$dir/a.in" "$dir/b.out" || { echo "holepunch-cat over $transport: the data changed" >&2; return 1; }
    if [ "$transport" = tcp ]; then
        cmp "$dir/b.in" "$dir/a.out" || { echo "holepunch-cat over tcp: the data changed" >&2; return 1; }
    fi
}
# Run by itself inside the network namespace: package-test.sh --pairs DIR
if [ "${1:-}" = --pairs ]; then
    work_dir=$2
    run_pair udp && run_pair tcp && run_cat_pair tcp && run_cat_pair udp
    exit
fi

fail() {
    echo "package-test: $*" >&2
    exit 1
}

step() {
    echo "package-test: $1"
    shift
    if ! "$@" >"$work_dir/step.log" 2>&1; then
        cat "$work_dir/step.log" >&2
        fail "failed: $*"
    fi
}

# The Windows ZIP: made from the windows preset's build, which must exist.
test_zip() {
    local zip listing expected file
    local -a zips
    [ -f build/windows/server.exe ] || fail "no Windows build: cmake --build --preset windows first"
    rm -f build/package/"$PACKAGE"-*-win64.zip
    step "making the Windows ZIP" cpack --preset zip
    zips=(build/package/"$PACKAGE"-*-win64.zip)
    if [ ${#zips[@]} -ne 1 ] || [ ! -f "${zips[0]}" ]; then fail "expected one ZIP in build/package"; fi
    zip=${zips[0]}
    listing=$(cmake -E tar tf "$zip" | sort)
    expected=$(printf "$(basename "$zip" .zip)/%s\n" "${ZIP_FILES[@]}" | sort)
    [ "$listing" = "$expected" ] || fail "the ZIP holds"$'\n'"$listing"$'\n'"instead of"$'\n'"$expected"
    mkdir "$work_dir/zip"
    (cd "$work_dir/zip" && cmake -E tar xf "$OLDPWD/$zip")
    for file in "$work_dir"/zip/*/*.exe; do
        x86_64-w64-mingw32-nm "$file" 2>&1 | grep -q "no symbols" || fail "$(basename "$file") is not stripped"
    done
    check_zip_pages "$work_dir"/zip/*/
    check_zip_readme "$work_dir"/zip/*/README.txt
    echo "package-test: $(basename "$zip") holds ${ZIP_FILES[*]}; its pages' links all lead" \
        "into it, and README.txt gives the README's firewall lines"
}

# Every link of every page leads to a page of the ZIP or to an anchor of its
# own; each page opens with its note for Windows users.
check_zip_pages() {
    local folder=$1 page target anchor
    for page in "$folder"*.html; do
        grep -q '<div class="windows-note"' "$page" || fail "$(basename "$page") has no Windows note"
        while read -r target; do
            case $target in
                \#*)
                    anchor=${target#\#}
                    grep -q "id=\"$anchor\"" "$page" ||
                        fail "$(basename "$page") links to #$anchor, which it does not have"
                    ;;
                *)
                    [ -f "$folder$target" ] ||
                        fail "$(basename "$page") links to $target, which the ZIP does not hold"
                    ;;
            esac
        done < <(grep -o 'href="[^"]*"' "$page" | sed 's/^href="//; s/"$//' | sort -u)
    done
    # The server's page links the client's beside it.
    grep -q 'href="holepunch-client.1.html"' "$folder"holepunch-server.1.html ||
        fail "the server's page does not link the client's"
}

# README.txt: Windows' line ends, each program, and the firewall lines that
# README.md gives, word for word.
check_zip_readme() {
    local readme=$1 program line
    local -a firewall
    [ "$(grep -c $'\r$' "$readme")" -eq "$(wc -l <"$readme")" ] || fail "README.txt has lines without CR LF"
    ! grep -q '@[A-Z_]*@' "$readme" || fail "README.txt has a placeholder left"
    for program in server.exe client.exe netcheck.exe holepunch-cat.exe; do
        grep -q "^$program\( \|"$'\r'"\)" "$readme" || fail "README.txt does not say what $program does"
    done
    mapfile -t firewall < <(grep '^netsh advfirewall firewall add rule' README.md)
    [ ${#firewall[@]} -eq 2 ] || fail "README.md gives ${#firewall[@]} firewall lines, not 2"
    for line in "${firewall[@]}"; do
        tr -d '\r' <"$readme" | grep -qxF "   $line" || fail "README.txt lacks: $line"
    done
}

test_deb() {
    local debs deb program page exposure setting script left
    local -a programs
    if [ "$(id -u)" -ne 0 ]; then
        echo "package-test: skipped: installing a package needs root"
        exit 77
    fi
    # One package test at a time on this machine: each installs and removes
    # the same package.
    exec 9>/var/lock/holepunch-package-test.lock
    flock 9
    if dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed"; then
        echo "package-test: $PACKAGE is installed on this machine already; left alone, not tested" >&2
        exit 1
    fi

    rm -f build/package/"$PACKAGE"_*.deb
    step "building the package" sh -c \
        'cmake --preset deb && cmake --build --preset deb && cpack --preset deb'
    debs=(build/package/"$PACKAGE"_*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then fail "expected one package in build/package"; fi
    deb=${debs[0]}

    # Every tag lintian has, shown; an error or a warning fails the test.
    echo "package-test: lintian $(basename "$deb")"
    lintian --display-info --fail-on error,warning "$deb" ||
        fail "lintian finds errors or warnings in $(basename "$deb")"

    # Every program that the package installs, each with its page.
    mapfile -t programs < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./usr/bin/||p' |
                            grep -v '^$')
    [ ${#programs[@]} -ge 2 ] || fail "the package holds the programs: ${programs[*]}"
    echo "package-test: programs: ${programs[*]}"

    installed=1
    step "installing $deb" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -o DPkg::Lock::Timeout=600 "./$deb"
    for program in "${programs[@]}"; do
        [ "$(command -v "$program")" = "/usr/bin/$program" ] || fail "$program is not on the PATH"
        page=$(man -w "$program") || fail "man does not find the page of $program"
        [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man finds $page for $program"
    done
    # Debian 12's C library starts every program with start files that are
    # not marked for control flow protection, so no program linked there has
    # the mark that hardening-check looks for: that check is left out.
    step "hardening-check on ${programs[*]}" \
        hardening-check --nocfprotection "${programs[@]/#//usr/bin/}"
    # Installed, each page's references to the others resolve, so even
    # mandoc's style remarks must be absent.
    # (One page a call: mandoc 1.14.6 reads only the first of several
    # compressed pages.)
    for program in "${programs[@]}"; do
        step "checking the installed page of $program with mandoc" \
            mandoc -Tlint "/usr/share/man/man1/$program.1.gz"
    done

    # The units, without a running systemd: verify loads them as systemd would
    # (their settings, the program started, the page named).
    step "systemd-analyze verify $UNIT $SOCKET_UNIT" systemd-analyze verify \
        "/usr/lib/systemd/system/$UNIT" "/usr/lib/systemd/system/$SOCKET_UNIT"
    # What dh_installsystemd would add: a reload after each change, a stop
    # before removal, a restart after an upgrade, a start of the units that
    # are enabled (after a removal and a new installation, say).
    for script in postinst prerm postrm; do
        [ -f "/var/lib/dpkg/info/$PACKAGE.$script" ] || fail "the package has no $script"
    done
    grep -q 'daemon-reload' "/var/lib/dpkg/info/$PACKAGE.postrm" || fail "postrm does not reload systemd"
    grep -q 'stop holepunch-server.socket holepunch-server.service' "/var/lib/dpkg/info/$PACKAGE.prerm" ||
        fail "prerm does not stop the units"
    # shellcheck disable=SC2016 # the text of the script
    grep -qF 'deb-systemd-invoke start $units' "/var/lib/dpkg/info/$PACKAGE.postinst" ||
        fail "postinst does not start the enabled units"
    systemd-analyze security --offline=true "/usr/lib/systemd/system/$UNIT" >"$work_dir/security.log" 2>&1 ||
        { cat "$work_dir/security.log" >&2; fail "systemd-analyze security fails"; }
    exposure=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' "$work_dir/security.log")
    [ -n "$exposure" ] || { cat "$work_dir/security.log" >&2; fail "no exposure level"; }
    for setting in "${UNIT_SETTINGS[@]}"; do
        grep -qF "✓ $setting " "$work_dir/security.log" || fail "$UNIT lacks $setting"
    done
    ! grep -F "✗ CapabilityBoundingSet=" "$work_dir/security.log" || fail "$UNIT keeps capabilities"
    grep -qF "strict read-only access" "$work_dir/security.log" || fail "$UNIT may write to the system"
    echo "package-test: $UNIT: exposure $exposure (at most $UNIT_EXPOSURE_BOUND)"
    awk -v e="$exposure" -v b="$UNIT_EXPOSURE_BOUND" 'BEGIN { exit !(e <= b) }' ||
        { grep '✗' "$work_dir/security.log" >&2; fail "$UNIT is exposed above $UNIT_EXPOSURE_BOUND"; }

    step "running the installed programs over loopback, UDP and TCP" \
        unshare -n sh -c 'ip link set lo up && exec "$@"' pairs "$0" --pairs "$work_dir"

    step "removing the package" apt-get remove -y -o DPkg::Lock::Timeout=600 "$PACKAGE"
    # The purge takes back what the removal leaves: the masks, and the record
    # of the links that enabling makes.
    step "purging the package" apt-get purge -y -o DPkg::Lock::Timeout=600 "$PACKAGE"
    installed=0
    for program in "${programs[@]}"; do
        ! command -v "$program" >/dev/null || fail "$program is still on the PATH"
        ! man -w "$program" >/dev/null 2>&1 || fail "man still finds the page of $program"
    done
    [ ! -e "/usr/lib/systemd/system/$UNIT" ] || fail "$UNIT is still installed"
    [ ! -e "/usr/lib/systemd/system/$SOCKET_UNIT" ] || fail "$SOCKET_UNIT is still installed"
    left=$(find /etc/systemd /var/lib/systemd -name 'holepunch*' 2>/dev/null)
    [ -z "$left" ] || fail "the purge leaves $left"
    ! dpkg-query -W -f='${Status}' "$PACKAGE" 2>/dev/null | grep -q "install ok installed" ||
        fail "$PACKAGE is still installed"
    echo "package-test: the package passes lintian, installs, runs, has its pages and unit, and removes cleanly"
}

work_dir=$(mktemp -d "${TMPDIR:-/tmp}/package-test.XXXXXX")
installed=0
cleanup() {
    [ "$installed" -eq 1 ] && apt-get purge -y -qq "$PACKAGE" >/dev/null 2>&1
    rm -rf "$work_dir"
}
trap cleanup EXIT

case ${1:-} in
    deb) test_deb ;;
    zip) test_zip ;;
    *) echo "usage: $0 deb|zip" >&2; exit 2 ;;
esac
