#!/usr/bin/env bash
# Installs every Debian package that the build, tests, benchmarks and demo need.
# Idempotent: does nothing when all packages are present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev googletest
  clang libclang-rt-14-dev
  libssl-dev openssl zlib1g-dev libssh-dev
  python3 python3-pyftpdlib python3-openssl python3-paramiko python3-yaml
  openssh-client openssh-server dropbear-bin
  vsftpd lftp curl
  libmemcached11 libmemcachedutil2 libpcre2-posix3 libhiredis0.14 libsodium23
  xvfb xauth x11-utils imagemagick icewm
  util-linux procps time
  valgrind linux-perf
  iproute2
  libpq-dev postgresql
  slurm-wlm munge
  file dpkg-dev systemd man-db
  debhelper lintian libseccomp-dev logrotate
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # The tests and the demo start their servers privately, on ports of their
  # own: installing vsftpd, openssh-server, postgresql, munge or slurm-wlm
  # must leave no system service running, nor enabled for the next boot.
  # Service starts are blocked while packages install (by a policy of our
  # own, unless the machine has one), and the units these packages enable
  # are disabled after.
  own_policy=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    own_policy=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$own_policy" >/dev/null
    $SUDO chmod 755 "$own_policy"
  fi
  clusters_before=$(ls -d /etc/postgresql/*/main 2>/dev/null || true)
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  [[ -n $own_policy ]] && $SUDO rm -f "$own_policy"
  declare -A units=([vsftpd]="vsftpd.service" [openssh-server]="ssh.service ssh.socket" [postgresql]="postgresql.service"
    [munge]="munge.service" [slurm-wlm]="slurmctld.service slurmd.service")
  for package in "${!units[@]}"; do
    [[ " ${missing[*]} " == *" $package "* ]] || continue
    for unit in ${units[$package]}; do
      $SUDO systemctl disable "$unit" >/dev/null 2>&1 || true
    done
  done
  if [[ " ${missing[*]} " == *" postgresql "* ]]; then
    # The package makes an empty cluster "main" of its own: that one goes
    # (one that was there before stays), and the service stays off.
    for cluster in /etc/postgresql/*/main; do
      [[ -d $cluster && $'\n'$clusters_before$'\n' != *$'\n'$cluster$'\n'* ]] || continue
      $SUDO pg_dropcluster --stop "$(basename "$(dirname "$cluster")")" main || true
    done
    $SUDO update-rc.d postgresql disable >/dev/null 2>&1 || true
  fi
fi

# pure-ftpd and proftpd, unpacked beside the system for the tests.
bash "$(dirname "$0")/ftp_servers.sh"
