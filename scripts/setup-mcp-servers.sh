#!/usr/bin/env bash
# Installs the reference MCP servers (exact versions, locked in scripts/mcp-servers/) into
# .deps/mcp-servers, where the build tells the tests and benchmarks to find them. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
src=scripts/mcp-servers
dest=.deps/mcp-servers

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Reinstalled only when the locked manifest changed since the last install.
stamp="$dest/.installed-lock"
if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && [ -d "$dest/node_modules" ]; then
  exit 0
fi
mkdir -p "$dest"
cp "$src/package.json" "$src/package-lock.json" "$dest/"
(cd "$dest" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
cp "$src/package-lock.json" "$stamp"
