// Damped Newton refinement of perturbed configurations of random six-joint
// chains, with the settings of the six-joint solvers.
#include <benchmark/benchmark.h>

#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace {

using Problem = vemo_test::PerturbedProblem<6>;

std::vector<Problem> MakeProblems(double perturbation) {
  vemo_test::Rng rng(7);
  return vemo_test::PerturbedProblems<6>(rng, 64, perturbation);
}

// state.range(0): seed perturbation in milliradians.
void BM_LmRefine6(benchmark::State& state) {
  const auto problems = MakeProblems(1e-3 * static_cast<double>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    const Problem& p = problems[k++ % problems.size()];
    auto r = vemo::lm_refine<6>(p.c, p.seed, p.target, 1e-7, 20, 5.0, 4, -1.0);
    benchmark::DoNotOptimize(r);
  }
}

void BM_Se3LogResidual(benchmark::State& state) {
  vemo_test::Rng rng(8);
  vemo::Pose E = vemo_test::RandomPose(rng);
  for (auto _ : state) {
    benchmark::DoNotOptimize(E);
    auto r = vemo::se3_log_residual(E);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace

BENCHMARK(BM_LmRefine6)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_Se3LogResidual);
