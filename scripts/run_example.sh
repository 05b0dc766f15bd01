#!/usr/bin/env bash
# Installs vemo with what it needs and runs the example solve.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
python3 -m pip install -q --disable-pip-version-check --no-build-isolation .
python3 examples/solve_arm.py
