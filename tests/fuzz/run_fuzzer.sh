#!/usr/bin/env bash
# Runs one fuzzer for a bounded time from its seed corpus, and prints how many
# inputs it executed. Usage: run_fuzzer.sh FUZZER SEED_DIR SECONDS
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$seeds/." "$work/"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work" 2>"$work/log" || {
  tail -40 "$work/log"
  exit 1
}
grep -E "stat::number_of_executed_units|stat::new_units_added" "$work/log"
