#!/usr/bin/env bash
# Fails when a room of src/ includes a room above it. The rooms from the floor
# up; a room may include only rooms listed before it. The companions sit on
# top of the core and never the other way round.
set -euo pipefail
cd "$(dirname "$0")/.."

rooms=(base console control tabulate intake model fit study driver companion sweep report)

rank_of() {
  local i
  for i in "${!rooms[@]}"; do
    [[ ${rooms[$i]} == "$1" ]] && { echo "$i"; return; }
  done
  echo -1
}

status=0
for dir in src/*/; do
  room=$(basename "$dir")
  rank=$(rank_of "$room")
  if (( rank < 0 )); then
    echo "check_rooms: src/$room is not in the list of rooms (scripts/check_rooms.sh)" >&2
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$text")
    [[ $target == "$room" ]] && continue
    target_rank=$(rank_of "$target")
    if (( target_rank < 0 || target_rank > rank )); then
      echo "check_rooms: $file:$line: $room includes $target, a room above it" >&2
      status=1
    fi
  done < <(grep -HnE '^#include "[a-z_]+/' "$dir"*.cpp "$dir"*.h 2>/dev/null || true)
done
exit $status
