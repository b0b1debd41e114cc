#!/usr/bin/env bash
# The independent MCAP check, in three steps that ctest runs as fixtures:
#   run.sh clean <files>           empties the folder the tests leave their files in
#   run.sh install <dir>           npm ci of the pinned readers in <dir> (the build tree)
#   run.sh check <dir> <files>     node check.mjs over every file
# Without npm or the registry the check is skipped (exit 77), except under CI=true.
set -u
mode=$1
dir=$2

skip() {
  echo "MCAP check skipped: npm could not install @mcap/core 2.2.2 (offline?)"
  if [ "${CI:-}" = true ]; then exit 1; fi
  exit 77
}

case "$mode" in
  clean)
    rm -rf "$dir" && mkdir -p "$dir"
    ;;
  install)
    command -v npm >/dev/null 2>&1 || skip
    # npm keeps its cache and settings in the build tree, never in the caller's home.
    export HOME="$dir/home" npm_config_cache="$dir/npm-cache"
    mkdir -p "$HOME"
    cd "$dir" && timeout 300 npm ci --ignore-scripts --no-audit --no-fund || skip
    ;;
  check)
    [ -f "$dir/node_modules/@mcap/core/package.json" ] || skip
    exec node "$dir/check.mjs" "$3"
    ;;
  *)
    echo "usage: run.sh clean|install|check ..." >&2
    exit 2
    ;;
esac
