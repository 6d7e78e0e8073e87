#!/usr/bin/env bash
# Runs each update fuzz target briefly: run-update-fuzzers.sh BUILD_DIR [SECONDS]
# (build with CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -DTARVIX_FUZZ=ON).
set -euo pipefail
build=${1:?usage: run-update-fuzzers.sh BUILD_DIR [SECONDS]}
seconds=${2:-30}
for target in update_manifest_fuzz minisign_fuzz; do
  exe=$(find "$build" -type f -name "$target" -perm -u+x | head -n1)
  [[ -n "$exe" ]] || { echo "missing fuzz target $target in $build" >&2; exit 1; }
  corpus=$(mktemp -d)
  trap 'rm -rf "$corpus"' EXIT
  echo "== $target (${seconds}s)"
  "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "$corpus"
  rm -rf "$corpus"
  trap - EXIT
done
