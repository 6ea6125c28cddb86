#!/usr/bin/env bash
# Installs what the load scripts use besides the build (Debian 12): wrk, nginx for the relay
# comparison and perf for profile.sh. Run by hand; CI needs none of them. Safe to run again.
set -euo pipefail
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends wrk nginx-light linux-perf curl iproute2 util-linux procps
