#!/usr/bin/env bash
# The time from starting dubrik.exe to its first press, under Wine, each figure beside its
# baseline from the same run:
#   alone         a plain `dubrik.exe` until its window is on the screen (the baseline);
#   --oynat       `dubrik.exe --oynat FILE` until the observer sees its first press;
#   hand-over     the same while a Dubrik is already open, which plays the request.
# The macro's first press is at 0 ms: what follows the window is the lead-in of 400 ms and the
# loading of the file. Everything is read from outside with `date`, polled every 5 ms.
#   Usage: bench/cli_start.sh BUILD_DIR [ROUNDS]
set -u
build=$(cd "$1" && pwd)
rounds=${2:-7}
src=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
source "$src/scripts/display.sh"
dubrik_virtual_display
"$build/wine-run.sh" cmd /c exit >/dev/null 2>&1
dir=$(mktemp -d)
cp "$build/dubrik.exe" "$dir/"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
printf '{"version":1,"screen":[0,0,1024,768],"events":[{"t":0,"e":"move","x":700,"y":600},{"t":50,"e":"move","x":710,"y":610}]}' >"$dir/f.dubrik"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
window_up() { xdotool search --name "Dubrik — Fare ve Klavye Kaydedici" >/dev/null 2>&1; }
first_press() { grep -q '44756272696b2101$' "$dir/observed.txt" 2>/dev/null; }
# ms until the condition $1 holds, at most 20 s.
until_ms() {
  local begun=$1 cond=$2
  for _ in $(seq 1 4000); do
    if $cond; then echo $(($(now_ms) - begun)); return; fi
    sleep 0.005
  done
  echo 20000
}
wait_gone() { for _ in $(seq 1 200); do window_up || return 0; sleep 0.05; done; }
start_observer() {
  rm -f "$dir/observed.txt"*
  wine "$build/tests/observer.exe" "$(winpath "$dir/observed.txt")" >/dev/null 2>&1 &
  obs=$!
  for _ in $(seq 1 600); do [ -f "$dir/observed.txt.ready" ] && return; sleep 0.1; done
}
stop_observer() { touch "$dir/observed.txt.stop"; wait "$obs" 2>/dev/null; }
close_dubrik() { wine "$build/tests/probe.exe" close >/dev/null 2>&1; wait_gone; }
# min, median and max of the figures given
stats() { tr ' ' '\n' <<<"$*" | sort -n | awk '{ v[NR] = $1 } END { printf "min %d  median %d  max %d ms", v[1], v[int((NR + 1) / 2)], v[NR] }'; }

# ms from starting `dubrik.exe --oynat FILE` to its first press; waits for the process to end.
time_played() {
  start_observer
  local t
  t=$(now_ms)
  (cd "$dir" && wine "$dir/dubrik.exe" --oynat "$(winpath "$dir/f.dubrik")" >/dev/null 2>&1) &
  until_ms "$t" first_press
  wait $! 2>/dev/null
  stop_observer
}

alone=() played=() handed=()
for _ in $(seq 1 "$rounds"); do
  t=$(now_ms)
  (cd "$dir" && wine "$dir/dubrik.exe" >/dev/null 2>&1) &
  alone+=("$(until_ms "$t" window_up)")
  sleep 0.5

  handed+=("$(time_played)")
  close_dubrik
  played+=("$(time_played)")
  wait_gone
done
echo "alone, start to window (baseline):   $(stats "${alone[@]}")"
echo "--oynat, start to first press:       $(stats "${played[@]}")"
echo "hand-over, start to first press:     $(stats "${handed[@]}")"
echo "rounds: $rounds; the lead-in of a playback is 400 ms"
wineserver -k >/dev/null 2>&1
rm -rf "$dir"
