// General SRS closed form, the swivel branches and the in-limits resolution
// on random reachable poses of the test-side arms (fixture srs_arms.txt).
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "srs_arms.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/seven_r/srs_swivel_limits.hpp"
#include "vemo_cpp/solvers/srs_general.hpp"

namespace {

const char* const kArms[] = {"iiwa", "tooled", "general"};

std::vector<vemo::Pose> Poses(const vemo_test::SrsArm& arm) {
  vemo_test::Rng rng(7);
  return vemo_bench::ReachablePoses<7>(arm.c, 64, rng);
}

void BM_SrsGeneralSolve(benchmark::State& state) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(kArms[state.range(0)]);
  const std::vector<vemo::Pose> poses = Poses(arm);
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::srs_general_solve(arm.c, arm.s, poses[i], 0.0, 1e-5);
  });
  vemo_bench::CountSolutions(state, found);
}

// One Branch::q evaluation: the inner call of the arc search and the charts.
void BM_SrsBranchQ(benchmark::State& state) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(kArms[state.range(0)]);
  const std::array<vemo::Vec3, 7> n = vemo::srs_detail::unit_axes(arm.c);
  const auto brs = vemo::srs_swivel::enumerate_branches(n, arm.s, Poses(arm)[0]);
  double psi = -3.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(brs[3].q(psi));
    psi = psi > 3.0 ? -3.0 : psi + 0.01;
  }
}

// Limits of +-1.2 rad about the configuration behind each pose (range 1) or
// none (range 0).
void BM_SrsResolveInLimits(benchmark::State& state) {
  const vemo_test::SrsArm arm = vemo_test::LoadSrsArm(kArms[state.range(0)]);
  vemo_test::Rng rng(7);
  std::vector<vemo::Pose> poses;
  std::vector<vemo::minimax::Limits7> limits;
  for (int i = 0; i < 64; ++i) {
    const vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng);
    poses.push_back(vemo::fk<7>(arm.c, q));
    vemo::minimax::Limits7 l;
    for (std::size_t j = 0; j < 7; ++j) {
      const double m = q[static_cast<int>(j)];
      l[j] = state.range(1) != 0 ? std::array<double, 2>{m - 1.2, m + 1.2}
                                 : std::array<double, 2>{-M_PI, M_PI};
    }
    limits.push_back(l);
  }
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return vemo::srs_swivel::resolve_in_limits(arm.c, arm.s, poses[i], limits[i], 1e-5);
  });
  vemo_bench::CountSolutions(state, found);
}

}  // namespace

// Arguments: arm (0 iiwa, 1 tooled, 2 general); time is per pose.
BENCHMARK(BM_SrsGeneralSolve)->ArgName("arm")->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrsBranchQ)->ArgName("arm")->Arg(0)->Arg(2);
// Arguments: {arm, limited}.
BENCHMARK(BM_SrsResolveInLimits)
    ->ArgNames({"arm", "limited"})
    ->Args({0, 0})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Unit(benchmark::kMicrosecond);
