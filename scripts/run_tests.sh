#!/usr/bin/env bash
# Builds and runs every test: the C++ tests (plain, then under ASan and
# UBSan with Eigen's assertions on), the converter tests in an embedded
# interpreter, and the Python tests against a freshly installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install_deps.sh
python3 scripts/check_layers.py

# VEMO_JOBS caps the build and test parallelism (default: every core).
jobs=${VEMO_JOBS:-$(nproc)}

# Each stage ends with a line of the CPU time (user + sys) it took, summed
# over every process it ran, so that a run shows where its time went.
ticks=$(getconf CLK_TCK)
stage_cpu=0
stage_done() {
  local now
  now=$(awk '{print $16 + $17}' /proc/$$/stat)
  echo "== $1: $(( (now - stage_cpu) / ticks )) CPU-s"
  stage_cpu=$now
}

# The test-side builders fit constants with NumPy's linear algebra; one BLAS
# thread per process makes the fits' rounding independent of the machine's
# core count (so every run builds the same constants) and keeps idle BLAS
# threads from spinning beside the parallel tests.
export OPENBLAS_NUM_THREADS=${OPENBLAS_NUM_THREADS:-1}

# Every build here uses clang: its front end instantiates Eigen's templates in
# about a third of g++'s time, which keeps the whole run affordable on two
# cores. The plain tests also precompile the library's headers (VEMO_PCH).
# Both test builds compile the test files in unity groups (VEMO_TEST_UNITY):
# a group's files share one parse of the headers and one instance of each
# library template they use, which cuts the test objects' compile time to a
# fraction; ctest runs the same tests.
# The plain build builds the module too, and the Python stage
# installs it from that build folder, so that it is compiled once; there the
# module links the test files' instances of Eigen's decompositions instead
# of compiling its own.
# The plain build compiles at -O1: clang's time there goes into optimising
# and generating code (its front end is about a sixth of a test group's
# compile), and -O1 takes 55-85 CPU-s (a tenth to a sixth) off the build,
# while the C++ and Python tests run as fast as at -O2.
# A build folder configured for another compiler starts afresh.
fresh_for_clang() {
  if [ -f "$1/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$1/CMakeCache.txt"; then
    rm -rf "$1"
  fi
}
fresh_for_clang build/tests
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DCMAKE_CXX_COMPILER=clang++ -DVEMO_BUILD_TESTS=ON -DVEMO_BUILD_BINDING_TESTS=ON -DVEMO_WERROR=ON \
  -DVEMO_BUILD_PYTHON=ON -DVEMO_PCH=ON -DVEMO_TEST_UNITY=ON -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" \
  >/dev/null
cmake --build build/tests -j "$jobs"
stage_done "plain build"
ctest --test-dir build/tests --output-on-failure -j "$jobs"
stage_done "plain tests"

# -O1 without debug info keeps the sanitizer build affordable; ccache, where
# installed, keeps a repeated run from compiling again what has not changed.
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# The sanitizer build links the plain build's instances of Eigen's
# decompositions (compiled with Eigen's assertions on and without the
# sanitizers in either build) instead of compiling them again.
fresh_for_clang build/sanitize
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
  -DCMAKE_CXX_COMPILER=clang++ -DVEMO_BUILD_TESTS=ON -DVEMO_SANITIZE=ON -DVEMO_WERROR=ON \
  -DVEMO_TEST_UNITY=ON -DVEMO_TEST_INSTANCES_LIBRARY="$PWD/build/tests/cpp/tests/libvemo_test_instances.a" \
  "${launcher[@]+"${launcher[@]}"}" >/dev/null
cmake --build build/sanitize -j "$jobs"
stage_done "sanitizer build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$jobs"
stage_done "sanitizer tests"

# The package is installed into build/py, not into site-packages, so that
# several checkouts can test side by side; pytest runs from tests/ so that the
# installed package, not the source tree, is imported. The install builds in
# build/tests with the plain build's settings, where the module is up to date.
rm -rf build/py
CMAKE_BUILD_PARALLEL_LEVEL="$jobs" python3 -m pip install -q --disable-pip-version-check \
  --no-build-isolation --no-deps --target build/py -Cbuild-dir=build/tests \
  -Ccmake.define.VEMO_WERROR=ON -Ccmake.define.CMAKE_CXX_COMPILER=clang++ \
  -Ccmake.define.VEMO_PCH=ON .
stage_done "module install"
(cd tests && PYTHONPATH="$PWD/../build/py" python3 -m pytest -q -p no:cacheprovider .)
stage_done "Python tests"
