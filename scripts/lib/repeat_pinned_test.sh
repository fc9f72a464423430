#!/usr/bin/env bash
# What scripts/repeat-pinned counts and leaves behind, over stand-in test programs: one that
# fails on chosen runs with GoogleTest's lines, one that never ends, and a neighbour that
# says where it runs. Each run and the neighbour are held to the one core asked for; the
# summary counts runs, failures and failed cases; a run over its time counts as failed; the
# exit code tells whether any run failed; nothing the script started is left running.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
core=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')

# Fails its 2nd and 4th runs (a plain case, then a parameterised one too), passes the others;
# each run writes down the cores it may use.
cat >"$tmp/flaky" <<'EOF'
#!/usr/bin/env bash
dir=$(dirname "$0")
n=$(($(cat "$dir/count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$dir/count"
python3 -c 'import os; print(sorted(os.sched_getaffinity(0)))' >>"$dir/cores"
echo "args: $*" >>"$dir/args"
case $n in
  2) echo "[  FAILED  ] Suite.Case (5 ms)"; exit 1 ;;
  4) echo "[  FAILED  ] Suite.Case (5 ms)"
     echo "[  FAILED  ] Param/Suite.Other/Busy, where GetParam() = true (9 ms)"
     echo "[  FAILED  ] 2 tests, listed below:"
     echo "[  FAILED  ] Suite.Case"
     exit 1 ;;
esac
exit 0
EOF
cat >"$tmp/hangs" <<'EOF'
#!/usr/bin/env bash
echo $$ >"$(dirname "$0")/hangs-pid"
exec sleep 60
EOF
# The neighbour: notes its process id and the cores it may use, then keeps one busy.
cat >"$tmp/neighbour" <<'EOF'
#!/usr/bin/env bash
dir=$(dirname "$0")
echo $$ >>"$dir/neighbour-pids"
python3 -c 'import os; print(sorted(os.sched_getaffinity(0)))' >>"$dir/neighbour-cores"
exec sleep 60
EOF
chmod +x "$tmp/flaky" "$tmp/hangs" "$tmp/neighbour"

out=$("$root/scripts/repeat-pinned" --runs 5 --core "$core" --beside "$tmp/neighbour" --filter 'Suite.*' \
  --logs "$tmp/logs" "$tmp/flaky" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "failed runs: exit code $rc, not 1"
grep -qxF "flaky: 5 runs, 2 failed" <<<"$out" || fail "no count of 5 runs with 2 failures in: $out"
grep -qxF "    2 x Suite.Case" <<<"$out" || fail "Suite.Case is not counted twice in: $out"
grep -qxF "    1 x Param/Suite.Other/Busy" <<<"$out" || fail "the parameterised case is not counted once in: $out"
[ "$(grep -c 'x ' <<<"$out")" -eq 2 ] || fail "other cases counted in: $out"
[ -f "$tmp/logs/flaky/run-2.log" ] && [ -f "$tmp/logs/flaky/run-4.log" ] || fail "the failed runs' output was not kept"
[ ! -e "$tmp/logs/flaky/run-1.log" ] || fail "a passed run's output was kept"
[ "$(sort -u "$tmp/cores")" = "[$core]" ] || fail "the runs were not all held to core $core: $(sort -u "$tmp/cores")"
[ "$(sort -u "$tmp/args")" = "args: --gtest_filter=Suite.*" ] || fail "the filter did not reach the runs: $(cat "$tmp/args")"
[ "$(sort -u "$tmp/neighbour-cores")" = "[$core]" ] || fail "the neighbour was not held to core $core"
sleep 0.2
while read -r pid; do
  if kill -0 "$pid" 2>/dev/null; then
    fail "the neighbour $pid is still running"
    group=$(ps -o pgid= -p "$pid" | tr -d ' ')
    [ -z "$group" ] || kill -- "-$group" 2>/dev/null
  fi
done <"$tmp/neighbour-pids"

# A run over its time is ended and counts as failed; the busy neighbour goes with the script.
out=$("$root/scripts/repeat-pinned" --runs 1 --core "$core" --timeout 1 --logs "$tmp/logs" "$tmp/hangs" 2>&1)
rc=$?
[ "$rc" -eq 1 ] || fail "a run over its time: exit code $rc, not 1"
grep -qxF "hangs: 1 runs, 1 failed" <<<"$out" || fail "the run over its time is not counted as failed in: $out"
grep -qxF "    1 x (over 1 s)" <<<"$out" || fail "the run over its time is not told in: $out"
sleep 0.2
! kill -0 "$(cat "$tmp/hangs-pid")" 2>/dev/null || fail "the run over its time is still running"

# Passing runs: exit code 0.
rm -f "$tmp/count"
echo 10 >"$tmp/count"
out=$("$root/scripts/repeat-pinned" --runs 2 --core "$core" --logs "$tmp/logs" "$tmp/flaky" 2>&1)
rc=$?
[ "$rc" -eq 0 ] || fail "passing runs: exit code $rc, not 0 ($out)"
grep -qxF "flaky: 2 runs, 0 failed" <<<"$out" || fail "no count of 2 passing runs in: $out"

# Usage errors: exit code 2, and nothing run.
for args in "" "--runs x $tmp/flaky" "--runs 0 $tmp/flaky" "--bogus $tmp/flaky" "--core 99999 $tmp/flaky"; do
  # shellcheck disable=SC2086
  "$root/scripts/repeat-pinned" $args >/dev/null 2>&1
  rc=$?
  [ "$rc" -eq 2 ] || fail "repeat-pinned $args: exit code $rc, not 2"
done
[ "$(cat "$tmp/count")" = 12 ] || fail "a refused call ran the test"

[ "$failures" -eq 0 ] && echo "repeat-pinned: all cases passed"
exit $((failures > 0))
