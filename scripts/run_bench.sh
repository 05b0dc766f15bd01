#!/usr/bin/env bash
# Builds and runs the C++ benchmarks and the Python timing scripts.
# VEMO_JOBS caps the build parallelism (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEMO_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j "${VEMO_JOBS:-$(nproc)}"
# Benchmarks of families with caller-supplied constants read the fixtures of
# the test-side builders.
export VEMO_FIXTURE_DIR="$PWD/build/bench/fixtures"
for g in tests/builders/gen_*.py; do
  [ -f "$g" ] && python3 "$g" "$VEMO_FIXTURE_DIR"
done
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] && "$b" --benchmark_min_time=0.2
done
# As in the test run, the module goes into build/py rather than site-packages.
rm -rf build/py
python3 -m pip install -q --disable-pip-version-check --no-build-isolation --no-deps --target build/py .
for s in bench/*.py; do
  [ -f "$s" ] && PYTHONPATH="$PWD/build/py" python3 "$s"
done
