#!/usr/bin/env bash
# Installs vemo with what it needs and runs the example solve.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
# clang (installed by install_deps.sh) builds the module in about half of
# g++'s CPU time; a compiler chosen through CXX is kept. A build folder left
# by another compiler starts afresh.
args=()
if [ -z "${CXX:-}" ] && command -v clang++ >/dev/null; then
  args=(-Ccmake.define.CMAKE_CXX_COMPILER=clang++)
  for cache in build/cp*/CMakeCache.txt; do
    if [ -f "$cache" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$cache"; then
      rm -rf "$(dirname "$cache")"
    fi
  done
fi
python3 -m pip install -q --disable-pip-version-check --no-build-isolation "${args[@]+"${args[@]}"}" .
python3 examples/solve_arm.py
