#!/usr/bin/env bash
# Usage: npm_ci_offline.sh <npm> <cache> <dir> <what>
# Installs the packages pinned by <dir>/package-lock.json into <dir>/node_modules from npm's
# cache <cache> alone, checking each against the lockfile's integrity (`npm ci --offline`).
# npm's logs stay in <dir>. When the cache lacks a package, says to run scripts/install-deps,
# which fills the cache from the registry.
set -u
npm=$1 cache=$2 dir=$3 what=$4
cd "$dir" || exit 1
if ! "$npm" ci --offline --cache "$cache" --logs-dir "$dir/npm-logs" --no-update-notifier \
    --ignore-scripts --no-audit --no-fund; then
  echo "error: $what: npm could not install the packages of $dir/package-lock.json from its" \
       "cache $cache without the network; run scripts/install-deps (it fills the cache) and try" \
       "again" >&2
  exit 1
fi
