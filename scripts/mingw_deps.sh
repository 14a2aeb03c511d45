#!/usr/bin/env bash
# The Windows build's MQTT client: libmosquitto (its client library alone) and the OpenSSL it
# uses for TLS, compiled with the MinGW-w64 cross compiler from Debian's own source packages
# (`apt-get source`, Debian's patches applied, so that its security fixes come along). Debian
# builds neither for MinGW.
#
#   scripts/mingw_deps.sh [CACHE]      prints the folder that holds include/, lib/, licences/
#
# The result goes into CACHE (default ~/.cache/pitwire/mingw), in a folder named after the two
# package versions and the compiler's, so it is built once per machine and again only when
# Debian moves either package on. Nothing is fetched from anywhere but the machine's Debian
# sources. When a source package cannot be had or does not build, it says why on stderr and
# exits 1: the Windows build then goes on without a broker output.
set -euo pipefail
cache="${1:-${XDG_CACHE_HOME:-$HOME/.cache}/pitwire/mingw}"
say() { echo "mingw-deps: $*" >&2; }
cross=x86_64-w64-mingw32
command -v "$cross-gcc-posix" >/dev/null || { say "no $cross-gcc-posix"; exit 1; }

# The version `apt-get source` would fetch, from the name of its .dsc.
version_of() {
    apt-get source --print-uris -qq "$1" 2>/dev/null | grep -o "'[^']*/$1_[^']*\.dsc'" | head -1 |
        sed -e "s/.*\/$1_//" -e "s/\.dsc'$//" -e 's/%2[bB]/+/g' -e 's/%7[eE]/~/g' -e 's/%3[aA]/:/g'
}
mv_ver="$(version_of mosquitto || true)"
ssl_ver="$(version_of openssl || true)"
if [ -z "$mv_ver" ] || [ -z "$ssl_ver" ]; then
    say "the source packages mosquitto and openssl are not to be had (no deb-src entry? scripts/setup.sh adds one)"
    exit 1
fi
gcc_ver="$("$cross-gcc-posix" -dumpversion)"
key="mosquitto-${mv_ver}_openssl-${ssl_ver}_gcc-${gcc_ver}"
key="${key//[^A-Za-z0-9._+-]/_}"
prefix="$cache/$key"
if [ -f "$prefix/.built" ]; then
    echo "$prefix"
    exit 0
fi

jobs="$(nproc 2>/dev/null || echo 2)"
work="$(mktemp -d "${TMPDIR:-/tmp}/pitwire-mingw.XXXXXX")"
trap 'rm -rf "$work"' EXIT
started=$SECONDS
say "building libmosquitto $mv_ver and OpenSSL $ssl_ver for Windows into $prefix (once per machine)"
rm -rf "$prefix"
mkdir -p "$prefix/licences"
(
    cd "$work"
    # apt-get source verifies the .dsc against the archive's signed index and applies Debian's patches.
    apt-get source -qq mosquitto openssl >"$work/source.log" 2>&1 || { cat "$work/source.log" >&2; exit 1; }
    ssl_dir="$(find . -maxdepth 1 -type d -name 'openssl-*' | head -1)"
    mv_dir="$(find . -maxdepth 1 -type d -name 'mosquitto-*' | head -1)"
    [ -n "$ssl_dir" ] && [ -n "$mv_dir" ] || { say "the unpacked sources are not where they should be"; exit 1; }

    # OpenSSL: its static libraries only (build_libs: no programs), no tests. The folders it
    # looks in at run time (its configuration, engines and modules) are those of Windows'
    # own OpenSSL builds, under Program Files, which only an administrator can write: not
    # this machine's cache path, which on Windows would name a folder any user can make.
    (
        cd "$ssl_dir"
        ./Configure mingw64 --cross-compile-prefix="$cross-" no-shared no-tests \
            --prefix="C:/Program Files/OpenSSL" --openssldir="../Common Files/SSL" \
            >"$work/openssl.log" 2>&1
        make -j"$jobs" build_libs >>"$work/openssl.log" 2>&1
        mkdir -p "$prefix/include" "$prefix/lib"
        cp -r include/openssl "$prefix/include/"
        cp libssl.a libcrypto.a "$prefix/lib/"
    ) || { tail -30 "$work/openssl.log" >&2; say "OpenSSL did not build"; exit 1; }
    cp "$ssl_dir/LICENSE.txt" "$prefix/licences/OpenSSL-LICENSE.txt"

    # libmosquitto: the client library alone, static, TLS on, threads through winpthreads.
    (
        cmake -S "$mv_dir" -B mosquitto-build -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$cross-gcc-posix" -DCMAKE_CXX_COMPILER="$cross-g++-posix" \
            -DCMAKE_RC_COMPILER="$cross-windres" -DCMAKE_FIND_ROOT_PATH="$prefix" \
            -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY \
            -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
            -DWITH_TLS=ON -DWITH_THREADING=ON -DWITH_STATIC_LIBRARIES=ON -DWITH_SHARED_LIBRARIES=OFF \
            -DWITH_BROKER=OFF -DWITH_APPS=OFF -DWITH_CLIENTS=OFF -DWITH_PLUGINS=OFF -DDOCUMENTATION=OFF \
            -DWITH_CJSON=OFF -DWITH_SRV=OFF -DWITH_LIB_CPP=OFF >"$work/mosquitto.log" 2>&1
        cmake --build mosquitto-build --target libmosquitto_static -j"$jobs" >>"$work/mosquitto.log" 2>&1
    ) || { tail -30 "$work/mosquitto.log" >&2; say "libmosquitto did not build"; exit 1; }
    cp mosquitto-build/lib/libmosquitto_static.a "$prefix/lib/libmosquitto.a"
    cp "$mv_dir/include/mosquitto.h" "$mv_dir/include/mqtt_protocol.h" "$prefix/include/"
    for f in LICENSE.txt epl-v20 edl-v10; do
        [ -f "$mv_dir/$f" ] && cp "$mv_dir/$f" "$prefix/licences/mosquitto-$f"
    done
    printf 'mosquitto %s\nopenssl %s\n%s-gcc %s\n' "$mv_ver" "$ssl_ver" "$cross" "$gcc_ver" >"$prefix/versions.txt"
) || { rm -rf "$prefix"; exit 1; }
touch "$prefix/.built"
say "built in $((SECONDS - started)) s"
echo "$prefix"
