#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for one purpose:
#   scripts/setup.sh build        a compiler, make and CMake (build/qum)
#   scripts/setup.sh companions   + the libraries and Node.js of qum-sweep and qum-report
#   scripts/setup.sh test         + GoogleTest, tmux, taskset, GNU parallel, strace,
#                                   Chromium, clang with libFuzzer (the fuzz targets)
#   scripts/setup.sh bench        companions + Google Benchmark, Python 3, taskset, git
# As root it runs apt-get; otherwise it prints the one apt-get line to run and
# exits 1. Nothing is installed when nothing is missing.
set -euo pipefail

purpose=${1:-test}
need=()
want_command() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
want_file() { [ -e "$1" ] || need+=("$2"); }

want_command g++ g++
want_command make make
want_command cmake cmake
if [ "$purpose" = companions ] || [ "$purpose" = test ] || [ "$purpose" = bench ]; then
  want_file /usr/include/nlohmann/json.hpp nlohmann-json3-dev
  want_file /usr/include/CLI/CLI.hpp libcli11-dev
  want_command node nodejs
  want_command npm npm
fi
if [ "$purpose" = test ]; then
  want_file /usr/include/gtest/gtest.h libgtest-dev
  want_command tmux tmux            # the terminal tests run qum in a tmux pane
  want_command taskset util-linux   # tests pin qum to one CPU
  want_command parallel parallel    # a sweep plan is run under GNU parallel
  want_command strace strace        # holds a sweep's start inside a system call
  want_command chromium chromium    # the report page is opened headless
  # The fuzz targets are built with clang and its libFuzzer runtime.
  if command -v clang++ >/dev/null 2>&1; then
    runtime=$(clang++ -print-runtime-dir 2>/dev/null || true)
    if [ ! -e "$runtime/libclang_rt.fuzzer-x86_64.a" ] && [ ! -e "$runtime/libclang_rt.fuzzer.a" ]; then
      major=$(clang++ -dumpversion | cut -d. -f1)
      need+=("libclang-rt-$major-dev")
    fi
  else
    need+=(clang libclang-rt-dev)
  fi
fi
if [ "$purpose" = bench ]; then
  want_file /usr/include/benchmark/benchmark.h libbenchmark-dev
  want_command python3 python3      # bench/whole_runs.py
  want_command taskset util-linux   # runs pinned to one CPU
  want_command git git              # the base build is checked out at BASE_REV
fi
case "$purpose" in build|companions|test|bench) ;; *) echo "usage: $0 [build|companions|test|bench]" >&2; exit 2 ;; esac

[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing: ${need[*]}. Install them with:" >&2
  echo "  sudo apt-get install -y ${need[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${need[@]}"
