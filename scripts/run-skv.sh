#!/usr/bin/env bash
# Starts the desktop program from a build folder.
set -euo pipefail
dir=$1
if [ -x "$dir/program/app/skv" ]; then
  exec "$dir/program/app/skv" "${@:2}"
fi
echo "Skyvane: the desktop program is not built yet; nothing to start."
