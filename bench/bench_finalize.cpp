// The finalisation pipeline on sixteen six-joint solutions: limits only, and a
// seeded request over multi-turn limits by top-k search or by full expansion.
#include <benchmark/benchmark.h>

#include <vector>

#include "test_chains.hpp"
#include "vemo_cpp/finalize.hpp"

namespace {

struct Setup {
  vemo::JointConsts<6> c;
  vemo::JointLimits<6> lim;
  vemo::Pose T;
  std::vector<vemo::Solution<6>> sols;
  explicit Setup(double half_range) {
    vemo_test::Rng rng(3);
    c = vemo_test::RandomChain<6>(rng);
    lim.present.fill(true);
    lim.lo.setConstant(-half_range);
    lim.hi.setConstant(half_range);
    const auto q0 = vemo_test::RandomQ<6>(rng);
    T = vemo::fk<6>(c, q0);
    for (int i = 0; i < 16; ++i) {
      vemo::Solution<6> s;
      s.q = vemo_test::RandomQ<6>(rng);
      s.fk_residual = 1e-12;
      sols.push_back(s);
    }
  }
};

// The first finalisation of a full solve: wrap into the limits and drop.
void BM_FinalizeLimitsOnly(benchmark::State& state) {
  const Setup s(3.0);
  vemo::ArtifactParams<6> p;
  p.respect_limits = true;
  for (auto _ : state) {
    auto out = vemo::finalize_solutions<6>(s.sols, s.c, s.lim, s.T, p, nullptr);
    benchmark::DoNotOptimize(out);
  }
}

// Seeded, windings on limits of +-3pi (three windings per joint): the top-k
// search with a cap of state.range(0), or the full expansion without a cap.
void BM_FinalizeSeededWindings(benchmark::State& state) {
  const Setup s(3 * 3.141592653589793);
  vemo::ArtifactParams<6> p;
  p.respect_limits = true;
  p.has_seed = true;
  p.q_seed = vemo::JointVec<6>::Constant(0.3);
  p.enumerate_windings = true;
  p.max_solutions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto out = vemo::finalize_solutions<6>(s.sols, s.c, s.lim, s.T, p, nullptr);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

BENCHMARK(BM_FinalizeLimitsOnly);
BENCHMARK(BM_FinalizeSeededWindings)->Arg(4)->Arg(32)->Arg(-1);
