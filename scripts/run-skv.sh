#!/usr/bin/env bash
# Starts the desktop program from a build folder.
set -euo pipefail
dir=$1
if [ -x "$dir/program/app/skv" ]; then
  # Until the main window exists the monitor counts without a visible window.
  echo "Skyvane: starting skv (the main window and tray are not built yet: it counts"
  echo "         in the background; stop it with Ctrl+C, which saves everything)."
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "Skyvane: no display found; running with the offscreen platform."
    export QT_QPA_PLATFORM=offscreen
  fi
  exec "$dir/program/app/skv" "${@:2}"
fi
echo "Skyvane: the desktop program is not built yet; nothing to start."
