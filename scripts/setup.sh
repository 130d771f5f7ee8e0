#!/usr/bin/env bash
# Installs every Debian package mirvak needs to build and test. Idempotent.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  lld  # links the large test programs in a third of the time
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libre2-dev
  libsodium-dev libcurl4-openssl-dev libssl-dev
  zlib1g-dev libzip-dev libqrencode-dev libdtl-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev tmux
  tzdata
  python3  # the unity check reads the build's compile commands
  bubblewrap  # confines every program that runs project code while acceptance protection or evidence capture is on
  chromium  # the browser of playwright_test's real runs (Playwright downloads none)
  clang-14 libclang-rt-14-dev  # the fuzz targets of fuzz/ only
  clang-19 libclang-rt-19-dev  # the sanitizer build; the release build stays with g++
  clang-tidy-19  # scripts/check-coroutine-params.sh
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

# The node packages the tests run as real peers (reference MCP servers, an independent MLS
# implementation, the Playwright test runner), locked in scripts/node-deps.
bash "$(dirname "$0")/setup-node-deps.sh"
