# Sourced by the benchmarks that drive the real window. window_sandbox starts a private Xvfb
# display and points the program at a sandbox of its own (home, state root, project, runtime
# folder) under $work; window_bare_kib prints the idle memory of the start-up benchmark's bare
# window, the yardstick of the window's memory; window_driver starts WebKitWebDriver and sets
# driver_url and driver_pid.
# Each helper leads its own process group, kept in $groups, and the EXIT trap ends them all.

window_sandbox() {
  for tool in Xvfb WebKitWebDriver python3; do command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }; done
  work="$(mktemp -d)"
  groups=()
  trap window_cleanup EXIT
  trap 'exit 1' INT TERM
  setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
  groups+=($!)
  for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
  [[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(head -1 "$work/display")"
  mkdir -p "$work/home/state" "$work/project" "$work/xdg"
  chmod 700 "$work/xdg"
  export HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg" QUARNEL_PROJECT_DIR="$work/project"
  export QUARNEL_STATE_ROOT_OVERRIDE="$work/home/state" NO_AT_BRIDGE=1 GTK_A11Y=none
}

window_cleanup() {
  local g
  # A group already gone fails its kill; under errexit that would end the trap before the
  # sandbox is removed.
  for g in "${groups[@]}"; do kill -TERM -- "-$g" 2>/dev/null || true; done
  sleep 0.5
  for g in "${groups[@]}"; do kill -KILL -- "-$g" 2>/dev/null || true; done
  rm -rf "$work"
}

window_driver() {
  export QUARNEL_DESK_AUTOMATION=1
  driver_url=""
  local port
  for _ in 1 2 3; do
    port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    (cd "$work/project" && exec setsid WebKitWebDriver --port="$port" >"$work/driver.log" 2>&1) &
    driver_pid=$!
    groups+=($driver_pid)
    for _ in $(seq 100); do
      if python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$port/status', timeout=1)" 2>/dev/null; then
        driver_url="http://127.0.0.1:$port"
        return 0
      fi
      kill -0 "$driver_pid" 2>/dev/null || break
      sleep 0.1
    done
  done
  echo "WebKitWebDriver did not start: $(tail -3 "$work/driver.log")" >&2
  exit 1
}

# The bare GTK3 + WebKitGTK window's idle PSS in KiB, the median of three starts; measured alone
# on the display, before the window under test starts.
window_bare_kib() {  # build dir
  (cd "$work/project" && "$1/bench/startup/bench-startup-probe" 3 "$1/bench/startup/bench-bare-window") |
    awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}
