#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. As root it
# installs what is missing, and leaves disabled and stopped every service that
# the installation brings; otherwise it lists what is missing and fails.
set -euo pipefail

#   install-deps.sh        everything the build and the tests need
#   install-deps.sh lab    only what the demonstration needs (configure, build, NAT lab)
# The lab's user-space NATs at the versions whose behaviour docs/lab.md gives
# (Debian 12's).
user_space_nats=(slirp4netns=1.2.0-1 passt=0.0~git20230309.7c7625d-1)
# The lab's router with port mappings (natlab_lib/upnp_router.py): miniupnpd
# on its nftables backend, run in the router's namespace only (the service
# that the package installs stays off, as debconf leaves it by default).
port_mapping_router=(miniupnpd miniupnpd-nftables)
# What the lab's holepunch-cat rows carry (natlab_lib/cat.py): an ssh session
# to an sshd of the row's own (the package's ssh service is left off like the
# others), WireGuard in user space (this kernel may have no wireguard module),
# and socat beside holepunch-cat in bench/cat_bench.py.
path_users=(openssh-server openssh-client wireguard-go wireguard-tools socat)
if [ "${1:-all}" = lab ]; then
    packages=(cmake make g++ nlohmann-json3-dev iproute2 nftables conntrack vde2 procps tcpdump
              python3 python3-dpkt
              coturn stun-client stun-server "${user_space_nats[@]}" "${port_mapping_router[@]}")
else
    # nlohmann-json3-dev: the header-only JSON library of netcheck's report
    # (both builds);
    # googletest: the sources that the Windows build compiles GoogleTest from;
    # libgtest-dev: the prebuilt GoogleTest of the Linux builds;
    # pyflakes3, shellcheck: the checks of the Python files and the shell scripts;
    # mandoc, man-db, dpkg-dev: the man pages' checks and the Debian package;
    # lintian, devscripts (hardening-check), systemd (systemd-analyze): its checks;
    # strace (fault injection, a server's receive calls), libfaketime (a wall
    # clock stepped back): rows of the black-box suites;
    # debootstrap, debian-archive-keyring, systemd-container (systemd-nspawn):
    # the Debian 12 container in which scripts/systemd-test.sh runs the units;
    # clang-format and clang-tidy: the checks of the C++ sources;
    # librsvg2-bin (rsvg-convert): a lab chart rendered at the README's width,
    # to look at by hand (docs/charts.md).
    packages=(cmake make g++ nlohmann-json3-dev googletest libgtest-dev libbenchmark-dev clang
              libclang-rt-14-dev clang-format clang-tidy valgrind g++-mingw-w64-x86-64 wine wine64
              iproute2 nftables conntrack vde2 procps tcpdump python3 python3-dpkt
              coturn stun-client stun-server "${user_space_nats[@]}" "${port_mapping_router[@]}"
              "${path_users[@]}"
              shellcheck pyflakes3 mandoc man-db dpkg-dev lintian devscripts systemd
              strace libfaketime debootstrap debian-archive-keyring systemd-container
              librsvg2-bin)
fi

missing=()
# NAME, or NAME=VERSION for a package that must be at that version.
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status} ${Version}' "${package%%=*}" 2>/dev/null || true)
    case $package in
        *=*) [ "$status" = "install ok installed ${package#*=}" ] || missing+=("$package") ;;
        *) case $status in "install ok installed "*) ;; *) missing+=("$package") ;; esac ;;
    esac
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi

# The links that enable a unit or an init script at boot.
boot_links() {
    find /etc/systemd/system /etc/rc[S2-5].d -type l 2>/dev/null | sort
}

# Installs the packages named so that the installation leaves no service
# running or enabled that was not before: the lab needs the programs of
# coturn, stun-server and the like, not a STUN server on every interface at
# every boot. Nothing is started during the installation (a policy-rc.d that
# refuses every start, unless the machine already has a policy of its own),
# and every service or socket that the installation enabled is disabled again,
# and stopped should that policy have let it start. What was enabled before
# stays enabled.
install_without_services() {
    local before own_policy="" link name units=()
    before=$(boot_links)
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        own_policy=/usr/sbin/policy-rc.d
        # Removed again however the installation ends.
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
        printf '#!/bin/sh\n# No service starts while install-deps.sh installs.\nexit 101\n' >"$own_policy"
        chmod 755 "$own_policy"
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
        --no-install-recommends "$@"
    if [ -n "$own_policy" ]; then
        rm -f "$own_policy"
        trap - EXIT
    fi
    # A new link in a .wants folder enables a unit; a new S link in an rc
    # folder enables an init script, which systemd runs as NAME.service.
    while read -r link; do
        name=${link##*/}
        case $link in
            /etc/systemd/system/*.wants/*.service | /etc/systemd/system/*.wants/*.socket) ;;
            /etc/rc?.d/S[0-9][0-9]*) name=${name#S[0-9][0-9]}.service ;;
            *) continue ;;
        esac
        case " ${units[*]} " in *" $name "*) ;; *) units+=("$name") ;; esac
    done < <(comm -13 <(echo "$before") <(boot_links))
    [ ${#units[@]} -gt 0 ] || return 0
    echo "Disabling what the installation enabled: ${units[*]}"
    for name in "${units[@]}"; do
        if command -v systemctl >/dev/null && [ -e "/lib/systemd/system/$name" ]; then
            # Also the init script of the same name, through update-rc.d.
            systemctl disable --quiet "$name"
        else
            [ ! -e "/etc/init.d/${name%.service}" ] || update-rc.d "${name%.service}" disable >/dev/null
            find /etc/systemd/system -path "*.wants/$name" -type l -delete
        fi
    done
    # On a running systemd: its view of the init scripts again, and what a
    # policy of the machine let start stopped.
    if [ -d /run/systemd/system ]; then
        systemctl daemon-reload
        for name in "${units[@]}"; do
            if systemctl --quiet is-active "$name"; then systemctl stop "$name"; fi
        done
    fi
}

echo "Installing: ${missing[*]}"
install_without_services "${missing[@]}"
