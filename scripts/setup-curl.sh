#!/usr/bin/env bash
# Builds the libcurl that mirvak links: Debian's source of the installed libcurl4-openssl-dev version
# (Debian's patches applied), static, with only what mirvak speaks: HTTP/1.1 and HTTPS over OpenSSL,
# proxies from the environment, zlib. Debian's shared libcurl pulls in some thirty libraries (LDAP,
# Kerberos, SSH, GnuTLS through RTMP, ...); loading them cost every mirvak start about ten
# milliseconds of CPU.
# The source comes through apt from Debian's signed source index, so apt checks the release
# signature and every file's hash. It lands in .deps/curl/; a second run for the same version does
# nothing, and a new Debian version (a security update) builds again.
# When the source cannot be had (no network), nothing is built and the build links the system's
# shared libcurl instead (cmake/Dependencies.cmake). Usage: scripts/setup-curl.sh
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev 2>/dev/null || true)
[ -n "$version" ] || { echo "setup-curl: libcurl4-openssl-dev is not installed; run scripts/setup.sh" >&2; exit 1; }
dest=.deps/curl
stamp="$dest/.built-version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -f "$dest/lib/libcurl.a" ]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/mirvak-curl.XXXXXX")
trap 'rm -rf "$work"' EXIT
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
cat >"$work/sources.list" <<EOF
deb-src http://deb.debian.org/debian $codename main
deb-src http://deb.debian.org/debian $codename-updates main
deb-src http://deb.debian.org/debian-security $codename-security main
EOF
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
# A private source list and index, so the machine's own apt configuration is left as it is.
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/nonexistent
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o Debug::NoLocking=1
          -o APT::Sandbox::User="$(id -un)" -qq)
if ! apt-get "${apt_opts[@]}" update >"$work/apt.log" 2>&1 ||
   ! (cd "$work/src" && apt-get "${apt_opts[@]}" source --download-only "curl=$version") >>"$work/apt.log" 2>&1; then
  echo "setup-curl: could not fetch Debian's curl $version source; the build links the system libcurl" >&2
  tail -5 "$work/apt.log" >&2
  exit 0
fi
dpkg-source --no-check -x "$work/src"/curl_*.dsc "$work/src/tree" >/dev/null

rm -rf "$dest"
# Off: every protocol but HTTP(S), and every library but OpenSSL and zlib.
cmake -S "$work/src/tree" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PWD/$dest" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
  -DCURL_USE_OPENSSL=ON -DCURL_ZLIB=ON -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_GSSAPI=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBRTMP=OFF \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DCURL_DISABLE_FTP=ON -DCURL_DISABLE_TELNET=ON \
  -DCURL_DISABLE_DICT=ON -DCURL_DISABLE_TFTP=ON -DCURL_DISABLE_GOPHER=ON -DCURL_DISABLE_POP3=ON \
  -DCURL_DISABLE_IMAP=ON -DCURL_DISABLE_SMTP=ON -DCURL_DISABLE_RTSP=ON -DCURL_DISABLE_MQTT=ON \
  -DCURL_DISABLE_SMB=ON -DCURL_DISABLE_FILE=ON \
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt -DCURL_CA_PATH=/etc/ssl/certs \
  >"$work/configure.log" 2>&1 || { tail -20 "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j "${MIRVAK_JOBS:-$(nproc)}" >"$work/build.log" 2>&1 || { tail -20 "$work/build.log" >&2; exit 1; }
cmake --install "$work/build" >/dev/null
echo "$version" >"$stamp"
echo "setup-curl: built libcurl $version ($(grep -o 'Enabled features:.*' "$work/configure.log"))" >&2
