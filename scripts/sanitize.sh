#!/usr/bin/env bash
# Builds everything with sanitizers in a build folder of its own and runs tests there.
#   bash scripts/sanitize.sh address [CTEST ARGS...]  AddressSanitizer + UndefinedBehaviorSanitizer
#                                                     (build-asan/), the whole suite
#   bash scripts/sanitize.sh thread [CTEST ARGS...]   ThreadSanitizer (build-tsan/); without
#                                                     arguments the runner, publish and
#                                                     scheduler tests (only their programs
#                                                     are built then)
# Any finding ends the program with an error, so the test that ran it fails; the reports are
# in the ctest output (--output-on-failure).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
case "$kind" in
  address) sanitizers=address,undefined; dir=build-asan ;;
  thread) sanitizers=thread; dir=build-tsan ;;
  *) echo "usage: $0 address|thread [ctest arguments]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRZ_SANITIZE="$sanitizers" >/dev/null
fi
# The thread run's default tests need only their own programs (and what they start).
targets=()
if [ "$kind" = thread ] && [ $# -eq 0 ]; then
  targets=(--target collect_run_tests publish_tests app_tests)
fi
nice cmake --build "$dir" -j"$(nproc)" "${targets[@]}"

supp="$PWD/scripts/sanitizers"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

cd "$dir"
if [ "$kind" = thread ] && [ $# -eq 0 ]; then
  set -- -R '^(collect_run_tests|publish_tests|Scheduler\.)'
fi
# Sanitized programs are several times slower: one test at a time per core, longer limits.
nice ctest --output-on-failure -j"$(nproc)" --timeout 1800 "$@"
