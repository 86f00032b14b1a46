#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need. As root it
# installs what is missing; otherwise it lists what is missing and fails.
set -euo pipefail

#   install-deps.sh        everything the build and the tests need
#   install-deps.sh lab    only what the demonstration needs (configure, build, NAT lab)
if [ "${1:-all}" = lab ]; then
    packages=(cmake make g++ iproute2 nftables conntrack vde2 procps tcpdump python3 python3-dpkt
              coturn stun-client stun-server)
else
    # googletest: the sources that the Windows build compiles GoogleTest from;
    # libgtest-dev: the prebuilt GoogleTest of the Linux builds;
    # mandoc, man-db, dpkg-dev: the man pages' checks and the Debian package;
    # lintian, devscripts (hardening-check), systemd (systemd-analyze): its checks.
    packages=(cmake make g++ googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev
              valgrind g++-mingw-w64-x86-64 wine wine64
              iproute2 nftables conntrack vde2 procps tcpdump python3 python3-dpkt
              coturn stun-client stun-server
              shellcheck mandoc man-db dpkg-dev lintian devscripts systemd)
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing Debian packages: ${missing[*]}" >&2
    echo "Install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
fi
echo "Installing: ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
