#!/bin/sh
# Builds the fuzz targets (fuzz/build.sh) and runs each for a short fixed
# time, FUZZ_SECONDS each (default 15), from its hand-written seeds, so that
# an input that crashes, overruns or hangs a reader fails the build. What a
# run finds new goes to a scratch corpus, never into fuzz/seeds; a crashing
# input is kept in build-fuzz/findings/ and named in the output.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-15}
"$root/fuzz/build.sh"
findings="$root/build-fuzz/findings"
mkdir -p "$findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The targets run side by side, one process each, so the whole step takes
# about FUZZ_SECONDS however many targets there are.
run_target() {
  target=$1
  name=$(basename "$target" _fuzz)
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  dict=""
  [ -e "$root/fuzz/$name.dict" ] && dict="-dict=$root/fuzz/$name.dict"
  # shellcheck disable=SC2086
  (cd "$scratch" && "$target" $dict -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=20000 -print_final_stats=0 -artifact_prefix="$findings/$name-" \
      "$corpus" "$root/fuzz/seeds/$name" >"$scratch/$name.out" 2>&1)
}
pids=""
for target in "$root"/build-fuzz/*_fuzz; do
  echo "fuzzing $(basename "$target" _fuzz) for $seconds s"
  run_target "$target" &
  pids="$pids $!:$target"
done
status=0
for entry in $pids; do
  pid=${entry%%:*}
  name=$(basename "${entry#*:}" _fuzz)
  if ! wait "$pid"; then
    tail -n 60 "$scratch/$name.out"
    echo "fuzz target $name failed: the input is in $findings" >&2
    status=1
  else
    printf '%s: ' "$name"
    grep -E '^#[0-9]+ +DONE' "$scratch/$name.out" || tail -n 1 "$scratch/$name.out"
  fi
done
exit $status
