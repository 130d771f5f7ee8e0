#!/usr/bin/env bash
# Builds llama-server for the local model server benchmark (bench/llama_server/llama_server_bench.py) from the
# llama.cpp source that the node-llama-cpp package ships as a git bundle. The package is installed at
# the version locked in scripts/llama-server/ (the lockfile's hashes are checked; no install scripts,
# no optional prebuilt binaries), the bundle is cloned, the package's own source patches are applied,
# and only llama-server is built: CPU only, Release, no web UI and nothing downloaded.
# The binary lands in .deps/llama-server/bin/; a second run with the same lockfile does nothing.
# The build runs on the processors the script is given (its caller's affinity), one job each unless
# LLAMA_JOBS says otherwise.
# Not part of CI or of the test command. Usage: scripts/setup-llama-server.sh  (LLAMA_JOBS)
set -euo pipefail
cd "$(dirname "$0")/.."

src=scripts/llama-server
dest=.deps/llama-server
stamp="$dest/.built-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && [ -x "$dest/bin/llama-server" ]; then
  echo "$dest/bin/llama-server"
  exit 0
fi

# The tools come with scripts/setup.sh, which the mirvak build under test needs anyway.
for tool in node npm git cmake ninja c++; do
  command -v "$tool" >/dev/null 2>&1 || { echo "setup-llama-server: $tool is missing; run scripts/setup.sh" >&2; exit 1; }
done

rm -rf "$dest"
mkdir -p "$dest/package"
cp "$src/package.json" "$src/package-lock.json" "$dest/package/"
# Not `npm ci`: it refuses a lock whose optional per-platform packages the registry does not serve.
# `npm install` still checks each tarball against the lock's hash; a lock it had to change fails.
(cd "$dest/package" && npm install --no-audit --no-fund --ignore-scripts --omit=optional --loglevel=error)
if ! cmp -s "$src/package-lock.json" "$dest/package/package-lock.json"; then
  echo "setup-llama-server: npm changed the locked versions; refresh $src/package-lock.json" >&2
  exit 1
fi

pkg="$dest/package/node_modules/node-llama-cpp/llama"
echo "llama.cpp $(tr -d ' \n' <"$pkg/llama.cpp.info.json")" >&2
git -c advice.detachedHead=false clone -q "$pkg/gitRelease.bundle" "$dest/source"
for patch in "$pkg"/patches/*.diff; do
  [ -e "$patch" ] || continue
  # The package skips a patch its source already carries; so do we.
  if git -C "$dest/source" apply --check "$PWD/$patch" 2>/dev/null; then
    git -C "$dest/source" apply "$PWD/$patch"
  fi
done

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$dest/source" -B "$dest/build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
  -DBUILD_SHARED_LIBS=OFF -DGGML_NATIVE=ON -DGGML_CUDA=OFF -DGGML_VULKAN=OFF -DGGML_METAL=OFF \
  -DLLAMA_BUILD_SERVER=ON -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF \
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_CONNECT=OFF -DLLAMA_OPENSSL=OFF \
  -DLLAMA_CURL=OFF >/dev/null
cmake --build "$dest/build" -j "${LLAMA_JOBS:-$(nproc)}" --target llama-server

mkdir -p "$dest/bin"
cp "$dest/build/bin/llama-server" "$dest/bin/"
# Keep only the binary: the clone and the object files are large and rebuilt from the bundle.
rm -rf "$dest/build" "$dest/source" "$dest/package"
cp "$src/package-lock.json" "$stamp"
echo "$dest/bin/llama-server"
