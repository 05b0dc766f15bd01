// Canonical SRS closed form on random reachable poses of the test-side arms
// (fixture srs_arms.txt, written by tests/builders/gen_srs.py).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "srs_arms.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/srs_canonical.hpp"

namespace {

const char* const kArms[] = {"iiwa", "tooled"};

void BM_SrsCanonicalSolve(benchmark::State& state) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(kArms[state.range(0)]);
  const double slack = state.range(1) != 0 ? 0.08 : 0.0;
  const double keep = state.range(1) != 0 ? 1e9 : 1e-5;
  vemo_test::Rng rng(7);
  const std::vector<vemo::Pose> poses = vemo_bench::ReachablePoses<7>(arm.c, 256, rng);
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::srs_canonical_solve(arm.c, arm.s, poses[i], slack, keep);
  });
  vemo_bench::CountSolutions(state, found);
}

}  // namespace

// Arguments: {arm (0 iiwa, 1 tooled), polished-solve settings (slack 0.08,
// keep all)}; time is per pose.
BENCHMARK(BM_SrsCanonicalSolve)
    ->ArgNames({"arm", "polish_settings"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
