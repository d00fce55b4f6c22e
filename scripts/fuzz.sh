#!/usr/bin/env bash
# Builds the fuzz harnesses of tests/fuzz as libFuzzer programs (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, build-fuzz/) and runs them one after another under nice.
#   bash scripts/fuzz.sh [CPU_SECONDS] [HARNESS...]   default: 600 CPU seconds each, every harness
# A run starts from the harness's kept inputs (tests/fixtures/fuzz/<harness>/) and the inputs
# it found before (build-fuzz/corpus/<harness>/, not kept). The first input that finds a fault
# (crash-*, leak-*, timeout-*, oom-*) is written into tests/fixtures/fuzz/<harness>/ and ends
# that harness's turn: fix the fault and commit the input (the replay test of every build then
# keeps trying it), and run the harness again.
# Not part of the normal setup: installs clang and libFuzzer's runtime when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(xml patterns jetsql listurl bridge http rulefile)

missing=()
for p in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
bash scripts/setup.sh

dir=build-fuzz
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_FUZZ=ON \
    -DRZ_SANITIZE=address,undefined >/dev/null
fi
nice cmake --build "$dir" -j"$(nproc)" --target fuzzers

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for h in "${harnesses[@]}"; do
  kept="tests/fixtures/fuzz/$h"
  found="$dir/corpus/$h"
  log="$dir/fuzz-$h.log"
  mkdir -p "$found" "$kept"
  : >"$log"
  # The budget is CPU time: the machine is shared, so elapsed time says little. Rounds of at
  # most five minutes run until the harness has used it.
  faults() { ls "$kept" | grep -E '^(crash|leak|timeout|oom|slow-unit)-' || true; }
  # Inputs kept from earlier faults are replayed, not news: only new ones are reported.
  before=$(faults)
  used=0
  rounds=0
  started=$(date +%s)
  while [ "$(awk -v u="$used" -v b="$seconds" 'BEGIN{print (u < b)}')" = 1 ]; do
    TIMEFORMAT="%U %S"
    cpu=$({ time nice -n 19 "$dir/tests/fuzz/fuzz_$h" "$found" "$kept" -max_total_time=300 \
        -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$kept/" -print_final_stats=1 \
        >>"$log" 2>&1 || echo "fault" >"$dir/fuzz-$h.fault"; } 2>&1)
    used=$(awk -v u="$used" -v c="$cpu" 'BEGIN{split(c, t, " "); print u + t[1] + t[2]}')
    rounds=$((rounds + 1))
    # A fault ends the harness's turn: fix it, then run the harness again.
    if [ -f "$dir/fuzz-$h.fault" ]; then
      rm -f "$dir/fuzz-$h.fault"
      echo "fuzz: $h stopped at a fault (see $log)" | tee -a "$log"
      break
    fi
  done
  echo "fuzz: $h used $used s of CPU in $(( $(date +%s) - started )) s, $rounds rounds" | tee -a "$log"
  comm -13 <(echo "$before") <(faults) | sed "s|^|fuzz: $h found |"
done
