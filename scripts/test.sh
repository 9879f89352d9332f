#!/usr/bin/env bash
# Installs what is missing (Debian 12, apt-get as root), then builds and runs
# every test: all tests under ASan+UBSan, the concurrency tests under TSan,
# and each libFuzzer target for a few seconds on top of its seed corpus.
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_SECONDS="${PLEXORA_FUZZ_SECONDS:-8}"
JOBS="${PLEXORA_JOBS:-$(nproc)}"

step() { echo; echo "== $*"; }
die() { echo "FAILED: $*"; exit 1; }

bash scripts/install-deps.sh || die "installing packages"

step "build (asan)"
cmake --preset ci-asan >/dev/null || die "configure asan"
cmake --build build/asan -j "$JOBS" || die "build asan"

step "tests (asan)"
ctest --test-dir build/asan -j "$JOBS" --output-on-failure --timeout 300 >build/asan-ctest.log 2>&1
asan_rc=$?
grep -vE 'Test +#[0-9]+: .* Passed' build/asan-ctest.log

step "build (tsan)"
cmake --preset ci-tsan >/dev/null || die "configure tsan"
cmake --build build/tsan -j "$JOBS" || die "build tsan"

step "concurrency tests (tsan)"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ctest --test-dir build/tsan -L concurrency -j "$JOBS" --output-on-failure --timeout 300 >build/tsan-ctest.log 2>&1
tsan_rc=$?
grep -vE 'Test +#[0-9]+: .* Passed' build/tsan-ctest.log

step "build (fuzz)"
cmake --preset ci-fuzz >/dev/null || die "configure fuzz"
cmake --build build/fuzz -j "$JOBS" --target fuzzers || die "build fuzz"

step "fuzzing, ${FUZZ_SECONDS}s per target"
fuzz_rc=0
pids=()
names=()
for bin in build/fuzz/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin" _fuzz)
  work="build/fuzz/corpus-work/$name"
  rm -rf "$work" && mkdir -p "$work"
  "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$name-" "$work" "fuzz/corpus/$name" >"build/fuzz/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
  # Keep at most JOBS fuzzers running at once.
  while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do sleep 0.2; done
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -oE 'stat::number_of_executed_units: *[0-9]+' "build/fuzz/${names[$i]}.log" | grep -oE '[0-9]+$') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -n 60 "build/fuzz/${names[$i]}.log"; fuzz_rc=1
  fi
done

step "summary"
echo "asan: $(grep -E 'tests passed' build/asan-ctest.log | tail -n 1)"
echo "tsan: $(grep -E 'tests passed' build/tsan-ctest.log | tail -n 1)"
if [ "$asan_rc" -ne 0 ] || [ "$tsan_rc" -ne 0 ] || [ "$fuzz_rc" -ne 0 ]; then
  die "asan=$asan_rc tsan=$tsan_rc fuzz=$fuzz_rc"
fi
echo "all tests passed"
