#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Dubrik need, when missing.
# Sourced by ./run and ./test.
dubrik_install_deps() {
  local pkgs=(cmake make g++ pkg-config python3 rapidjson-dev libstb-dev
              g++-mingw-w64-x86-64-posix wine wine64 xvfb xdotool x11-utils imagemagick python3-xlib
              "$@")
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq || return 1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || return 1
}
