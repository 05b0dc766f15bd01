#!/usr/bin/env bash
# Installs what building and testing vemo needs: Debian's Eigen, GoogleTest
# and Google Benchmark, clang for the sanitizer build, and the Python build
# and test packages from PyPI.
set -euo pipefail

debs=(g++ clang cmake ninja-build libeigen3-dev libgtest-dev libbenchmark-dev)
missing=()
for p in "${debs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# cmake and ninja may come from pip instead of apt.
if command -v cmake >/dev/null && command -v ninja >/dev/null; then
  keep=()
  for p in "${missing[@]}"; do [[ "$p" == cmake || "$p" == ninja-build ]] || keep+=("$p"); done
  missing=("${keep[@]+"${keep[@]}"}")
fi
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python3 -m pip install -q --disable-pip-version-check \
  "pybind11>=3,<4" "scikit-build-core>=0.10" numpy pytest
