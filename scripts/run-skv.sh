#!/usr/bin/env bash
# Starts the desktop program from a build folder.
set -euo pipefail
dir=$1
if [ -x "$dir/program/app/skv" ]; then
  echo "Skyvane: starting skv in standard mode: the settings window (open it from the tray"
  echo "         icon or by starting skv again), the diagrams floating and in the tray."
  echo "         Exit from the tray menu, or stop it with Ctrl+C, which saves everything."
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Skyvane: no display found; running with the offscreen platform."
    export QT_QPA_PLATFORM=offscreen
  fi
  exec "$dir/program/app/skv" "${@:2}"
fi
echo "Skyvane: the desktop program is not built yet; nothing to start."
