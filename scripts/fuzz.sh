#!/usr/bin/env bash
# Builds the fuzz targets with clang 16 (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# into build-fuzz/ and runs each for a fixed time on a working copy of its seeds.
#
#   scripts/fuzz.sh [seconds] [target ...]   seconds per target (default 20); all targets by default
#
# Targets run side by side, as many at once as there are cores. A crash, leak, time-out or
# sanitizer report fails the run; the input that caused it is kept in build-fuzz/findings/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-20}"
[ $# -gt 0 ] && shift
"$root/scripts/install-deps.sh" >/dev/null

# Debug keeps the libraries' assertions; line tables are all a finding's stack trace needs.
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DVEXO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS=-O1 -DCMAKE_CXX_FLAGS=-O1 \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only >/dev/null
cmake --build build-fuzz -j "${VEXO_JOBS:-$(nproc)}"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(cd build-fuzz/fuzz && ls fuzz_* | grep -v '\.' | sort)
fi
work="$root/build-fuzz/run"
findings="$root/build-fuzz/findings"
rm -rf "$work"
mkdir -p "$work" "$findings"

run_one() {
  local t=$1 corpus="$work/$1"
  mkdir -p "$corpus"
  [ -d "fuzz/corpus/$t" ] && cp -r "fuzz/corpus/$t/." "$corpus/"
  local extra=()
  # Two threads talk over a socket there, so every input brings thousands of features; the
  # entropic schedule's bookkeeping of them would take half the time. Its inputs may be long
  # enough to nest a message deeper than a recursive copy survives on its 1 MiB stack.
  [ "$t" = fuzz_obs_client ] && extra=(-entropic=0 -max_len=65536)
  if "build-fuzz/fuzz/$t" "${extra[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$t-" "$corpus" >"$work/$t.log" 2>&1; then
    printf '%-30s ok   %s executions\n' "$t" "$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$t.log")"
  else
    printf '%-30s FAILED (log: %s)\n' "$t" "$work/$t.log"
    tail -n 40 "$work/$t.log"
    return 1
  fi
}
export -f run_one
export seconds work findings
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one {}'
