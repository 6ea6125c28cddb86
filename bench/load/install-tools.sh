#!/usr/bin/env bash
# Installs what the load scripts use besides the build (Debian 12): wrk, and nginx for the
# relay comparison. Run by hand; CI needs neither. Safe to run again.
set -euo pipefail
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends wrk nginx-light curl iproute2 util-linux
