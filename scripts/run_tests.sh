#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (plain, then under ASan and
# UBSan) and the Python tests against a freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh

jobs=$(nproc)
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEMO_BUILD_TESTS=ON -DVEMO_BUILD_BENCH=ON -DVEMO_BUILD_PYTHON=ON -DVEMO_WERROR=ON \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tests -j "$jobs"
ctest --test-dir build/tests --output-on-failure -j "$jobs"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVEMO_BUILD_TESTS=ON -DVEMO_SANITIZE=ON -DVEMO_WERROR=ON >/dev/null
cmake --build build/sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"

python3 -m pip install -q --disable-pip-version-check --no-build-isolation \
  -Ccmake.define.VEMO_WERROR=ON .
# Run from tests/ so that the installed package, not the source tree, is imported.
(cd tests && python3 -m pytest -q -p no:cacheprovider .)
