#!/usr/bin/env bash
# Installs every Debian package mirvak needs to build and test. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libre2-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libzip-dev libqrencode-dev libdtl-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tmux
  tzdata
  clang-14 libclang-rt-14-dev  # the fuzz targets of fuzz/ only; the product builds with g++
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The independent MLS implementation that the endpoint's interop test runs under node, pinned, in a
# git-ignored folder of the repository. Without node the test skips.
if command -v npm >/dev/null 2>&1; then
  ts_mls_dir="$(cd "$(dirname "$0")/.." && pwd)/.cache/ts-mls"
  if ! grep -qs '"version": "1.6.4"' "$ts_mls_dir/node_modules/ts-mls/package.json"; then
    mkdir -p "$ts_mls_dir"
    (cd "$ts_mls_dir" && npm install --no-save --no-audit --no-fund --loglevel=error \
      ts-mls@1.6.4 @hpke/chacha20poly1305@1.8.0 @noble/curves@2.0.1 @noble/ciphers@2.1.1)
  fi
fi
