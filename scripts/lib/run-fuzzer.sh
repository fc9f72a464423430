#!/usr/bin/env bash
# Runs one libFuzzer target as scripts/test does: run-fuzzer.sh PROGRAM SECONDS LOG CORPUS
# [SEEDS] [-- TARGET FLAGS...]. Its output goes to LOG; the exit code is the fuzzer's.
#
# -print_funcs=0: libFuzzer names each newly covered function by asking the sanitizer's
# symbolizer, which the runtime starts as a child process (llvm-symbolizer) and keeps for
# the rest of the run. That child outlives the fuzzer at its end, and when the fuzzer goes
# while an answer is still on its way, the symbolizer aborts writing into the closed pipe
# ("LLVM ERROR: IO failure on output stream: Broken pipe", "pure virtual method called") into
# the same log. Without the names nothing is started; a crash is still symbolized, since the
# run ends there.
set -uo pipefail
program=$1 seconds=$2 log=$3 corpus=$4
shift 4
dirs=("$corpus")
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  dirs+=("$1")
  shift
done
[ "${1-}" = "--" ] && shift
exec "$program" -max_total_time="$seconds" -max_len=4096 -print_funcs=0 "$@" -print_final_stats=1 "${dirs[@]}" \
  >"$log" 2>&1
