#!/usr/bin/env bash
# The independent MCAP check, in three steps:
#   run.sh clean <files>                                 empties the folder the tests leave their
#                                                        files in (a ctest fixture)
#   run.sh install <dir> <npm_ci_offline.sh> <npm> <cache>  the pinned readers into <dir> (the build
#                                                        tree) from npm's cache, without the
#                                                        network (a build step)
#   run.sh check <dir> <files>                           node check.mjs over every file (a test)
set -u
mode=$1
dir=$2

case "$mode" in
  clean)
    rm -rf "$dir" && mkdir -p "$dir"
    ;;
  install)
    # npm's settings and logs stay in the build tree, never in the caller's home; packages come
    # from the cache scripts/install-deps filled.
    export HOME="$dir/home"
    mkdir -p "$HOME"
    exec timeout 120 "$3" "$4" "$5" "$dir" "the MCAP check"
    ;;
  check)
    if [ ! -f "$dir/node_modules/@mcap/core/package.json" ]; then
      echo "error: the MCAP check: the pinned readers are not installed in $dir/node_modules" \
           "(the build's MCAP check install step failed; run scripts/install-deps and build again)" >&2
      exit 1
    fi
    exec node "$dir/check.mjs" "$3"
    ;;
  *)
    echo "usage: run.sh clean|install|check ..." >&2
    exit 2
    ;;
esac
