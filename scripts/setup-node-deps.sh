#!/usr/bin/env bash
# Installs the node packages the tests run as real peers, each set at the exact versions locked in
# scripts/node-deps/NAME (the lockfile's hashes are checked), into .deps/NAME, where the build points
# the tests. No install scripts run, except in a set whose folder holds a file "run-install-scripts"
# (bun: its install script links the binary of the locked platform package). Idempotent: a set is
# reinstalled only when its lockfile changed since the last install.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for src in scripts/node-deps/*/; do
  name=$(basename "$src")
  dest=.deps/$name
  stamp="$dest/.installed-lock"
  if [ -f "$stamp" ] && cmp -s "$stamp" "$src/package-lock.json" && [ -d "$dest/node_modules" ]; then
    continue
  fi
  mkdir -p "$dest"
  cp "$src/package.json" "$src/package-lock.json" "$dest/"
  scripts_flag=--ignore-scripts
  [ -f "$src/run-install-scripts" ] && scripts_flag=--foreground-scripts
  (cd "$dest" && npm ci --no-audit --no-fund "$scripts_flag" --loglevel=error)
  cp "$src/package-lock.json" "$stamp"
done
