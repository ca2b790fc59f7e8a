#!/usr/bin/env bash
# The timed phases of scripts/test, which sources this file. Each phase has a time limit: one
# that hangs (a server that never answers, a test waiting on nothing) is stopped with all it
# started and fails with its name, so a run ends with a verdict instead of running past CI's
# own limit. `scripts/phases.sh --self-test` checks that on phases of its own.
#
# The caller keeps `status` (0 until a phase fails), `timings` (one line per phase),
# `passed` (an associative array of the phases that passed) and `run_start` (the run's start,
# epoch seconds).

# The whole run's budget: no phase is given time past it (CI stops a run at 90 minutes).
run_minutes=${VELARION_TEST_MINUTES:-85}

# phase_limit NAME: a phase's own limit in seconds, a few times what it takes on two loaded
# cores with a cold cache; setup may wait on a password or the package servers, so it has none.
phase_limit() {
  case "$1" in
    setup) echo 0 ;;
    "build: "*) echo $((50 * 60)) ;;
    "tests: asan") echo $((30 * 60)) ;;
    "web: browser tests") echo $((35 * 60)) ;;
    *) echo $((20 * 60)) ;;
  esac
}

# run_limited SECONDS NAME cmd...: runs cmd (a program or a function of the caller) in a
# process group of its own. Past SECONDS the group is stopped, SIGTERM and then SIGKILL, and
# the call fails naming NAME.
run_limited() {
  local limit="$1" name="$2" pid watchdog rc=0
  shift 2
  set -m
  "$@" &
  pid=$!
  (
    sleep "$limit"
    echo "== $name: stopped after its limit of $((limit / 60)) min $((limit % 60)) s" >&2
    kill -TERM -- "-$pid" 2>/dev/null
    sleep 10
    kill -KILL -- "-$pid" 2>/dev/null
  ) &
  watchdog=$!
  set +m
  # The group is not the terminal's: an interrupt of the run must reach it from here.
  trap "kill -TERM -- -$pid -$watchdog 2>/dev/null; exit 130" INT TERM
  wait "$pid" || rc=$?
  trap - INT TERM
  kill -KILL -- "-$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
  return $rc
}

# phase NAME cmd...: runs one step of the run, timed and limited. Its result is kept under NAME
# for `requires`; a failure fails the run but does not stop it.
phase() {
  local name="$1" start result limit left
  shift
  echo "== $name"
  start=$(date +%s)
  limit=$(phase_limit "$name")
  left=$((run_start + run_minutes * 60 - start))
  if [ "$limit" -eq 0 ]; then
    if "$@"; then result=ok; else result=FAILED; fi
  elif [ "$left" -le 0 ]; then
    echo "== $name: not started, the run's $run_minutes min are spent" >&2
    result=FAILED
  else
    [ "$left" -lt "$limit" ] && limit=$left
    if run_limited "$limit" "$name" "$@"; then result=ok; else result=FAILED; fi
  fi
  if [ "$result" = ok ]; then passed[$name]=1; else status=1; fi
  local took=$(($(date +%s) - start))
  timings+=("$(printf '%-28s %4d:%02d  %s' "$name" $((took / 60)) $((took % 60)) "$result")")
  echo "== $name: $((took / 60)) min $((took % 60)) s, $result"
}

# requires PHASE cmd...: runs cmd only if that earlier phase passed.
requires() {
  local needed="$1"
  shift
  if [ -z "${passed[$needed]:-}" ]; then
    echo "skipped: \"$needed\" did not pass" >&2
    return 1
  fi
  "$@"
}

phases_self_test() {
  local out failures=0 marker
  marker=$(mktemp)
  check() {
    if ! grep -q -- "$2" <<<"$out"; then
      echo "self-test: $1: expected \"$2\" in:" >&2
      printf '%s\n' "$out" >&2
      failures=$((failures + 1))
    fi
  }
  # Runs phases in a fresh run of this file, each limited to $1 seconds.
  run() {
    out=$(
      bash -c '
        source "$1"
        limit_seconds=$2
        shift 2
        phase_limit() { echo "$limit_seconds"; }
        status=0 timings=() run_start=$(date +%s)
        declare -A passed=()
        "$@"
        printf "%s\n" "${timings[@]}"
        echo "status=$status"
      ' _ "${BASH_SOURCE[0]}" "$@" 2>&1
    )
  }
  # A phase that hangs, with a child of its own, is stopped and fails by name; the next one runs.
  run 1 eval "phase hangs sh -c 'sleep 300 >/dev/null 2>&1 & echo \$! >$marker; wait'; phase after true"
  check "hanging phase" "== hangs: stopped after its limit"
  check "hanging phase" "hangs .*FAILED"
  check "the next phase" "after .*ok"
  check "the run's status" "status=1"
  # Stopped, though maybe not reaped yet by whoever inherited it.
  local pid tries=0
  pid=$(cat "$marker")
  while [ -e "/proc/$pid" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$pid/stat" 2>/dev/null && [ $tries -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  if [ $tries -ge 50 ]; then
    echo "self-test: the hanging phase's child outlived it" >&2
    failures=$((failures + 1))
  fi
  # A function of the caller runs as a phase, its result kept for `requires`.
  run 5 eval "f() { return 0; }; phase first f; phase second requires first true; phase third requires missing true"
  check "a function as a phase" "first .*ok"
  check "requires a passed phase" "second .*ok"
  check "requires a phase that did not run" 'skipped: "missing" did not pass'
  # Past the run's budget no phase starts.
  run 5 eval "run_minutes=0; phase late true"
  check "the run's budget" "late: not started"
  check "the run's budget" "late .*FAILED"
  rm -f "$marker"
  if [ "$failures" -gt 0 ]; then
    echo "phases self-test: $failures failed" >&2
    return 1
  fi
  echo "phases self-test: passed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ] && [ "${1:-}" = --self-test ]; then
  phases_self_test
fi
