#!/usr/bin/env bash
# Installs the Debian packages Pitwire needs to build, run and test, when any is missing:
# the compilers and build tools, Qt 6 for the window, Boost (Asio and Beast, header-only) and
# nlohmann-json, the test and
# benchmark libraries, clang with its fuzzer runtime, and for the Windows build the MinGW-w64
# cross compiler and Wine; the MQTT client library, and Mosquitto with its command-line
# clients for the broker output's tests and the run command's --broker; the German locale,
# under which the tests check that no number Pitwire writes takes a decimal comma; Chromium
# and Node.js with npm for the browser console's libraries and its tests in a real browser; poppler-utils
# (pdftotext) to read the results page Chromium prints. For the Windows build's broker output,
# a deb-src entry for the suites the machine's Debian sources name (when it has none), so
# that scripts/mingw_deps.sh can fetch Debian's mosquitto and openssl source packages.
# Safe to run again: it does nothing when everything is there.
set -euo pipefail
packages=(cmake g++ ninja-build pkg-config qt6-base-dev libgtest-dev libgmock-dev libbenchmark-dev
    g++-mingw-w64-x86-64-posix wine wine64 zip unzip netcat-openbsd clang libclang-rt-14-dev
    libmosquitto-dev mosquitto mosquitto-clients locales libboost-dev nlohmann-json3-dev chromium poppler-utils dpkg-dev)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js often comes from elsewhere than Debian (NodeSource's nodejs bundles its own npm, and
# Debian's npm package then conflicts with it): only a machine without them gets Debian's.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
    echo "setup: generating the de_DE.UTF-8 locale"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE\.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | $sudo tee -a /etc/locale.gen >/dev/null
    $sudo locale-gen >/dev/null
fi
# Debian's source packages: the same archives and suites as the binary ones, as deb-src.
has_src() {
    grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list ||
        grep -qsE '^Types:.*deb-src' /etc/apt/sources.list.d/*.sources
}
if ! has_src; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    src_entries=""
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # Only Debian's own archives (deb.debian.org, security.debian.org, a mirror's /debian).
        grep -qE '^URIs:.*debian' "$f" || continue
        src_entries+="$(sed -e 's/^Types:.*/Types: deb-src/' "$f")"$'\n\n'
    done
    if [ -n "$src_entries" ]; then
        echo "setup: adding deb-src entries beside the machine's Debian sources"
        printf '%s' "$src_entries" | $sudo tee /etc/apt/sources.list.d/pitwire-deb-src.sources >/dev/null
    elif grep -qsE '^[[:space:]]*deb[[:space:]].*debian' /etc/apt/sources.list; then
        echo "setup: adding deb-src lines beside the machine's Debian sources"
        grep -E '^[[:space:]]*deb[[:space:]].*debian' /etc/apt/sources.list | sed -e 's/^[[:space:]]*deb[[:space:]]/deb-src /' |
            $sudo tee /etc/apt/sources.list.d/pitwire-deb-src.list >/dev/null
    fi
    has_src && $sudo apt-get update -qq || echo "setup: no Debian source entries could be added; the Windows build will have no broker output"
fi
