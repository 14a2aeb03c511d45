#!/usr/bin/env bash
# Installs the Debian packages Pitwire needs to build, run and test, when any is missing:
# the compilers and build tools, Qt 6 for the window, standalone Asio, the test and
# benchmark libraries, clang with its fuzzer runtime, and for the Windows build the MinGW-w64
# cross compiler and Wine; the MQTT client library, and Mosquitto with its command-line
# clients for the broker output's tests and the run command's --broker.
# Safe to run again: it does nothing when everything is there.
set -euo pipefail
packages=(cmake g++ ninja-build pkg-config qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev libasio-dev
    g++-mingw-w64-x86-64-posix wine wine64 zip unzip netcat-openbsd clang libclang-rt-14-dev
    libmosquitto-dev mosquitto mosquitto-clients)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
