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

# Seconds between the SIGTERM that stops a phase past its limit and the SIGKILL for what of
# it is left (a process that ignores SIGTERM, or takes too long over it).
kill_grace=${VELARION_KILL_GRACE:-10}

# group_running PGID: some process of the group runs still (one that has ended but is not
# yet reaped does not count).
group_running() {
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { found = 1 } END { exit !found }'
}

# run_limited SECONDS NAME cmd...: runs cmd (a program or a function of the caller) in a
# process group of its own. Past SECONDS the group is stopped, SIGTERM and then SIGKILL for
# what is left of it $kill_grace seconds later (also when cmd itself ended on the SIGTERM),
# and the call fails naming NAME.
run_limited() {
  local limit="$1" name="$2" pid watchdog rc=0 fired
  shift 2
  fired=$(mktemp)
  rm -f "$fired"
  set -m
  "$@" &
  pid=$!
  (
    sleep "$limit"
    : >"$fired"
    echo "== $name: stopped after its limit of $((limit / 60)) min $((limit % 60)) s" >&2
    kill -TERM -- "-$pid" 2>/dev/null
    local until=$(($(date +%s) + kill_grace))
    while [ "$(date +%s)" -lt $until ] && group_running "$pid"; do sleep 0.2; done
    kill -KILL -- "-$pid" 2>/dev/null
  ) &
  watchdog=$!
  set +m
  # The group is not the terminal's: an interrupt of the run must reach it from here.
  trap "kill -TERM -- -$pid -$watchdog 2>/dev/null; exit 130" INT TERM
  wait "$pid" || rc=$?
  trap - INT TERM
  if [ -e "$fired" ]; then
    # Past the limit: the watchdog sees the rest of the group to its end.
    wait "$watchdog" 2>/dev/null || true
    rm -f "$fired"
    [ "$rc" -ne 0 ] || rc=1
  else
    kill -KILL -- "-$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
  fi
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
  # gone PID: the process has ended within 5 s, though maybe not reaped yet by whoever
  # inherited it.
  gone() {
    local tries=0
    while [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; do
      [ $tries -ge 50 ] && return 1
      sleep 0.1
      tries=$((tries + 1))
    done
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
  local pid
  pid=$(cat "$marker")
  if ! gone "$pid"; then
    echo "self-test: the hanging phase's child outlived it" >&2
    failures=$((failures + 1))
  fi
  # A child that ignores SIGTERM is killed after the grace, though the phase's own process
  # ended on the SIGTERM.
  local stubborn
  stubborn=$(mktemp)
  printf 'trap "" TERM\necho $$ >%s\nexec sleep 300\n' "$marker" >"$stubborn"
  : >"$marker"
  run 1 eval "kill_grace=1; phase stubborn sh -c 'sh $stubborn >/dev/null 2>&1 & wait'"
  check "a child that ignores SIGTERM" "== stubborn: stopped after its limit"
  check "a child that ignores SIGTERM" "stubborn .*FAILED"
  pid=$(cat "$marker")
  if [ -z "$pid" ] || ! gone "$pid"; then
    echo "self-test: a child that ignores SIGTERM outlived the phase's limit" >&2
    failures=$((failures + 1))
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$stubborn"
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
