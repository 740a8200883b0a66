#!/usr/bin/env bash
# End-to-end scenarios: the real dubrik.exe in a Wine virtual desktop, driven with xdotool,
# read with the probe and watched by the observer. Each scenario starts from a clean folder
# holding a fresh copy of dubrik.exe.   Usage: run.sh BUILD_DIR [SCENARIO...]
# The scenarios to run may also be named, space-separated, in DUBRIK_E2E_ONLY (as under ctest);
# with none named, every scenario runs.
set -u
build=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../.." && pwd)
shift
scenarios="first_start dpi_120 record_and_play stop_keys stop_key_stays_ours restart_with_damage \
  dialogs drop_files hotkeys_under_dialog hotkey_taken screen_warning close_while_busy \
  logoff_while_recording logoff_while_playing logoff_cancelled \
  wait_for_window window_never_comes key_opens_late_window second_window_late \
  own_window_in_the_way own_window_long_in_the_way window_elsewhere window_moves_itself \
  dialogs_in_a_row click_waits_for_drawing click_without_screen_wait spot_never_as_recorded \
  list_row_changed edit_text_changed default_button_gone button_moved \
  wizard_page_stays wizard_page_blank wizard_page_greyed wizard_loading_look \
  box_focused_late box_tab_at_10x \
  cli_play cli_bad_input cli_esc cli_hand_over"
only=" ${DUBRIK_E2E_ONLY:-} $* "
# A name that is no scenario would run nothing and pass: it is an error.
for name in $only; do
  if [[ " $(echo $scenarios) " != *" $name "* ]]; then
    echo "e2e: no scenario named '$name'; the scenarios are: $(echo $scenarios)"
    echo "e2e: 0 checks passed, 1 failed"
    exit 1
  fi
done
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all
out="$build/e2e"
shots="$out/screenshots"
rm -rf "$out"
mkdir -p "$shots"

source "$src/scripts/display.sh"
dubrik_virtual_display
# Prepares the prefix (virtual desktop) the same way the test runner does.
"$build/wine-run.sh" cmd /c exit >/dev/null 2>&1

passes=0
fails=0
scenario=""
dir=""
app_pid=""
obs_pid=""
editor_pid=""
dialogs_pid=""
form_pid=""
boxes_pid=""

winpath() { printf 'Z:%s' "${1//\//\\}"; }
probe() { wine "$build/tests/probe.exe" "$@" 2>/dev/null; }

ok() { passes=$((passes + 1)); }
bad() {
  fails=$((fails + 1))
  echo "FAIL [$scenario] $*"
}
# expect DESCRIPTION ACTUAL EXPECTED
expect() {
  if [ "$2" == "$3" ]; then ok; else bad "$1: got '$2', expected '$3'"; fi
}
# expect_match DESCRIPTION ACTUAL EXTENDED-REGEX
expect_match() {
  if [[ "$2" =~ $3 ]]; then ok; else bad "$1: got '$2', expected to match '$3'"; fi
}

# Reads the window into $dir/state.txt; get KEY prints its value.
dump() { rm -f "$dir/state.txt"; probe dump "$(winpath "$dir/state.txt")"; }
get() { grep -m1 "^$1=" "$dir/state.txt" | cut -d= -f2-; }

desktop() { xdotool search --name "Default - Wine desktop" 2>/dev/null | head -n 1; }
key() {
  xdotool windowfocus "$(desktop)" 2>/dev/null
  xdotool key "$@"
}
click_at() { xdotool mousemove "$1" "$2" click 1; }
# Clicks the centre of a control of the main window (reads the window first).
click_ctrl() {
  dump
  local c
  c=$(get "c$1.center")
  click_at "${c%,*}" "${c#*,}"
}
shot() { import -window root "$shots/$1.png" 2>/dev/null; }

# Waits up to $2 tenths of a second for a status text matching $1.
wait_status() {
  for _ in $(seq 1 "${2:-100}"); do
    dump
    [[ "$(get status)" =~ $1 ]] && return 0
    sleep 0.1
  done
  return 1
}

# Waits up to ten seconds for a dialog of the main window with the given title.
wait_dialog() {
  for _ in $(seq 1 100); do
    probe dialog "$(winpath "$dir/dialog.txt")" && grep -qx "dialog.title=$1" "$dir/dialog.txt" && return 0
    sleep 0.1
  done
  bad "no dialog '$1'"
  return 1
}

# Waits up to ten seconds until the observer has seen N inputs of Dubrik.
wait_marked() { wait_seen "$1" marked "inputs"; }
# wait_seen N LISTER WHAT: waits up to ten seconds until LISTER prints at least N lines.
wait_seen() {
  for _ in $(seq 1 100); do
    [ "$("$2" | wc -l)" -ge "$1" ] && return 0
    sleep 0.1
  done
  bad "the observer saw fewer than $1 $3 of the playback"
}

begin() {
  scenario=$1
  echo "== $scenario"
  dir="$out/$scenario"
  mkdir -p "$dir"
  cp "$build/dubrik.exe" "$dir/"
}

start_app() {
  (cd "$dir" && exec wine "$dir/dubrik.exe" "$@" >/dev/null 2>&1) &
  app_pid=$!
  if ! probe wait 30; then bad "the window did not appear"; return 1; fi
  sleep 0.5
}

# Closes the window as its close box does and waits for the process to end.
# The close is posted again only when the probe could not post it (on a busy machine Wine can
# fail to start a program); the wait is long so that only a process that hangs fails.
stop_app() {
  for _ in 1 2 3 4 5; do probe close && break; sleep 0.5; done
  for _ in $(seq 1 300); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$app_pid" 2>/dev/null; then
    if probe wait 1; then bad "dubrik.exe did not end: its window is still open"
    else bad "dubrik.exe did not end after its window had gone"; fi
    kill "$app_pid"
  fi
  wait "$app_pid" 2>/dev/null
  app_pid=""
}

# Ends the session for the main window through the probe (see probe.cpp), and prints what the
# probe says. A probe that printed nothing sent nothing that counts (on a busy machine Wine can
# fail to start a program): it is run again while Dubrik's window is there.
logoff() {
  local answer=""
  for _ in 1 2 3; do
    answer=$(probe logoff "$@" | tr -d '\r')
    [ -n "$answer" ] && break
    probe wait 1 || break
    sleep 0.5
  done
  printf '%s' "$answer"
}

# Starts the observer and waits until it says it is ready (its hooks are in): for as long as
# it lives, however slow the machine, and once more if Wine let it die before it got that far.
# Two minutes of neither only guard against a hung start.
start_observer() {
  rm -f "$dir/observed.txt" "$dir/observed.txt.ready" "$dir/observed.txt.stop"
  local try tick
  for try in 1 2 3; do
    wine "$build/tests/observer.exe" "$(winpath "$dir/observed.txt")" >/dev/null 2>&1 &
    obs_pid=$!
    for tick in $(seq 1 1200); do
      [ -f "$dir/observed.txt.ready" ] && return 0
      kill -0 "$obs_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$obs_pid" 2>/dev/null
  done
  bad "the observer never became ready"
  return 1
}
stop_observer() {
  touch "$dir/observed.txt.stop"
  wait "$obs_pid" 2>/dev/null
}
# The inputs that Dubrik synthesised (the marker "Dubrik!" + 01), as "message x y data" lines.
marked() { awk '$7 == "44756272696b2101" { print $2, $3, $4, $5 }' "$dir/observed.txt"; }

# The editor (notepadish.exe), another program to click and type into; its window appears
# $1 milliseconds after it starts. It writes its text to $dir/editor.txt when it ends.
# Further arguments are options of the editor (see notepadish.cpp).
start_editor() {
  rm -f "$dir"/editor.txt*
  editor_args=("${1:-0}" "${@:2}")
  wine "$build/tests/notepadish.exe" "$(winpath "$dir/editor.txt")" "${editor_args[@]}" \
    >/dev/null 2>&1 &
  editor_pid=$!
}
# Waits up to $2 tenths of a second for the file $1 to appear.
wait_file() {
  for _ in $(seq 1 "${2:-100}"); do [ -e "$1" ] && return 0; sleep 0.1; done
  return 1
}
# Waits up to $1 tenths of a second (30 s unless told) for the editor's window. An editor that
# Wine let die before it even started (on a busy machine Wine can fail to start a program) is
# started once more, with the same arguments.
wait_editor() {
  local again=1
  for _ in $(seq 1 "${1:-300}"); do
    [ -f "$dir/editor.txt.ready" ] && return 0
    if ((again)) && ! kill -0 "$editor_pid" 2>/dev/null && [ ! -f "$dir/editor.txt.started" ]; then
      again=0
      start_editor "${editor_args[@]}"
    fi
    sleep 0.1
  done
  return 1
}
# Asks a test program to end (it saves its text to FILE when FILE.stop appears), waits for it,
# and prints FILE.   end_program PID FILE
end_program() {
  touch "$2.stop"
  for _ in $(seq 1 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
  cat "$2" 2>/dev/null
}
# Ends the editor and prints the text it held.
stop_editor() {
  end_program "$editor_pid" "$dir/editor.txt"
  editor_pid=""
}

# The centre of the rectangle "x y w h" on line $2 of the file $1, as "x y".
centre_of() { sed -n "${2}p" "$1" | awk '{ print $1 + int($3 / 2), $2 + int($4 / 2) }'; }

# The program of dialogs (dialogish.exe): "Adım 1" at once, and "Adım 2" $1 milliseconds after
# OK in it. It writes their texts to $dir/dialogs.txt and $dir/dialogs.txt.2 when it ends.
start_dialogs() {
  rm -f "$dir"/dialogs.txt*
  wine "$build/tests/dialogish.exe" "$(winpath "$dir/dialogs.txt")" "$1" >/dev/null 2>&1 &
  dialogs_pid=$!
}
# Ends the program of dialogs and prints the text of "Adım 1".
stop_dialogs() {
  end_program "$dialogs_pid" "$dir/dialogs.txt"
  dialogs_pid=""
}

write_macro() {  # write_macro FILE SCREEN-JSON EVENTS-JSON
  printf '{"version":1,"created":"2024-05-01T14:07:33Z","screen":%s,"events":%s}' "$2" "$3" >"$1"
}


# ---------------------------------------------------------------------------------------------

first_start() {
  begin first_start
  start_app || return
  dump
  expect "title" "$(get title)" "Dubrik — Fare ve Klavye Kaydedici"
  expect "status" "$(get status)" "Hazır"
  expect "panel" "$(get info)" 'Kayıt yok\nEsc (elle) ya da F10 oynatmayı durdurur.'
  expect "client area at 96 DPI" "$(get client)" "436x318"
  expect "topmost" "$(get topmost)" "1"
  expect "status line geometry" "$(get status.rect)" "14,10,410,26"
  expect "record button geometry" "$(get c101.rect)" "12,42,134,38"
  expect "repeat" "$(get c104.text)" "1"
  expect "pause" "$(get c107.text)" "0"
  expect "speed" "$(get c106.sel)" "2"
  expect "speed items" "$(get c106.count)" "6"
  expect "loop" "$(get c105.checked)" "0"
  expect "moves" "$(get c108.checked)" "1"
  expect "topmost box" "$(get c109.checked)" "1"
  expect "Record enabled" "$(get c101.enabled)" "1"
  expect "Stop disabled" "$(get c102.enabled)" "0"
  expect "Play disabled" "$(get c103.enabled)" "0"
  expect "Open enabled" "$(get c110.enabled)" "1"
  expect "Save as disabled" "$(get c111.enabled)" "0"
  expect "Clear disabled" "$(get c112.enabled)" "0"
  expect "Report enabled" "$(get c114.enabled)" "1"
  expect "report button geometry" "$(get c114.rect)" "324,198,100,30"
  shot idle
  stop_app
  expect "settings written at close" "$(cat "$dir/dubrik_ayar.json")" "$(printf '{\n  "repeat": 1,\n  "loop": false,\n  "speed": 2,\n  "pause": 0,\n  "moves": true,\n  "topmost": true,\n  "waitscreen": true\n}')"
}

dpi_120() {
  begin dpi_120
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 120 /f >/dev/null 2>&1
  start_app
  dump
  expect "client area at 120 DPI" "$(get client)" "545x397"
  expect "status line at 120 DPI" "$(get status.rect)" "17,12,512,32"
  shot idle_120dpi
  stop_app
  wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f >/dev/null 2>&1
}

record_and_play() {
  begin record_and_play
  start_app || return
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove 600 400
  sleep 0.2
  xdotool mousemove 650 450 click 1
  sleep 0.2
  xdotool click 5
  sleep 0.2
  key a b shift+c
  sleep 0.2
  dump
  shot recording
  # A click on Dubrik's own window (the information panel) is not part of the recording.
  click_at 100 290
  sleep 0.5
  wait_status 'Kaydediliyor… [0-9]+ olay' 20 || bad "the recording timer did not tick"
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "status after recording" "$(get status)" "✓ Kayıt tamam — Oynat (F11) ile tekrarlayın"
  expect_match "panel names the last recording" "$(get info)" '^Kayıt: son kayıt \([0-9]{2}:[0-9]{2}\)\\n[0-9]+ olay · 1 tıklama · 4 tuş · [0-9]+ hareket · süre [0-9]+\.[0-9] sn\\nEsc'
  expect "Play enabled" "$(get c103.enabled)" "1"
  local file="$dir/son_kayit.dubrik"
  local text
  text=$(cat "$file")
  expect_match "file format" "$text" '^\{"version":1,"created":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})","screen":\[0,0,1024,768\],"events":\[\{"t":0,"e":"move","x":600,"y":400\}'
  expect_match "click recorded" "$text" '\{"t":[0-9]+,"e":"down","x":650,"y":450,"b":1\},\{"t":[0-9]+,"e":"up","x":650,"y":450,"b":1\}'
  expect_match "wheel recorded" "$text" '"e":"wheel","x":650,"y":450,"d":-120\}'
  expect_match "keys recorded" "$text" '"e":"kdown","vk":65,"sc":30\},\{"t":[0-9]+,"e":"kup","vk":65,"sc":30\}'
  if [[ "$text" =~ \"vk\":12[012], ]]; then bad "a hotkey was recorded"; else ok; fi
  if [[ "$text" =~ \"e\":\"down\",\"x\":100 ]]; then bad "the click on the own window was recorded"; else ok; fi
  if [ "$(tail -c 1 "$file")" == "}" ]; then ok; else bad "the file ends with a line break"; fi

  # Two passes at 10x: the repeat edit typed, the speed chosen in its list.
  click_ctrl 104
  xdotool key End BackSpace BackSpace BackSpace 2
  click_ctrl 106
  sleep 0.3
  xdotool key End Return
  sleep 0.3
  dump
  expect "speed chosen" "$(get c106.sel)" "5"
  start_observer
  key F11
  sleep 0.3
  shot playing
  wait_status '^✓ Oynatma bitti' 150 || bad "playback did not end: $(get status)"
  sleep 0.3
  stop_observer
  expect "settings written at play" "$(cat "$dir/dubrik_ayar.json")" "$(printf '{\n  "repeat": 2,\n  "loop": false,\n  "speed": 5,\n  "pause": 0,\n  "moves": true,\n  "topmost": true,\n  "waitscreen": true\n}')"
  # Every event twice, in order, each with the marker.
  expect "every event twice in order, with the marker" \
    "$(python3 "$src/tests/e2e/compare_playback.py" "$file" "$dir/observed.txt" 2 2>&1)" ""
  stop_app

  # Restart: the last recording and the settings come back.
  start_app
  dump
  expect_match "last recording loaded" "$(get info)" '^Kayıt: son kayıt\\n'
  expect "repeat restored" "$(get c104.text)" "2"
  expect "speed restored" "$(get c106.sel)" "5"
  # Clear removes the last recording.
  click_ctrl 112
  wait_status '^Kayıt temizlendi$' 50 || bad "clear: $(get status)"
  [ -e "$dir/son_kayit.dubrik" ] && bad "son_kayit.dubrik still exists" || ok
  stop_app
}

# A long macro: Shift and the left button go down, then nothing for ten minutes.
write_held_macro() {
  write_macro "$1" '[0,0,1024,768]' '[{"t":0,"e":"move","x":300,"y":300},{"t":10,"e":"down","x":300,"y":300,"b":1},{"t":20,"e":"kdown","vk":160,"sc":42},{"t":30,"e":"move","x":400,"y":420},{"t":600000,"e":"up","x":400,"y":420,"b":1}]'
}

# Expects the observer to have seen Shift released and then the left button released at the
# place where it went down.
expect_released() {
  local lines
  lines=$(marked)
  expect_match "$1: Shift released" "$lines" $'257 0 0 160'
  expect_match "$1: button released where pressed" "$(echo "$lines" | tail -n 1)" '^514 300 300 '
}

stop_keys() {
  local how
  for how in Escape F10; do
    begin "stop_with_$how"
    write_held_macro "$dir/son_kayit.dubrik"
    start_app || continue
    start_observer
    key F11
    wait_marked 4
    dump
    expect_match "$how: playing" "$(get status)" '^▶ Oynatılıyor'
    expect "$how: only Stop enabled" "$(get c101.enabled)$(get c102.enabled)$(get c103.enabled)$(get c110.enabled)" "0100"
    key "$how"
    wait_status '^■ Oynatma durduruldu$' 50 || bad "$how did not stop the playback: $(get status)"
    sleep 0.3
    stop_observer
    expect_released "$how"
    stop_app
  done
}

# A playback holds Ctrl down while another program has the focus; a physical Esc stops it and
# neither the press nor the release of Esc reaches that program (Ctrl+Esc would open Start).
stop_key_stays_ours() {
  begin stop_key_stays_ours
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":300,"y":300},{"t":10,"e":"kdown","vk":162,"sc":29},{"t":600000,"e":"kup","vk":162,"sc":29}]'
  start_app || return
  rm -f "$dir/keys.txt" "$dir/keys.txt.ready"
  wine "$build/tests/probe.exe" keylog "$(winpath "$dir/keys.txt")" >/dev/null 2>&1 &
  local logger=$!
  for _ in $(seq 1 100); do [ -f "$dir/keys.txt.ready" ] && break; sleep 0.1; done
  sleep 0.5
  # Plain xdotool here: giving the X focus to the desktop would take it from the other program.
  xdotool key F11
  # The other program sees the macro's Ctrl go down: it has the focus.
  for _ in $(seq 1 100); do grep -qx '256 17' "$dir/keys.txt" && break; sleep 0.1; done
  expect "the other program got the macro's Ctrl" "$(grep -cx '256 17' "$dir/keys.txt")" "1"
  xdotool key Escape
  wait_status '^■ Oynatma durduruldu$' 50 || bad "Esc did not stop the playback: $(get status)"
  sleep 0.5
  expect "Ctrl released at the stop" "$(grep -cx '257 17' "$dir/keys.txt")" "1"
  expect "no Esc reached the other program during the playback" "$(grep -c ' 27$' "$dir/keys.txt")" "0"
  # Once the playback is over, Esc reaches it again.
  xdotool key Escape
  for _ in $(seq 1 30); do grep -qx '256 27' "$dir/keys.txt" && break; sleep 0.1; done
  expect "Esc after the playback reaches the other program" "$(grep -cx '256 27' "$dir/keys.txt")" "1"
  kill "$logger" 2>/dev/null
  wait "$logger" 2>/dev/null
  stop_app
}

restart_with_damage() {
  begin damaged_files
  printf '{"repeat": 5, "loop": tr' >"$dir/dubrik_ayar.json"
  printf '{"version":1,"events":[{"t":0,"e":"move"' >"$dir/son_kayit.dubrik"
  start_app || return
  dump
  expect "damaged settings give the defaults" "$(get c104.text)" "1"
  expect "damaged last recording: no macro" "$(get info)" 'Kayıt yok\nEsc (elle) ya da F10 oynatmayı durdurur.'
  probe dialog "$(winpath "$dir/dialog.txt")"
  expect "no message box" "$(cat "$dir/dialog.txt")" "dialog=none"
  stop_app
}

dialogs() {
  begin dialogs
  write_macro "$dir/iyi.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":10,"y":10},{"t":5,"e":"kdown","vk":65,"sc":30},{"t":9,"e":"kup","vk":65,"sc":30}]'
  printf '{"version":1,"events":[{"t":0,"e":"mo' >"$dir/bozuk.dubrik"
  start_app || return
  # Open a good file.
  click_ctrl 110
  wait_dialog "Kayıt aç" || return
  xdotool type --delay 20 "$(winpath "$dir/iyi.dubrik")"
  xdotool key Return
  wait_status '^Kayıt yüklendi$' 50 || bad "open: $(get status)"
  expect "panel after open" "$(get info)" 'Kayıt: iyi.dubrik\n3 olay · 0 tıklama · 1 tuş · 1 hareket · süre 0.0 sn\nEsc (elle) ya da F10 oynatmayı durdurur.'
  # Open a damaged file: a message box with the error's text, and the macro stays.
  click_ctrl 110
  wait_dialog "Kayıt aç" || return
  xdotool type --delay 20 "$(winpath "$dir/bozuk.dubrik")"
  xdotool key Return
  wait_dialog "Kayıt açılamadı" || return
  expect_match "message box text" "$(cat "$dir/dialog.txt")" '=dosya okunamadı: .+'
  shot message_box
  xdotool key Return
  for _ in $(seq 1 50); do probe dialog "$(winpath "$dir/dialog.txt")" || break; sleep 0.1; done
  dump
  expect_match "macro kept" "$(get info)" '^Kayıt: iyi.dubrik'
  # Save as proposes a dated name; a typed path is saved.
  click_ctrl 111
  wait_dialog "Kaydı farklı kaydet" || return
  expect_match "proposed name" "$(cat "$dir/dialog.txt")" '=kayit_[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}\.dubrik'
  xdotool key ctrl+a BackSpace
  xdotool type --delay 20 "$(winpath "$dir/yeni.dubrik")"
  xdotool key Return
  wait_status '^✓ Kaydedildi: yeni.dubrik$' 50 || bad "save: $(get status)"
  expect "saved bytes" "$(cat "$dir/yeni.dubrik")" "$(cat "$dir/iyi.dubrik")"
  [ -e "$dir/son_kayit.dubrik" ] && bad "Save as wrote the last recording" || ok
  stop_app
}

# F9 and F11 pressed while the real "Aç…" dialog is open start nothing, and the file chosen
# then opens in Idle; before, a recording ran under the idle controls and replaced the file.
hotkeys_under_dialog() {
  begin hotkeys_under_dialog
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":500,"y":500},{"t":900,"e":"move","x":510,"y":510}]'
  write_macro "$dir/iyi.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":10,"y":10},{"t":5,"e":"kdown","vk":65,"sc":30},{"t":9,"e":"kup","vk":65,"sc":30}]'
  start_app || return
  dump
  expect "the window accepts dropped files" "$(get acceptfiles)" "1"
  click_ctrl 110
  wait_dialog "Kayıt aç" || return
  key F11
  sleep 0.8
  dump
  expect "F11 under the dialog starts nothing" "$(get status)" "Hazır"
  key Escape
  for _ in $(seq 1 50); do probe dialog "$(winpath "$dir/dialog.txt")" || break; sleep 0.1; done
  click_ctrl 110
  wait_dialog "Kayıt aç" || return
  key F9
  sleep 0.8
  dump
  expect "F9 under the dialog starts nothing" "$(get status)" "Hazır"
  xdotool type --delay 20 "$(winpath "$dir/iyi.dubrik")"
  xdotool key Return
  wait_status '^Kayıt yüklendi$' 50 || bad "open: $(get status)"
  expect "Idle controls after the dialog" \
    "$(get c101.enabled)$(get c102.enabled)$(get c103.enabled)$(get c110.enabled)" "1011"
  key F10
  sleep 0.5
  dump
  expect "F10 then finds nothing to stop" "$(get status)" "Kayıt yüklendi"
  expect_match "the opened macro is not replaced" "$(get info)" '^Kayıt: iyi.dubrik\\n3 olay'
  stop_app
}

hotkey_taken() {
  begin hotkey_taken
  wine "$build/tests/probe.exe" hold-hotkey 0x79 "$(winpath "$dir/holding")" >/dev/null 2>&1 &
  local holder=$!
  for _ in $(seq 1 100); do [ -f "$dir/holding" ] && break; sleep 0.1; done
  start_app || return
  dump
  expect "hotkey warning" "$(get info)" 'Kayıt yok\nUyarı: F10 kısayolu başka bir programda kullanılıyor; düğmeleri kullanın.'
  click_ctrl 101
  wait_status '^● Kaydediliyor' 30 || bad "the Record button did not start a recording"
  xdotool mousemove 700 600 click 1
  sleep 0.3
  click_ctrl 102
  wait_status '^✓ Kayıt tamam' 30 || bad "the Stop button did not stop: $(get status)"
  stop_app
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
}

screen_warning() {
  begin screen_warning
  write_macro "$dir/son_kayit.dubrik" '[0,0,1920,1080]' '[{"t":0,"e":"move","x":10,"y":10},{"t":5,"e":"move","x":20,"y":20}]'
  start_app || return
  key F11
  wait_status '^✓ Oynatma bitti$' 50 || bad "the playback did not end: $(get status)"
  expect "screen warning" "$(get info)" 'Kayıt: son kayıt\n2 olay · 0 tıklama · 0 tuş · 2 hareket · süre 0.0 sn\nSon oynatma: 0 bekleme, toplam 0,0 sn\nDikkat: kayıt 1920x1080 ekranda yapılmış, şu an 1024x768 — tıklamalar kayabilir.'
  stop_app
}

close_while_busy() {
  begin close_while_recording
  start_app || return
  click_ctrl 104
  xdotool key End BackSpace 3
  key F9
  wait_status '^● Kaydediliyor' 30
  xdotool mousemove 800 600 click 1
  stop_app
  [ -e "$dir/son_kayit.dubrik" ] && bad "the discarded recording was saved" || ok
  expect_match "settings written" "$(cat "$dir/dubrik_ayar.json")" '"repeat": 3,'

  begin close_while_playing
  write_held_macro "$dir/son_kayit.dubrik"
  start_app || return
  start_observer
  key F11
  wait_marked 4
  stop_app
  sleep 0.3
  stop_observer
  expect_released "close"
}

# Files dropped on the window as a file manager drops them (XDND, which Wine turns into
# WM_DROPFILES): in Idle a good file opens and a damaged one shows the message box, as "Aç…"
# does; during a recording a drop changes nothing.
drop_files() {
  begin drop_files
  write_macro "$dir/iyi.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":10,"y":10},{"t":5,"e":"kdown","vk":65,"sc":30},{"t":9,"e":"kup","vk":65,"sc":30}]'
  write_macro "$dir/diger.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":20,"y":20}]'
  printf '{"version":1,"events":[{"t":0,"e":"mo' >"$dir/bozuk.dubrik"
  start_app || return
  dump
  # The point: the information panel, near the bottom of the window.
  local w x y h
  w=$(get window)
  IFS=, read -r x y w h <<<"$w"
  x=$((x + w / 2))
  y=$((y + h - 40))
  drop() { "$src/tests/e2e/xdnd_drop.py" "$dir/$1" "$x" "$y" || bad "the drop of $1 was not taken"; }

  drop iyi.dubrik
  wait_status '^Kayıt yüklendi$' 50 || bad "drop in Idle: $(get status)"
  expect "panel after the drop" "$(get info)" 'Kayıt: iyi.dubrik\n3 olay · 0 tıklama · 1 tuş · 1 hareket · süre 0.0 sn\nEsc (elle) ya da F10 oynatmayı durdurur.'
  shot dropped

  drop bozuk.dubrik
  wait_dialog "Kayıt açılamadı" || return
  expect_match "message box text" "$(cat "$dir/dialog.txt")" '=dosya okunamadı: .+'
  xdotool key Return
  for _ in $(seq 1 50); do probe dialog "$(winpath "$dir/dialog.txt")" || break; sleep 0.1; done
  dump
  expect_match "macro kept after the damaged drop" "$(get info)" '^Kayıt: iyi.dubrik\\n'

  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  local before
  before=$(get info)
  drop diger.dubrik
  drop bozuk.dubrik
  # Nothing may come of the drops; give them time to show.
  for _ in $(seq 1 20); do
    dump
    [[ "$(get status)" =~ ^●\ Kaydediliyor ]] && [ "$(get info)" == "$before" ] || break
    probe dialog "$(winpath "$dir/dialog.txt")" && break
    sleep 0.1
  done
  expect_match "still recording after the drops" "$(get status)" '^● Kaydediliyor'
  expect "panel unchanged by the drops" "$(get info)" "$before"
  probe dialog "$(winpath "$dir/dialog.txt")"
  expect "no message box for the drops" "$(cat "$dir/dialog.txt")" "dialog=none"
  xdotool mousemove 700 600
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect_match "the recording is the macro" "$(get info)" '^Kayıt: son kayıt \('
  stop_app
}

# Waits up to thirty seconds for dubrik.exe to end without being asked to close.
wait_app_ended() {
  for _ in $(seq 1 300); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$app_pid" 2>/dev/null; then
    bad "$1"
    kill "$app_pid"
  else
    ok
  fi
  wait "$app_pid" 2>/dev/null
  app_pid=""
}

# The log-off that Wine itself performs: every window of the prefix gets WM_QUERYENDSESSION and
# WM_ENDSESSION(TRUE), then every process of the prefix is ended. A recording is kept as F10
# would keep it, and the options of the controls are written.
logoff_while_recording() {
  begin logoff_while_recording
  start_app || return
  # An option that differs from its default must reach the file.
  click_ctrl 105
  dump
  expect "repeat-forever ticked" "$(get c105.checked)" "1"
  [ -e "$dir/dubrik_ayar.json" ] && bad "the options were written before the log-off" || ok
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove 600 400
  sleep 0.2
  xdotool mousemove 650 450 click 1
  sleep 0.2
  key a b
  wait_status 'Kaydediliyor… ([7-9]|[1-9][0-9]+) olay' 30 || bad "the recording did not count: $(get status)"
  shot logoff_recording
  wineboot --end-session >/dev/null 2>&1
  wait_app_ended "dubrik.exe outlived the log-off"
  local file="$dir/son_kayit.dubrik"
  if [ -e "$file" ]; then
    ok
    # The events of the recording, one "kind key x y" line each.
    local events
    events=$(python3 -c '
import json, sys
for e in json.load(open(sys.argv[1]))["events"]:
    print(e["e"], e.get("vk", e.get("b", "")), e.get("x", ""), e.get("y", ""))' "$file" 2>&1)
    expect_match "the click kept" "$events" $'down 1 650 450\nup 1 650 450'
    expect_match "the keys kept" "$events" $'kdown 65  \nkup 65  \nkdown 66  \nkup 66  '
    expect_match "the first move kept" "$events" $'^move  600 400\n'
    if [[ "$events" =~ k(down|up)\ 12[012] ]]; then bad "a hotkey was recorded"; else ok; fi
    expect_match "every event kept (7 or more)" "$(wc -l <<<"$events")" '^([7-9]|[1-9][0-9]+)$'
  else
    bad "the recording was not kept"
  fi
  expect "options written at the log-off" "$(cat "$dir/dubrik_ayar.json" 2>&1)" "$(printf '{\n  "repeat": 1,\n  "loop": true,\n  "speed": 2,\n  "pause": 0,\n  "moves": true,\n  "topmost": true,\n  "waitscreen": true\n}')"
}

# A macro that holds Shift, Ctrl and the left button for ten minutes, repeated until stopped.
write_holding_loop() {
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":300,"y":300},{"t":10,"e":"kdown","vk":16,"sc":42},{"t":20,"e":"kdown","vk":17,"sc":29},{"t":30,"e":"down","x":300,"y":300,"b":1},{"t":600000,"e":"move","x":400,"y":420}]'
  printf '{\n  "repeat": 1,\n  "loop": true,\n  "speed": 2,\n  "pause": 0,\n  "moves": true,\n  "topmost": true\n}' >"$dir/dubrik_ayar.json"
}

# The presses of write_holding_loop, as the observer logs them, and their releases. Its move
# shows only when the pointer was elsewhere, so presses are compared without moves.
held_presses=$'256 0 0 16\n256 0 0 17\n513 300 300 0'
held_releases=$'257 0 0 16\n257 0 0 17\n514 300 300 0'
presses() { marked | grep -v '^512 '; }
# Waits up to ten seconds until the observer has seen N presses or releases of Dubrik.
wait_presses() { wait_seen "$1" presses "presses and releases"; }

# Log-off during an endless playback that holds keys: the window returns from WM_ENDSESSION only
# after the playback has let go of all of them, for the process may be ended right after.
logoff_while_playing() {
  begin logoff_while_playing
  write_holding_loop
  start_app || return
  start_observer
  key F11
  wait_presses 3
  dump
  expect_match "playing" "$(get status)" '^▶ Oynatılıyor'
  expect "Shift, Ctrl and the left button held" "$(presses)" "$held_presses"
  local answer
  # The probe ends the process as soon as WM_ENDSESSION returns.
  answer=$(logoff)
  echo "   log-off: ${answer//$'\n'/; }"
  expect_match "the log-off agreed to" "$answer" '^query=1 end_ms=[0-9]+'$'\n''qpc=[0-9]+ [0-9]+ [0-9]+$'
  wait_app_ended "dubrik.exe outlived the log-off"
  sleep 0.5
  stop_observer
  let_go
  # What the playback injected from the query on, placed before or after the end of the process
  # on the counter that the probe and the observer share: the three releases, before the end,
  # and nothing after them.
  local query ended
  read -r query _ ended <<<"$(sed -n 's/^qpc=//p' <<<"$answer")"
  expect "released before the process was ended, nothing injected after" \
    "$(since_qpc "${query:-0}" "${ended:-0}" | sort)" "$(sed 's/^/before /' <<<"$held_releases")"
}

# The inputs of Dubrik that the observer saw from the counter value $1 on, as "before|after
# message x y data" lines, placed against the counter value $2; each line's time follows.
since_qpc() {
  local origin freq
  read -r origin freq <"$dir/observed.txt.ready"
  awk -v o="$origin" -v f="$freq" -v from="$1" -v to="$2" '
    BEGIN { from = (from - o) * 1000 / f; to = (to - o) * 1000 / f }
    $7 == "44756272696b2101" && $1 >= from {
      print ($1 <= to ? "before" : "after"), $2, $3, $4, $5
      printf "   %s at %+.1f ms from the query\n", $2 " " $5, $1 - from >"/dev/stderr"
    }' "$dir/observed.txt"
}

# Lets go of what a failed scenario may have left held, so that the next ones start clean: Wine
# takes a release only for a key or button it holds down, so each is pressed and released, the
# button on an empty spot of the desktop.
let_go() {
  key Shift_L Control_L
  xdotool mousemove 1000 740 click 1
}

# A log-off that another program cancels: the playback it stopped stays stopped, the window
# stays usable, and a recording goes on.
logoff_cancelled() {
  begin logoff_cancelled
  write_holding_loop
  start_app || return
  start_observer
  key F11
  wait_presses 3
  local answer
  answer=$(logoff cancel)
  expect_match "the log-off agreed to" "$answer" '^query=1 '
  wait_status '^■ Oynatma durduruldu$' 50 || bad "the playback was not stopped: $(get status)"
  expect "Idle controls" "$(get c101.enabled)$(get c102.enabled)$(get c103.enabled)$(get c110.enabled)" "1011"
  sleep 0.3
  expect "released at the stop" "$(presses | tail -n 3 | sort)" "$held_releases"
  kill -0 "$app_pid" 2>/dev/null && ok || bad "dubrik.exe ended"
  # It plays again, and Esc stops it.
  key F11
  wait_presses 9
  dump
  expect_match "plays again" "$(get status)" '^▶ Oynatılıyor'
  expect "presses again" "$(presses | sed -n '7,9p')" "$held_presses"
  key Escape
  wait_status '^■ Oynatma durduruldu$' 50 || bad "Esc did not stop the second playback: $(get status)"
  stop_observer
  # A recording goes on through a cancelled log-off.
  local macro
  macro=$(cat "$dir/son_kayit.dubrik")
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove 700 600 click 1
  logoff cancel >/dev/null
  sleep 0.5
  dump
  expect_match "still recording" "$(get status)" '^● Kaydediliyor'
  expect "the last recording not replaced" "$(cat "$dir/son_kayit.dubrik")" "$macro"
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  stop_app
}

# A click into another program and a typed line, played back while that program comes only
# seconds after F11: the playback waits for its window, and the line ends up in it as recorded.
wait_for_window() {
  begin wait_for_window
  local line="Merhaba dunya 15" x y w h
  start_app || return
  start_editor 0
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; stop_app; return; }
  read -r x y w h <"$dir/editor.txt.ready"
  x=$((x + w / 2))
  y=$((y + h / 2))
  dump
  local dx dy dw dh
  IFS=, read -r dx dy dw dh <<<"$(get window)"
  if ((x >= dx && x < dx + dw && y >= dy && y < dy + dh)); then
    bad "Dubrik's window ($dx,$dy ${dw}x$dh) covers the editor's point $x,$y"
  fi
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove "$x" "$y"
  sleep 0.2
  xdotool click 1
  sleep 0.3
  xdotool type --delay 40 "$line"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  shot window_recorded
  expect "the editor got the line while recording" "$(stop_editor)" "$line"
  # The program named once, just before the click that went to it: the keys went to it too.
  expect "focus events of the recording" "$(python3 -c '
import json, sys
events = json.load(open(sys.argv[1]))["events"]
for i, e in enumerate(events):
    if e["e"] == "focus":
        after = events[i + 1] if i + 1 < len(events) else {}
        print(e.get("p", ""), e.get("w", ""), e["t"] == after.get("t"), after.get("e"))
' "$dir/son_kayit.dubrik")" "notepadish.exe DubrikTestEditor True down"

  # The editor's window comes three seconds after F11, once Wine has started it.
  start_editor 3000
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish$' 30 ||
    bad "no status for the wait: $(get status)"
  shot window_awaited
  wait_editor 200 || bad "the editor did not appear for the playback"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status)"
  shot window_played
  expect "the editor got the line from the playback" "$(stop_editor)" "$line"
  # The account beside the program: one wait, for the window, of about the three seconds.
  expect "the account's waits for a window" "$(python3 -c '
import re, sys
text = open(sys.argv[1], "rb").read()
assert text.startswith(b"\xef\xbb\xbf") and b"\n" not in text.replace(b"\r\n", b"")
rows = [r.split("\t") for r in text[3:].decode().split("\r\n") if r.count("\t") == 4]
waits = [r for r in rows if r[2] == "pencere"]
secs = [float(r[3].split()[0].replace(",", ".")) for r in waits]
print(len(waits), all(1.5 <= s <= 6.0 for s in secs), waits[0][1] if waits else "")
' "$dir/son_oynatma.txt" 2>&1)" "1 True Tık: notepadish"
  # "Rapor…" opens the report window: the same wait in its list, and in the screenshot.
  dump
  local rx ry
  IFS=, read -r rx ry <<<"$(get c114.center)"
  xdotool mousemove "$rx" "$ry" click 1
  sleep 1.5
  dump
  expect "the report window" "$(get report.title)" "Oynatma raporu"
  expect "the report's columns" "$(get report.header)" "$(printf 'Zaman\tAdım\tBeklenen\tSüre\tSonuç')"
  expect "the report's column headers shown" "$(get report.header_visible)" "1"
  # As many rows as the file has steps: a key that a busy machine sent late is a step in both.
  expect "the report's rows" "$(get report.rows)" \
    "$(($(grep -ac $'^[^\t]*\t[^\t]*\t[^\t]*\t[^\t]*\t' "$dir/son_oynatma.txt") - 1))"
  expect "the report's wait for the window" "$(get report.row1 | cut -f2-3)" "$(printf 'Tık: notepadish\tpencere')"
  expect "the report's wait as the file's" "$(get report.row1)" "$(grep -a $'\tpencere\t' "$dir/son_oynatma.txt" | tr -d '\r')"
  # A click on the wait's row chooses it.
  IFS=, read -r rx ry <<<"$(get report.row1.center)"
  xdotool mousemove "$rx" "$ry" click 1
  sleep 0.5
  dump
  expect "the report's row chosen by a click" "$(get report.chosen)" "1"
  shot report_window
  stop_app
}

# The program a click was recorded on never comes: the playback gives up after 30 seconds of
# waiting, says which program it waited for, and plays nothing of what follows.
# Waits up to a minute from $1 (date +%s%N) while the playback lasts, then prints how many ms
# it lasted.
await_playback_end() {
  while (($(date +%s%N) - $1 < 60000000000)); do
    dump
    [[ "$(get status)" =~ ^▶ ]] || break
    sleep 0.2
  done
  echo $((($(date +%s%N) - $1) / 1000000))
}

window_never_comes() {
  begin window_never_comes
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":770,"y":460},{"t":10,"e":"focus","p":"notepadish.exe","w":"DubrikTestEditor"},{"t":10,"e":"down","x":770,"y":460,"b":1},{"t":60,"e":"up","x":770,"y":460,"b":1},{"t":200,"e":"kdown","vk":65,"sc":30},{"t":250,"e":"kup","vk":65,"sc":30}]'
  start_app || return
  start_observer
  local begun waited
  begun=$(date +%s%N)
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish\.exe$' 30 ||
    bad "no status for the wait: $(get status)"
  local warning='Dikkat: beklenen pencere gelmedi \(notepadish\.exe\) — oynatma durduruldu\.$'
  waited=$(await_playback_end "$begun")
  shot window_never_came
  expect_match "the warning" "$(get info)" "$warning"
  expect_match "the playback is over" "$(get status)" '^■ Oynatma durduruldu$'
  if ((waited >= 30000)); then ok; else bad "the playback gave up after $waited ms"; fi
  sleep 0.3
  stop_observer
  expect "nothing pressed after the wait" "$(marked | awk '$1 == 513 || $1 == 256' | wc -l)" "0"
  stop_app
}

# The "focus" events of the last recording, one line each: program, class, title.
recorded_targets() {
  python3 -c '
import json, sys
for e in json.load(open(sys.argv[1]))["events"]:
    if e["e"] == "focus":
        print(e.get("p", ""), e.get("w", ""), e.get("n", ""))
' "$dir/son_kayit.dubrik"
}

# Starts a recording and clicks into the middle of the editor.
record_into_editor() {
  local x y w h
  read -r x y w h <"$dir/editor.txt.ready"
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove $((x + w / 2)) $((y + h / 2))
  sleep 0.2
  xdotool click 1
  sleep 0.3
}

# A key in one program opens another program's window, and the line typed next is meant for
# it. Played back while that window comes 3 s after the key, the line waits for it and none of
# it goes to the window that was in front before.
key_opens_late_window() {
  begin key_opens_late_window
  local line="Gec gelen pencere"
  start_app || return
  start_editor 0 --ctrl-p 0
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; stop_app; return; }
  record_into_editor
  key ctrl+p
  wait_file "$dir/editor.txt.other.ready" 100 || bad "the other editor did not appear"
  sleep 0.3
  xdotool type --delay 40 "$line"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  touch "$dir/editor.txt.other.stop"
  expect "the editor got nothing while recording" "$(stop_editor)" ""
  wait_file "$dir/editor.txt.other" 100
  expect "the other editor got the line while recording" "$(cat "$dir/editor.txt.other")" "$line"
  expect "focus events of the recording" "$(recorded_targets)" \
    "$(printf 'notepadish.exe DubrikTestEditor notepadish\nnotepadish.exe DubrikTestOther notepadish')"

  start_editor 0 --ctrl-p 3000
  wait_editor || bad "the editor did not appear for the playback"
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish$' 100 ||
    bad "no status for the wait: $(get status)"
  shot late_window_awaited
  wait_file "$dir/editor.txt.other.ready" 300 || bad "the other editor did not appear"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status)"
  touch "$dir/editor.txt.other.stop"
  expect "the editor in front before got nothing" "$(stop_editor)" ""
  wait_file "$dir/editor.txt.other" 100
  expect "the late window got the line" "$(cat "$dir/editor.txt.other" 2>/dev/null)" "$line"
  stop_app
}

# Ctrl+N opens a second window of the same program and class while the first keeps taking
# input. Played back while the second window comes 3 s late, the line meant for it waits for
# it instead of going into the first window, which has the same name.
second_window_late() {
  begin second_window_late
  start_app || return
  start_editor 0 --ctrl-n 0
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; stop_app; return; }
  record_into_editor
  xdotool type --delay 40 "bir"
  key ctrl+n
  sleep 1
  xdotool type --delay 40 "iki"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the first window's text while recording" "$(stop_editor)" "bir"
  expect "the second window's text while recording" "$(cat "$dir/editor.txt.2" 2>/dev/null)" "iki"
  expect "a second focus event of the same name" "$(recorded_targets)" \
    "$(printf 'notepadish.exe DubrikTestEditor notepadish\nnotepadish.exe DubrikTestEditor notepadish')"

  start_editor 0 --ctrl-n 3000
  wait_editor || bad "the editor did not appear for the playback"
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish$' 100 ||
    bad "no status for the wait: $(get status)"
  shot second_window_awaited
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status)"
  expect "the first window's text from the playback" "$(stop_editor)" "bir"
  expect "the second window's text from the playback" "$(cat "$dir/editor.txt.2" 2>/dev/null)" "iki"
  stop_app
}

# Dubrik's own window lies over the point of the first click, and the program of that click
# opens over it $2 ms after F11 (scenario $1): the playback waits for it as for any window that
# has not come, and the click and the keys go to that program.
play_under_own_window() {
  begin "$1"
  printf '{"repeat": 1, "loop": false, "speed": 1, "pause": 0, "moves": false, "topmost": false}' \
    >"$dir/dubrik_ayar.json"
  start_app || return
  dump
  local dx dy dw dh px py
  IFS=, read -r dx dy dw dh <<<"$(get window)"
  px=$((dx + dw / 2))
  py=$((dy + dh / 2))
  stop_app
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' "[{\"t\":0,\"e\":\"focus\",\"p\":\"notepadish.exe\",\"w\":\"DubrikTestEditor\",\"n\":\"notepadish\"},{\"t\":0,\"e\":\"down\",\"x\":$px,\"y\":$py,\"b\":1},{\"t\":50,\"e\":\"up\",\"x\":$px,\"y\":$py,\"b\":1},{\"t\":300,\"e\":\"kdown\",\"vk\":65,\"sc\":30},{\"t\":340,\"e\":\"kup\",\"vk\":65,\"sc\":30},{\"t\":400,\"e\":\"kdown\",\"vk\":66,\"sc\":48},{\"t\":440,\"e\":\"kup\",\"vk\":66,\"sc\":48}]"
  start_app || return
  # The editor opens over the middle of Dubrik's window.
  start_editor "$2" --at $((px - 100)) $((py - 100))
  wait_file "$dir/editor.txt.started" 300 || bad "the editor did not start"
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish \(Dubrik önünde\)$' 50 ||
    bad "no status saying that Dubrik's window is in the way: $(get status)"
  shot "$1"
  wait_editor $(($2 / 100 + 100)) || bad "the editor did not appear"
  wait_status '^✓ Oynatma bitti' 100 || bad "the playback did not end: $(get status) $(get info)"
  expect "the editor got the keys" "$(stop_editor)" "ab"
  stop_app
}

# Soon after F11...
own_window_in_the_way() { play_under_own_window own_window_in_the_way 2000; }
# ...and after longer than a glance: a program can take seconds to start, and Dubrik's window
# over the point is waited on for as long as any window that has not come.
own_window_long_in_the_way() { play_under_own_window own_window_long_in_the_way 6000; }

# A click into the editor and a typed line, played back while the editor opens 2 s late at
# another place of the screen and in another size: the click lands on the same spot of it (the
# recorded point lies on the desktop then), and so does the line.
window_elsewhere() {
  begin window_elsewhere
  local line="Baska yerde"
  start_app || return
  start_editor 0
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; stop_app; return; }
  record_into_editor
  xdotool type --delay 40 "$line"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the editor got the line while recording" "$(stop_editor)" "$line"
  expect_match "the click's focus event holds the window's place" "$(python3 -c '
import json, sys
e = [e for e in json.load(open(sys.argv[1]))["events"] if e["e"] == "focus"][0]
print(e.get("x"), e.get("y"), e.get("cx"), e.get("cy"), e.get("mdpi"))
' "$dir/son_kayit.dubrik")" '^[0-9]+ [0-9]+ [0-9]+ [0-9]+ 96$'

  start_editor 2000 --at 60 380 --size 640 340
  wait_file "$dir/editor.txt.started" 300 || bad "the editor did not start"
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish$' 50 ||
    bad "no status for the wait: $(get status)"
  wait_editor 100 || bad "the editor did not appear"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
  shot window_elsewhere
  expect "the editor elsewhere got the line" "$(stop_editor)" "$line"
  stop_app
}

# A click into the editor, a word and a click on the editor's button, played back while the
# editor comes 2 s late at another place and moves itself after the first click, as programs
# that restore their place do: between the two clicks. Each click finds the window where it lies
# then, and the button is pressed.
window_moves_itself() {
  begin window_moves_itself
  local word="tasindi" button
  start_app || return
  start_editor 0 --button
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; stop_app; return; }
  record_into_editor
  xdotool type --delay 40 "$word"
  sleep 0.3
  button=$(centre_of "$dir/editor.txt.ready" 2)
  xdotool mousemove ${button% *} ${button#* }
  sleep 0.2
  xdotool click 1
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the editor's text while recording" "$(stop_editor)" "$word!"
  # The window did not move while recording: it is named once, before the first click.
  expect "focus events of the recording" "$(recorded_targets)" \
    "notepadish.exe DubrikTestEditor notepadish"

  start_editor 2000 --button --at 60 400 --move-after told 540 40
  wait_file "$dir/editor.txt.started" 300 || bad "the editor did not start"
  key F11
  wait_status '^▶ Pencere bekleniyor: notepadish$' 50 ||
    bad "no status for the wait: $(get status)"
  wait_editor 100 || bad "the editor did not appear"
  # The window moves itself once the first click is in, a second before the next one is due.
  for _ in $(seq 1 100); do grep -q '^down' "$dir/editor.txt.log" 2>/dev/null && break; sleep 0.1; done
  touch "$dir/editor.txt.move"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
  shot window_moved_itself
  expect "the editor got the word and the button's mark" "$(stop_editor)" "$word!"
  # Else this run did not put the move between the clicks, and proved nothing of either.
  expect "the window moved between the two clicks" \
    "$(tr '\n' ' ' <"$dir/editor.txt.log" 2>/dev/null)" "down moved down "
  stop_app
}

# Records a click on OK in "Adım 1" and the word $1 typed into "Adım 2" as soon as it is up;
# sets first_key_gap to how many ms after the click the first key came.
record_dialog_word() {
  local word=$1 ok
  start_dialogs 0
  wait_file "$dir/dialogs.txt.ready" 100 ||
    { bad "the first dialog did not appear"; stop_dialogs >/dev/null; return 1; }
  ok=$(centre_of "$dir/dialogs.txt.ready" 2)
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove ${ok% *} ${ok#* }
  sleep 0.2
  xdotool click 1
  wait_file "$dir/dialogs.txt.2.ready" 20 || bad "the second dialog did not appear"
  xdotool type --delay 40 "$word"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "Adım 1's text while recording" "$(stop_dialogs)" ""
  expect "Adım 2's text while recording" "$(cat "$dir/dialogs.txt.2" 2>/dev/null)" "$word"
  expect "focus events of the recording" "$(recorded_targets)" \
    "$(printf 'dialogish.exe #32770 Adım 1\ndialogish.exe #32770 Adım 2')"
  first_key_gap=$(python3 -c '
import json, sys
events = json.load(open(sys.argv[1]))["events"]
down = [e for e in events if e["e"] == "down"][-1]
print(next(e["t"] for e in events if e["e"] == "kdown" and e["t"] >= down["t"]) - down["t"])
' "$dir/son_kayit.dubrik")
}

# A click on OK in one dialog brings the program's next dialog, of the same class (#32770) and
# another title, and a word is typed into it right after the click. Played back while the next
# dialog comes late, the keys wait for it: none goes to the dialog just clicked, though that one
# is still in front and its edit box takes text.
dialogs_in_a_row() {
  begin dialogs_in_a_row
  local word="ikinci" first_key_gap=""
  start_app || return
  # What is played back here is a key right after a click (within 500 ms of it): a word typed
  # later tests nothing of that. A busy machine may bring the dialog later: recorded again.
  for _ in 1 2 3; do
    record_dialog_word "$word" || { stop_app; return; }
    [[ "$first_key_gap" =~ ^[0-9]+$ ]] && ((first_key_gap < 500)) && break
  done
  if [[ "$first_key_gap" =~ ^[0-9]+$ ]] && ((first_key_gap < 500)); then ok
  else bad "the first key came '$first_key_gap' ms after the click"; fi

  # "Adım 2" comes only when the test says so, once the wait for it is seen.
  start_dialogs told
  wait_file "$dir/dialogs.txt.ready" 100 || bad "the first dialog did not appear for the playback"
  key F11
  wait_status '^▶ Pencere bekleniyor: Adım 2$' 200 || bad "no status for the wait: $(get status)"
  shot second_dialog_awaited
  touch "$dir/dialogs.txt.next"
  wait_file "$dir/dialogs.txt.2.ready" 100 || bad "the second dialog did not appear"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
  shot second_dialog_played
  expect "Adım 1 got nothing from the playback" "$(stop_dialogs)" ""
  expect "Adım 2 got the word from the playback" "$(cat "$dir/dialogs.txt.2" 2>/dev/null)" "$word"
  stop_app
}

# What the editor of --draw-late told of its drawing and of the presses on it, in their order.
drawing_log() { awk '{ printf "%s ", $1 }' "$dir/editor.txt.log" 2>/dev/null; }

# Records a click on the button of an editor that draws it at once (--draw-late 0), with a
# counter under it, and the word $1 typed into the box that the click opens: the pointer rests
# on the button first, as a user's does, so the picture of the spot shows its hover look. With
# $2 "already there", the pointer rests on the button before F9 and does not move after it.
# Checks what the recording did and kept.
record_drawn_click() {
  local word=$1 button
  start_editor 0 --draw-late 0 --counter
  wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; return 1; }
  button=$(centre_of "$dir/editor.txt.ready" 2)
  [ "${2:-}" == "already there" ] && xdotool mousemove ${button% *} ${button#* } && sleep 0.3
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  [ "${2:-}" == "already there" ] || xdotool mousemove ${button% *} ${button#* }
  sleep 0.5
  xdotool click 1
  sleep 0.3
  xdotool type --delay 40 "$word"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  shot "${scenario}_recorded"
  expect "the box got the word while recording" "$(stop_editor)" "$word"
  expect "one press, on the drawn button" "$(drawing_log)" "drawn down "
  # The press keeps a picture of its spot: 48x48 at 96 DPI, the point in its middle, and the
  # button's face in it with the hover look (luma 162; 219 without), read left of the label.
  expect "the press's picture" "$(python3 -c '
import base64, json, struct, sys, zlib
downs = [e for e in json.load(open(sys.argv[1]))["events"] if e["e"] == "down"]
if len(downs) != 1 or not downs[0].get("img"):
    sys.exit("downs: %d, img: %r" % (len(downs), downs[0].get("img") if downs else None))
e = downs[0]
png = base64.b64decode(e["img"])
chunks, at = {}, 8
while at < len(png):
    n, kind = struct.unpack(">I4s", png[at:at + 8])
    chunks[kind] = chunks.get(kind, b"") + png[at + 8:at + 8 + n]
    at += 12 + n
w, h, depth, colour = struct.unpack(">IIBB", chunks[b"IHDR"][:10])
if (depth, colour) != (8, 4):
    sys.exit("not grey and alpha: %d %d" % (depth, colour))
raw, rows, prev, bpp = zlib.decompress(chunks[b"IDAT"]), [], bytearray(w * 2), 2
for y in range(h):
    kind, line = raw[y * (w * 2 + 1)], bytearray(raw[y * (w * 2 + 1) + 1:(y + 1) * (w * 2 + 1)])
    for i in range(len(line)):
        a = line[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        p = a + b - c
        pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
        pred = [0, a, b, (a + b) // 2, a if pa <= pb and pa <= pc else b if pb <= pc else c][kind]
        line[i] = (line[i] + pred) & 255
    rows.append(line)
    prev = line
x, y = e["ix"] - 14, e["iy"] - 5
luma, alpha = rows[y][2 * x], rows[y][2 * x + 1]
print(w, h, e["ix"], e["iy"], "hover" if alpha and abs(luma - 162) <= 12 else "luma %d alpha %d" % (luma, alpha))
' "$dir/son_kayit.dubrik" 2>&1)" "48 48 24 24 hover"
}

# A click on a button that its program draws only a while after its window shows, and a word
# typed into the box that the click opens. Played back while the window is there at once and the
# button comes only once the wait for it is seen, the click waits until its spot looks as it did
# when recorded: the button with its hover look (the pointer is moved onto it first), though the
# counter beside it shows another number. Then the word reaches the box.
click_waits_for_drawing() {
  begin click_waits_for_drawing
  local word="cizildi"
  start_app || return
  record_drawn_click "$word" || { stop_app; return; }

  start_editor 0 --draw-late told --counter
  wait_editor || bad "the editor did not appear for the playback"
  key F11
  wait_status '^▶ Görüntü bekleniyor: notepadish$' 200 ||
    bad "no status for the wait: $(get status)"
  shot "${scenario}_awaited"
  touch "$dir/editor.txt.draw"
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
  shot "${scenario}_played"
  expect "the box got the word from the playback" "$(stop_editor)" "$word"
  expect "the press came after the drawing" "$(drawing_log)" "drawn down "
  stop_app
}

# The same with "Ekranı bekle" off: the click goes when it is due, on the spot where nothing is
# drawn yet, and the box it would have opened never takes the focus: the keys wait for their box
# and the playback stops with that warning, nothing typed; the window alone is waited for by
# the click.
click_without_screen_wait() {
  begin click_without_screen_wait
  local word="cizildi"
  printf '{"repeat": 1, "loop": false, "speed": 2, "pause": 0, "moves": true, "topmost": true, "waitscreen": false}' \
    >"$dir/dubrik_ayar.json"
  start_app || return
  dump
  expect "the box unticked" "$(get c113.checked)" "0"
  record_drawn_click "$word" || { stop_app; return; }

  start_editor 0 --draw-late told --counter
  wait_editor || bad "the editor did not appear for the playback"
  local begun
  begun=$(date +%s%N)
  key F11
  await_playback_end "$begun" >/dev/null
  expect "the playback stopped" "$(get status)" "■ Oynatma durduruldu"
  expect_match "the keys waited for their box" "$(get info)" \
    'Dikkat: yazılacak kutu seçili değil \(notepadish\) — oynatma durduruldu\.$'
  # The button comes after the playback; then the program's story is whole.
  touch "$dir/editor.txt.draw"
  for _ in $(seq 1 50); do grep -q '^drawn ' "$dir/editor.txt.log" 2>/dev/null && break; sleep 0.1; done
  expect "the box got nothing" "$(stop_editor)" ""
  expect "the press came before the drawing" "$(drawing_log)" "down drawn "
  stop_app
}

# The button is there but greyed out, as a control is until its program lets it be used: the
# click never goes, and once its spot has not looked as recorded for 30 s the playback stops with
# its warning, and shows the look waited for beside the screen as it was last read.
spot_never_as_recorded() {
  begin spot_never_as_recorded
  local word="gri" waited begun
  start_app || return
  record_drawn_click "$word" "already there" || { stop_app; return; }
  dump
  expect "no pictures before a stop" "$(get label.Kayıtta) $(get label.Şimdi)" "0 0"

  start_editor 0 --draw-late 0 --greyed --counter
  wait_editor || bad "the editor did not appear for the playback"
  begun=$(date +%s%N)
  key F11
  wait_status '^▶ Görüntü bekleniyor: notepadish$' 200 ||
    bad "no status for the wait: $(get status)"
  waited=$(await_playback_end "$begun")
  shot "${scenario}_stopped"
  expect "the playback stopped" "$(get status)" "■ Oynatma durduruldu"
  expect_match "the warning" "$(get info)" \
    'Dikkat: tıklanacak yer kayıttaki gibi görünmedi \(notepadish\) — oynatma durduruldu\.$'
  if ((waited >= 30000)); then ok; else bad "the playback gave up after $waited ms"; fi
  expect "the greyed button got no press" "$(drawing_log)" "drawn "
  expect "the box got nothing" "$(stop_editor)" ""
  # Both pictures drawn, neither a blank square; the hover look (a blue face) is darker than
  # the greyed one.
  expect "the pictures' labels" "$(get label.Kayıtta) $(get label.Şimdi)" "1 1"
  expect_match "two pictures of the spot, the recorded one the darker" \
    "$(get picture.Kayıtta) $(get picture.Şimdi)" '^[0-9]+ [0-9]+ [0-9]+ [0-9]+$'
  local rec_mean rec_sd now_mean now_sd
  read -r rec_mean rec_sd now_mean now_sd <<<"$(get picture.Kayıtta) $(get picture.Şimdi)"
  if ((rec_sd > 5 && now_sd > 5 && now_mean > rec_mean + 10)); then ok
  else bad "the pictures: recorded '$(get picture.Kayıtta)', last read '$(get picture.Şimdi)'"; fi
  stop_app
}


# --- Clicks on things that are ready but look otherwise than when recorded ---

# The form (formish.exe): MODE and options as in formish.cpp. Waits up to thirty seconds for
# its window.
start_form() {
  rm -f "$dir"/form.txt*
  wine "$build/tests/formish.exe" "$(winpath "$dir/form.txt")" "$@" >/dev/null 2>&1 &
  form_pid=$!
  wait_file "$dir/form.txt.ready" 300
}
# Ends the form and prints the text of the box that the click is for.
stop_form() {
  end_program "$form_pid" "$dir/form.txt"
  form_pid=""
}
# What the form told of itself, without the times: "event|event|...|".
form_log() { sed 's/ [0-9]*$//' "$dir/form.txt.log" 2>/dev/null | tr '\n' '|'; }
# The lines of the form's log that begin with $1, the same way.
form_log_of() { form_log | tr '|' '\n' | grep "^$1" | tr '\n' '|'; }
# The time in the form's log of the first line that is $1.
form_time_of() { awk -v e="$1" '{ t = $NF; $NF = ""; sub(/ $/, "") } $0 == e { print t; exit }' "$dir/form.txt.log" 2>/dev/null; }

# Chooses 10x, the last speed of the list, in Dubrik's window.
choose_10x() {
  click_ctrl 106
  sleep 0.3
  xdotool key End Return
  sleep 0.3
  dump
  expect "10x chosen" "$(get c106.sel)" "5"
}

# Prints, as "N ms", how late each press of the playback went against the macro's own time
# at speed $1, from the first input that the observer saw of the playback, matched with its
# event of the macro (a move to where the pointer already lay shows no record). A figure to
# read, not a check.
press_lateness() {
  python3 - "$dir/son_kayit.dubrik" "$dir/observed.txt" "$1" <<'PY'
import json, sys
kinds = {"move": "512", "down": "513", "up": "514", "kdown": "256", "kup": "257"}
events = [e for e in json.load(open(sys.argv[1]))["events"] if e["e"] in kinds]
seen = [l.split() for l in open(sys.argv[2]) if l.split()[6:7] == ["44756272696b2101"]]
speed = float(sys.argv[3])
downs = [e["t"] for e in events if e["e"] == "down"]
pressed = [float(l[0]) for l in seen if l[1] == "513"]
if not seen or len(pressed) != len(downs):
    sys.exit(print("no figure: %d presses recorded, %d seen" % (len(downs), len(pressed))))
def same(e, l):
    if kinds[e["e"]] != l[1]: return False
    if e["e"] in ("kdown", "kup"): return str(e["vk"]) == l[4]
    return (str(e["x"]), str(e["y"])) == (l[2], l[3])
origin = next((e["t"] for e in events if same(e, seen[0])), None)
if origin is None:
    sys.exit(print("no figure: the first input seen is not in the macro"))
first = float(seen[0][0])
print(", ".join("%.0f ms" % ((p - first) - (d - origin) / speed) for p, d in zip(pressed, downs)))
PY
}

# Waits while the playback lasts (up to a minute), then checks that it ended as it should,
# with no warning in the information panel.
expect_played() {
  local begun=$1
  await_playback_end "$begun" >/dev/null
  expect "$2: the playback's end" "$(get status)" "✓ Oynatma bitti"
  if [[ "$(get info)" == *Dikkat* ]]; then bad "$2: a warning: $(get info)"; else ok; fi
}

# Records a click at the point $1 $2 of the form, where the pointer rests first as a user's
# does, and the word $3 typed right after it.
record_form_click() {
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove "$1" "$2"
  sleep 0.5
  xdotool click 1
  sleep 0.3
  xdotool type --delay 40 "$3"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
}

# The point to click on the form's thing, from the "x y w h" in its ready file: over the text
# near the left end ("text") or in the middle ("centre").
form_point() {
  local x y w h
  read -r x y w h <"$dir/form.txt.ready"
  if [ "$1" == text ]; then echo $((x + 40)) $((y + h / 2)); else echo $((x + w / 2)) $((y + h / 2)); fi
}

# A form of MODE recorded as it starts, with a click at the point WHERE (see form_point) and a
# word typed after it; then played back, once at each speed of SPEEDS (2 is 1x, 5 is 10x),
# against the form started with OPTIONS, which give it its other look. The click must go and
# the word reach the box it is for, not the box "Not" that holds the focus until the click.
# The form's log, without its times, is REC_LOG while recording and PLAY_LOG at playback (the
# press, what the click did); the box's text with the word taken out is REC_TEXT and
# PLAY_TEXT ("" for a box that held nothing).
#   play_changed_form MODE WHERE OPTIONS SPEEDS REC_LOG REC_TEXT [PLAY_LOG PLAY_TEXT]
play_changed_form() {
  local mode=$1 where=$2 options=$3 speeds=$4 rec_log=$5 rec_text=$6
  local play_log=${7-$5} play_text=${8-$6} word="tamam" speed begun got
  start_app || return
  start_form "$mode" || { bad "the form did not appear"; stop_form >/dev/null; stop_app; return; }
  record_form_click $(form_point "$where") "$word"
  shot "${scenario}_recorded"
  expect "the log while recording" "$(form_log)" "$rec_log"
  got=$(stop_form)
  expect "the box's text while recording" "${got/$word/}" "$rec_text"
  expect "the box \"Not\" while recording" "$(cat "$dir/form.txt.sink" 2>/dev/null)" ""
  for speed in $speeds; do
    [ "$speed" == 2 ] || choose_10x
    # shellcheck disable=SC2086
    start_form "$mode" $options || bad "the form did not appear for the playback"
    start_observer
    begun=$(date +%s%N)
    key F11
    expect_played "$begun" "speed $speed"
    shot "${scenario}_played_$speed"
    sleep 0.3
    stop_observer
    echo "   speed $speed: the press went late by $(press_lateness "$([ "$speed" == 5 ] && echo 10 || echo 1)")"
    expect "speed $speed: the log of the playback" "$(form_log)" "$play_log"
    got=$(stop_form)
    if [[ "$got" == *"$word"* ]]; then ok; else bad "speed $speed: the word did not reach the box: '$got'"; fi
    expect "speed $speed: the box's text besides the word" "${got/$word/}" "$play_text"
    expect "speed $speed: the box \"Not\" got nothing" "$(cat "$dir/form.txt.sink" 2>/dev/null)" ""
  done
  stop_app
}

# The first row of a list (a mailbox) holds another mail at playback: two new ones came on
# top. The click on the first row still selects it, and the word goes to the box that the
# selection opens, at 1x and at 10x.
list_row_changed() {
  begin list_row_changed
  play_changed_form list text "--new-rows" "2 5" \
    "down|selected 0 Toplantı notları (Pazartesi)|" "" \
    "down|selected 0 Yeni: Kargonuz yola çıktı|"
}

# An edit box holds another text at playback: the click puts the caret into it and the word
# arrives there.
edit_text_changed() {
  begin edit_text_changed
  play_changed_form edit text "--other-text" "2" "down|focused|" "Ankara, Çankaya" \
    "down|focused|" "İzmir, Bornova 35040"
}

# The button was the default one (its thick frame) when recorded and is a plain one now.
default_button_gone() {
  begin default_button_gone
  play_changed_form default centre "--plain" "2" "down|clicked|" ""
}

# The button lies 6 px lower at playback, more than a comparison of the spot allows for.
button_moved() {
  begin button_moved
  play_changed_form moved centre "--lower 6" "2" "down|clicked|" ""
}

# Waits up to $2 tenths of a second for the form to log a line that is $1.
wait_form_log() {
  for _ in $(seq 1 "${2:-100}"); do
    form_log | tr '|' '\n' | grep -qx "$1" && return 0
    sleep 0.1
  done
  return 1
}

# A wizard in one window: "İleri" on page 1, page 2 half a second later, "İleri" again at the
# same spot, and a word typed into the box of page 3. The pointer rests on "İleri" throughout,
# as a user's does who waits for the next page. Then played back at 1x and at 10x against the
# wizard started with OPTIONS, where page 2 comes later and page 1 shows meanwhile what the
# options say. With WHEN "told", page 2 comes once Dubrik says that it waits for the answer to
# the first click (WAIT_STATUS, a pattern); else it comes on the wizard's own time. Either way
# the second click goes to page 2 and never to page 1 a second time, and page 3's box gets the
# word.
#   play_wizard WHEN WAIT_STATUS OPTIONS...
play_wizard() {
  local when=$1 awaited=$2 word="Deniz" speed begun next gap
  shift 2
  start_app || return
  start_form wizard --next 500 ||
    { bad "the wizard did not appear"; stop_form >/dev/null; stop_app; return; }
  next=$(form_point centre)
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove ${next% *} ${next#* }
  sleep 0.5
  xdotool click 1
  wait_form_log "page 2" 100 || bad "page 2 did not come while recording"
  sleep 0.5
  xdotool click 1
  wait_form_log "page 3" 100 || bad "page 3 did not come while recording"
  sleep 0.3
  xdotool type --delay 40 "$word"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  shot "${scenario}_recorded"
  expect "the wizard's log while recording" "$(form_log)" \
    "page 1|down 1|click 1|page 2|down 2|click 2|page 3|"
  expect "page 3's box while recording" "$(stop_form)" "$word"
  gap=$(python3 -c '
import json, sys
downs = [e["t"] for e in json.load(open(sys.argv[1]))["events"] if e["e"] == "down"]
print(downs[1] - downs[0] if len(downs) == 2 else "?")' "$dir/son_kayit.dubrik")
  echo "   recorded: the second click $gap ms after the first"

  for speed in 2 5; do
    [ "$speed" == 2 ] || choose_10x
    start_form wizard --next "$when" "$@" || bad "speed $speed: the wizard did not appear"
    start_observer
    begun=$(date +%s%N)
    key F11
    if [ "$when" == told ]; then
      # Once the first click is in and Dubrik says what it waits for, page 2 may come.
      wait_form_log "click 1" 300 || bad "speed $speed: the first click did not come"
      wait_status "$awaited" 200 || bad "speed $speed: no status for the wait: $(get status)"
      shot "${scenario}_awaited_$speed"
      touch "$dir/form.txt.next"
    fi
    expect_played "$begun" "speed $speed"
    shot "${scenario}_played_$speed"
    sleep 0.3
    stop_observer
    local shown clicked
    shown=$(form_time_of "page 2")
    clicked=$(form_time_of "click 2")
    echo "   speed $speed: the second click went ${clicked:-?} ms, page 2 came ${shown:-?} ms after the wizard showed;" \
      "lateness of the presses: $(press_lateness "$([ "$speed" == 5 ] && echo 10 || echo 1)")"
    expect "speed $speed: the clicks, each with the page it found" "$(form_log_of click)" \
      "click 1|click 2|"
    expect "speed $speed: the presses, each with the page it found" "$(form_log_of down)" \
      "down 1|down 2|"
    expect "speed $speed: page 3's box got the word" "$(stop_form)" "$word"
  done
  stop_app
}

# Page 1 stays drawn as it was until page 2 comes: "İleri" looks the same on both, so only the
# window's change after the first click tells that the program has answered it.
wizard_page_stays() {
  begin wizard_page_stays
  play_wizard told '^▶ Yanıt bekleniyor: formish$' --meanwhile same 0
  # The account of the last playback names the click that waited by its button's caption.
  expect "the account's click that waited for the answer" \
    "$(grep -a $'\tprogramın yanıtı\t' "$dir/son_oynatma.txt" | cut -f2)" "Tık: İleri > (formish)"
}

# The window goes blank as soon as it has the first click, until page 2.
wizard_page_blank() {
  begin wizard_page_blank
  play_wizard told '^▶ (Yanıt|Görüntü) bekleniyor: formish$' --meanwhile blank 0
}

# Page 1 is greyed out (disabled, "İleri" too) until page 2, which comes 2 s after the click,
# on the wizard's own timer.
wizard_page_greyed() {
  begin wizard_page_greyed
  play_wizard 2000 "" --meanwhile grey 0
}

# Page 1 stays as it was for 100 ms after the click, then the wizard shows its loading text
# with "İleri" still in place, until page 2: a change of the window that is not yet the answer.
wizard_loading_look() {
  begin wizard_loading_look
  play_wizard told '^▶ Yanıt bekleniyor: formish$' --meanwhile loading 100
}

# The form of three boxes (boxesish.exe), started with its arguments (see boxesish.cpp). It
# writes the boxes' texts to $dir/boxes.txt when it ends.
start_boxes() {
  rm -f "$dir"/boxes.txt*
  wine "$build/tests/boxesish.exe" "$(winpath "$dir/boxes.txt")" "$@" >/dev/null 2>&1 &
  boxes_pid=$!
  wait_file "$dir/boxes.txt.ready" 200 || bad "the form did not appear"
  sleep 0.3
}
# Activates the form with a click on its title bar, which gives the focus back to its box.
activate_boxes() {
  local x y w h
  read -r x y w h <"$dir/boxes.txt.ready"
  xdotool mousemove $((x + w / 2)) $((y - 35)) click 1
  sleep 0.3
}
# Ends the form and prints its three texts, "|" between them.
stop_boxes() {
  end_program "$boxes_pid" "$dir/boxes.txt" | paste -sd '|'
  boxes_pid=""
}
# The controls that the "focus" events of the last recording name, as "CLASS:ID" or "-".
recorded_controls() {
  python3 -c '
import json, sys
for e in json.load(open(sys.argv[1]))["events"]:
    if e["e"] == "focus":
        print(e.get("fc", "-") + (":" + str(e.get("fid", 0)) if "fc" in e else ""))
' "$dir/son_kayit.dubrik"
}
# Settings that play at a speed (2: 1x, 5: 10x), written before Dubrik starts.
write_speed() {
  printf '{"repeat": 1, "loop": false, "speed": %s, "pause": 0, "moves": false, "topmost": true}' \
    "$1" >"$dir/dubrik_ayar.json"
}

# The form puts the focus into box 2 once it has loaded, 2 s after it shows; until then the
# focus is in box 1. A word typed into box 2 waits for it at 1x and at 10x, and none of it goes
# into box 1.
box_focused_late() {
  begin box_focused_late
  local word="merhaba" speed
  write_speed 2
  start_app || return
  start_boxes 0
  activate_boxes
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool type --delay 100 "$word"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the form got the word in box 2 while recording" "$(stop_boxes)" "|$word|"
  expect "the recording names box 2" "$(recorded_controls)" "Edit:102"
  for speed in 2 5; do
    stop_app
    write_speed "$speed"
    start_app || return
    # Box 2 takes the focus 2 s after the form shows, and not before Dubrik has said it waits.
    start_boxes told
    key F11
    wait_status '^▶ Kutu bekleniyor: boxesish$' 100 ||
      bad "no status for the wait at speed $speed: $(get status)"
    shot "${scenario}_${speed}_awaited"
    touch "$dir/boxes.txt.focus"
    wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
    expect "the word went into box 2 at speed $speed" "$(stop_boxes)" "|$word|"
  done
  stop_app
}

# A form filled with Tab between its three boxes, played at 10x into a form that moves the
# focus 300 ms after each Tab: each word waits for its box.
box_tab_at_10x() {
  begin box_tab_at_10x
  write_speed 2
  start_app || return
  start_boxes -1
  activate_boxes
  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool type --delay 150 "ad"
  xdotool key --delay 150 Tab
  xdotool type --delay 150 "soyad"
  xdotool key --delay 150 Tab
  xdotool type --delay 150 "tel"
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the form got each word in its box while recording" "$(stop_boxes)" "ad|soyad|tel"
  expect "the recording names the three boxes" "$(recorded_controls | paste -sd ' ')" \
    "Edit:101 Edit:102 Edit:103"
  stop_app
  write_speed 5
  start_app || return
  start_boxes -1 --slow-tab 300
  key F11
  wait_status '^✓ Oynatma bitti' 150 || bad "the playback did not end: $(get status) $(get info)"
  expect "each word went into its box at 10x" "$(stop_boxes)" "ad|soyad|tel"
  stop_app
}

# ---------------------------------------------------------------------------------------------
# The command line: Dubrik started by a script, as Task Scheduler starts it.

# Runs the scenario's dubrik.exe with the given arguments in the background, from its folder;
# its exit code goes to $dir/cli.rc and what it tells the console to $dir/cli.err.
start_cli() {
  rm -f "$dir/cli.rc" "$dir/cli.err"
  (cd "$dir" && wine "$dir/dubrik.exe" "$@" 2>"$dir/cli.err" >/dev/null; echo $? >"$dir/cli.rc") &
}
# Waits up to $1 tenths of a second for it to end and prints its exit code ("running" if not).
cli_code() {
  if wait_file "$dir/cli.rc" "${1:-300}"; then sleep 0.1; cat "$dir/cli.rc"; else echo running; fi
}
# The marked key presses the observer saw, "ms vk" a line.
marked_key_downs() { awk '$7 == "44756272696b2101" && $2 == 256 { print $1, $5 }' "$dir/observed.txt"; }
# ms from the marked press of key $1 to that of key $2.
key_gap() {
  marked_key_downs | awk -v a="$1" -v b="$2" '$2 == a && !ta { ta = $1 } $2 == b && !tb { tb = $1 }
    END { if (ta && tb) printf "%d", tb - ta; else print "none" }'
}

# A click into the editor, then "a" and "b" at once and "c" two seconds later.
write_editor_macro() {
  local x y w h
  read -r x y w h <"$dir/editor.txt.ready"
  x=$((x + w / 2))
  y=$((y + h / 2))
  write_macro "$1" '[0,0,1024,768]' "[{\"t\":0,\"e\":\"move\",\"x\":$x,\"y\":$y},{\"t\":100,\"e\":\"down\",\"x\":$x,\"y\":$y,\"b\":1},{\"t\":150,\"e\":\"up\",\"x\":$x,\"y\":$y,\"b\":1},{\"t\":400,\"e\":\"kdown\",\"vk\":65,\"sc\":30},{\"t\":450,\"e\":\"kup\",\"vk\":65,\"sc\":30},{\"t\":500,\"e\":\"kdown\",\"vk\":66,\"sc\":48},{\"t\":550,\"e\":\"kup\",\"vk\":66,\"sc\":48},{\"t\":2500,\"e\":\"kdown\",\"vk\":67,\"sc\":46},{\"t\":2550,\"e\":\"kup\",\"vk\":67,\"sc\":46}]"
}

# `dubrik.exe --oynat FILE` plays the file into another program and exits with 0; with
# --hiz 10 the same at ten times the speed. The file's name has spaces.
cli_play() {
  begin cli_play
  local file="$dir/rapor günlük.dubrik" speed gap
  for speed in 1 10; do
    start_editor 0
    wait_editor || { bad "the editor did not appear"; stop_editor >/dev/null; return; }
    write_editor_macro "$file"
    start_observer
    if [ "$speed" == 1 ]; then start_cli --oynat "$(winpath "$file")"
    else start_cli --oynat "$(winpath "$file")" --hiz 10; fi
    expect "at ${speed}x: the exit code of a playback that finished" "$(cli_code 300)" "0"
    sleep 0.3
    stop_observer
    expect "at ${speed}x: the editor got the keys" "$(stop_editor)" "abc"
    gap=$(key_gap 65 67)
    if [ "$speed" == 1 ]; then
      if [[ "$gap" =~ ^[0-9]+$ ]] && ((gap >= 1900 && gap < 4000)); then ok
      else bad "at 1x: from a to c took '$gap' ms, recorded 2100"; fi
      expect_match "the console's line" "$(cat "$dir/cli.err")" '^Dubrik: ✓ Oynatma bitti \(çıkış kodu 0\)'
      expect_match "the account written" "$(head -n 2 "$dir/son_oynatma.txt" | tr -d '\r')" \
        $'Dubrik — son oynatma\nSüre [0-9]+,[0-9] sn · 1 tekrar · 4 basış'
    else
      if [[ "$gap" =~ ^[0-9]+$ ]] && ((gap >= 150 && gap < 1000)); then ok
      else bad "at 10x: from a to c took '$gap' ms, 210 at ten times the speed"; fi
    fi
  done
  expect "the speed of the command line not saved" "$([ -f "$dir/dubrik_ayar.json" ] && grep -c '"speed": 5' "$dir/dubrik_ayar.json")" "0"
}

# A damaged file and wrong arguments end at once with their codes and say why, with no window
# waiting for a person.
cli_bad_input() {
  begin cli_bad_input
  printf '{"version":1,"events":[{"t":0,"e":"mo' >"$dir/bozuk.dubrik"
  start_cli --oynat "$(winpath "$dir/bozuk.dubrik")"
  expect "the exit code of a damaged file" "$(cli_code 300)" "3"
  expect_match "its line in son_oynatma.txt" "$(tr -d '\r' <"$dir/son_oynatma.txt")" \
    $'Dubrik — son oynatma\nOynatılmadı: Kayıt açılamadı \\(bozuk\\.dubrik\\): dosya okunamadı'
  expect_match "its line on the console" "$(cat "$dir/cli.err")" 'bozuk\.dubrik.*\(çıkış kodu 3\)'
  if probe wait 1; then bad "a window appeared for a damaged file"; else ok; fi
  start_cli --oynat "$(winpath "$dir/bozuk.dubrik")" --hiz 3
  expect "the exit code of a wrong speed" "$(cli_code 300)" "2"
  expect_match "the usage" "$(cat "$dir/cli.err")" $'olmalı: 3 \(çıkış kodu 2\)\r?\nKullanım: dubrik\.exe'

  # A file named alone opens as "Aç…" opens it: a damaged one is reported in its box, and the
  # last recording stays.
  write_macro "$dir/son_kayit.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":500,"y":500}]'
  start_app "$(winpath "$dir/bozuk.dubrik")" || return
  wait_dialog "Kayıt açılamadı" || { stop_app; return; }
  xdotool key Return
  for _ in $(seq 1 50); do probe dialog "$(winpath "$dir/dialog.txt")" || break; sleep 0.1; done
  dump
  expect_match "the last recording stays" "$(get info)" '^Kayıt: son kayıt\\n'
  stop_app
}

# Esc during a playback of the command line stops it, lets go of what it held, and the process
# ends with the code of a stop by the user.
cli_esc() {
  begin cli_esc
  write_held_macro "$dir/uzun.dubrik"
  start_observer
  start_cli --oynat "$(winpath "$dir/uzun.dubrik")"
  wait_marked 4
  key Escape
  expect "the exit code of a playback stopped with Esc" "$(cli_code 150)" "1"
  sleep 0.3
  stop_observer
  expect_released "Esc"
}

# With a Dubrik open, a second `--oynat` is played by the first and ends with its result; while
# the first records, the second is refused at once and the recording goes on; a plain start
# brings the first to the front and ends.
cli_hand_over() {
  begin cli_hand_over
  write_macro "$dir/kisa.dubrik" '[0,0,1024,768]' '[{"t":0,"e":"move","x":700,"y":600},{"t":300,"e":"move","x":720,"y":620}]'
  start_app || return
  start_observer
  start_cli --oynat "$(winpath "$dir/kisa.dubrik")" --tekrar 2
  expect "the second Dubrik ends with the first's result" "$(cli_code 300)" "0"
  sleep 0.3
  stop_observer
  expect "the first played it twice" "$(marked | grep -c '^512 ')" "4"
  dump
  expect "the first's status" "$(get status)" "✓ Oynatma bitti"
  expect_match "the first's panel names the file" "$(get info)" '^Kayıt: kisa\.dubrik\\n'
  expect_match "the second's console" "$(cat "$dir/cli.err")" 'Oynatma bitti \(çıkış kodu 0\)'

  key F9
  wait_status '^● Kaydediliyor' 50 || bad "recording did not start"
  xdotool mousemove 900 700 click 1
  local begun elapsed
  begun=$(date +%s%N)
  start_cli --oynat "$(winpath "$dir/kisa.dubrik")"
  expect "refused while the first records" "$(cli_code 100)" "7"
  elapsed=$((($(date +%s%N) - begun) / 1000000))
  if ((elapsed < 8000)); then ok; else bad "the refusal took $elapsed ms"; fi
  dump
  expect_match "the recording goes on" "$(get status)" '^● Kaydediliyor'
  xdotool mousemove 910 710 click 1
  sleep 0.3
  key F10
  wait_status '^✓ Kayıt tamam' 30 || bad "recording did not end: $(get status)"
  expect "the recording kept its two clicks" "$(grep -o '"e":"down"' "$dir/son_kayit.dubrik" | wc -l)" "2"

  start_cli
  expect "a plain start while one runs ends at once" "$(cli_code 100)" "0"
  probe wait 1 && ok || bad "the first window is gone"
  # A file named while one runs opens in the running one.
  start_cli "$(winpath "$dir/kisa.dubrik")"
  expect "a file named while one runs: the second ends at once" "$(cli_code 100)" "0"
  sleep 0.3
  dump
  expect_match "the running one opened it" "$(get info)" '^Kayıt: kisa\.dubrik\\n'
  stop_app
}

for s in $scenarios; do
  if [ -z "${only// /}" ] || [[ "$only" == *" $s "* ]]; then "$s"; fi
done

wineserver -k >/dev/null 2>&1
echo "e2e: $passes checks passed, $fails failed; screenshots in $shots"
[ "$fails" -eq 0 ]
