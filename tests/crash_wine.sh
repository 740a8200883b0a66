#!/usr/bin/env bash
# Hard kills of a Wine process in the middle of saves (see crash_test.cpp): starts the child
# under Wine, kills the Wine process with SIGKILL at a random moment once it saves, and counts
# what each kill left.   Usage: crash_wine.sh BUILD_DIR [KILLS]
set -u
build=$(cd "$1" && pwd)
kills=${2:-30}
dir="$build/crash-wine"
rm -rf "$dir"
mkdir -p "$dir"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
exe="$build/tests/crash_test.exe"
inside=0
for ((k = 0; k < kills; k++)); do
  rm -f "$dir/running"
  "$build/wine-run.sh" "$exe" child "$(winpath "$dir")" >/dev/null 2>&1 &
  pid=$!
  for ((i = 0; i < 1000; i++)); do [ -e "$dir/running" ] && break; sleep 0.01; done
  sleep "$(printf '0.%03d' $((RANDOM % 60 + 5)))"
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [ -e "$dir/son_kayit.dubrik.tmp" ] || [ -e "$dir/dubrik_ayar.json.tmp" ]; then
    inside=$((inside + 1))
  fi
done
"$build/wine-run.sh" "$exe" check "$(winpath "$dir")" 2>/dev/null | tr -d '\r' >>"$dir/verdicts.txt"
judged=$(grep -c . "$dir/verdicts.txt")
good=$(grep -c '^ok' "$dir/verdicts.txt")
grep -v '^ok' "$dir/verdicts.txt"
echo "crash consistency under Wine: $kills hard kills, $inside inside a save (a temporary file" \
  "left), $judged judged, $((judged - good)) bad; macro A $(grep -c 'macro=0' "$dir/verdicts.txt")," \
  "B $(grep -c 'macro=1' "$dir/verdicts.txt"); settings A $(grep -c 'settings=0' "$dir/verdicts.txt")," \
  "B $(grep -c 'settings=1' "$dir/verdicts.txt")"
[ "$judged" -eq "$kills" ] && [ "$good" -eq "$kills" ]
