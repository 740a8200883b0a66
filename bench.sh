#!/usr/bin/env bash
# Builds and runs every benchmark and prints its figures beside the baselines measured in the
# same run: the macro file, the hook path and a long recording (native), and playback fidelity
# and stop latency under Wine. Nothing here fails on time.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
dubrik_install_deps libbenchmark-dev nlohmann-json3-dev libsimdjson-dev
jobs=$(nproc)
cmake --preset bench >/dev/null && cmake --build --preset bench -j "$jobs" >/dev/null
cmake --preset windows >/dev/null &&
  cmake --build --preset windows --target bench_playback dubrik observer probe -j "$jobs" >/dev/null

echo "== Macro file: SaveMacro and LoadMacro of 1,000,000 events (build/bench/bench/bench_macro)"
build/bench/bench/bench_macro
echo
echo "== Recording of 10,000,000 moves (build/bench/bench/bench_recording)"
build/bench/bench/bench_recording
echo
echo "== Checks of the presses' windows in the playback loop (build/bench/bench/bench_checks)"
build/bench/bench/bench_checks
echo
echo "== Hook path, ns an input (build/bench/bench/bench_hooks)"
build/bench/bench/bench_hooks --benchmark_min_time=0.5
echo
echo "== The looks of clicks: recording, comparing, the file (build/bench/bench/bench_looks)"
build/bench/bench/bench_looks
echo
echo "== The playback's account: its memory and what a step costs (build/bench/bench/bench_account)"
build/bench/bench/bench_account
echo
echo "== Playback under Wine (build/windows/bench/bench_playback.exe)"
source scripts/display.sh
export WINEPREFIX="$PWD/build/windows/wineprefix"
dubrik_virtual_display
build/windows/wine-run.sh build/windows/bench/bench_playback.exe
echo
echo "== The looks of clicks under Wine: reads, the recorder, lateness (bench_playback.exe looks)"
build/windows/wine-run.sh build/windows/bench/bench_playback.exe looks
echo
echo "== 10,000 key presses 1 ms apart under Wine, one round (bench_playback.exe presses)"
build/windows/wine-run.sh build/windows/bench/bench_playback.exe presses
echo
echo "== From starting dubrik.exe to its first press under Wine (bench/cli_start.sh)"
bench/cli_start.sh build/windows
