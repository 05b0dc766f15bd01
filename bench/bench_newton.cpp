// Damped Newton refinement of perturbed configurations of random six-joint
// chains, with the settings of the six-joint solvers.
#include <benchmark/benchmark.h>

#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/newton.hpp"

namespace {

struct Problem {
  vemo::JointConsts<6> c;
  vemo::JointVec<6> seed;
  vemo::Pose target;
};

std::vector<Problem> MakeProblems(double perturbation) {
  vemo_test::Rng rng(7);
  std::vector<Problem> out;
  for (int k = 0; k < 64; ++k) {
    Problem p;
    p.c = vemo_test::RandomChain<6>(rng);
    const auto q0 = vemo_test::RandomQ<6>(rng);
    p.target = vemo::fk<6>(p.c, q0);
    p.seed = q0;
    for (int i = 0; i < 6; ++i) p.seed[i] += vemo_test::Uniform(rng, -perturbation, perturbation);
    out.push_back(p);
  }
  return out;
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
