#!/usr/bin/env bash
# Fits the shipped example in BUILD/demo and writes its report: what a new
# user runs first (make demo). In a terminal qum shows its screen and leaves
# its summary; elsewhere it is silent and the summary lines are taken from
# its log here.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
demo=$build/demo

rm -rf "$demo" && mkdir -p "$demo"
cp "$root/examples/survey.ctl" "$root/examples/survey.dat" "$root/examples/survey_start.lam" "$demo/"
cd "$demo" || exit 1

echo "== qum survey.ctl (in $demo)"
"$build/qum" survey.ctl
status=$?
if [ ! -t 1 ]; then
  # Off a terminal qum prints nothing: show the lines of the log that say
  # how the run ended.
  tr -d '\r' <survey.log | grep -E 'records read from|Final log-likelihood|^Saved ' || true
fi
if [ "$status" -ne 0 ]; then
  echo "qum ended with status $status: see $demo/survey.log" >&2
  exit "$status"
fi

echo
echo "== qum-report survey.ctl"
"$build/qum-report" survey.ctl || exit $?

echo
echo "Files of the run, in $demo:"
ls -l survey.log survey.cel survey.gam survey.lam survey.html survey.scores.csv survey.probabilities.csv survey.json 2>/dev/null | sed 's/^/  /'
echo
echo "Report: $demo/survey.html (open it in a browser)"
