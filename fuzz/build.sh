#!/bin/sh
# Builds every fuzz/*_fuzz.cpp into build-fuzz/<name> against the library
# sources (all of src/ but the entry points), with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer. The library sources are compiled once, in
# parallel (JOBS at a time), and only when changed. Run a target as, e.g.,
#   build-fuzz/control_fuzz -dict=fuzz/control.dict -max_len=20000 \
#       -max_total_time=300 fuzz/corpus/control fuzz/seeds/control
# (fuzz/corpus/ is the working corpus and stays out of git; fuzz/seeds/
# holds the hand-written starting inputs). fuzz/run.sh runs each target for
# a short fixed time, as the tests do.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
mkdir -p "$out/objects"
CXX=${CXX:-clang++}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
common="-std=c++20 -g -O1 -Wall -Wextra -ffp-contract=off -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined -I$root/src -pthread"
export CXX common root out
# The companion programs (qum-sweep, qum-report) have entry points of their own.
find "$root/src" -name '*.cpp' ! -path "$root/src/driver/main.cpp" \
  ! -path "$root/src/sweep/*" ! -path "$root/src/report/*" | sort >"$out/sources"
# An object is rebuilt when its source or any header is newer.
newest_header=$(find "$root/src" "$root/fuzz" -name '*.h' -newer "$out/objects" 2>/dev/null | head -n 1)
[ -n "$newest_header" ] && rm -f "$out"/objects/*.o
touch "$out/objects"
# shellcheck disable=SC2016
xargs -P "$JOBS" -I{} sh -c '
  src={}; obj="$out/objects/$(echo "${src#$root/}" | tr / _).o"
  if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ]; then
    # shellcheck disable=SC2086
    $CXX $common -fsanitize=fuzzer-no-link,address,undefined -c "$src" -o "$obj"
  fi' <"$out/sources"
objects=$(while read -r src; do echo "$out/objects/$(echo "${src#$root/}" | tr / _).o"; done <"$out/sources")
# The targets are compiled and linked side by side; any failure fails the build.
pids=""
for target in "$root"/fuzz/*_fuzz.cpp; do
  [ -e "$target" ] || continue
  name=$(basename "$target" .cpp)
  echo "building $out/$name"
  # shellcheck disable=SC2086
  $CXX $common -fsanitize=fuzzer,address,undefined "$target" $objects -o "$out/$name" &
  pids="$pids $!"
done
status=0
for pid in $pids; do wait "$pid" || status=1; done
exit "$status"
