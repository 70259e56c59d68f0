#!/usr/bin/env bash
# Installs the Debian packages that building and running every test needs, the VM checks,
# sigrok-cli, which reads portsim's waveforms back, tmux, which plays a terminal, and libieee1284, through which a
# test program finds the port, included, and renews apt's package lists, by
# which the VM checks find Debian's current kernel. apt-get needs root: run this as root, or it
# runs itself again through sudo.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "$0: apt-get needs root: run this as root" >&2; exit 1; }
  exec sudo bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  g++ cmake make libgtest-dev libbenchmark-dev groff-base \
  qemu-system-x86 busybox-static file xz-utils sigrok-cli tmux libieee1284-3-dev
