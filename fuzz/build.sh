#!/bin/sh
# Builds every fuzz/*_fuzz.cpp into build-fuzz/<name> against the library
# sources (all of src/ but the entry points), with libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer. Run a target as, e.g.,
#   build-fuzz/control_fuzz -dict=fuzz/control.dict -max_len=20000 \
#       -max_total_time=300 fuzz/corpus/control fuzz/seeds/control
# (fuzz/corpus/ is the working corpus and stays out of git; fuzz/seeds/
# holds the hand-written starting inputs).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
mkdir -p "$out"
CXX=${CXX:-clang++}
# The companion programs (qum-sweep, qum-report) have entry points of their own.
sources=$(find "$root/src" -name '*.cpp' ! -path "$root/src/driver/main.cpp" \
  ! -path "$root/src/sweep/*" ! -path "$root/src/report/*" | sort)
flags="-std=c++20 -g -O1 -Wall -Wextra -ffp-contract=off -fno-omit-frame-pointer
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I$root/src -pthread"
for target in "$root"/fuzz/*_fuzz.cpp; do
  [ -e "$target" ] || continue
  name=$(basename "$target" .cpp)
  echo "building $out/$name"
  # shellcheck disable=SC2086
  $CXX $flags $sources "$target" -o "$out/$name"
done
