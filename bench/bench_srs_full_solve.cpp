// SRS full solves, plain and polished, with the canonical or the general
// core, on random reachable poses of the test-side arms; without limits, and
// with limits of +-1.2 rad about the configuration behind each pose.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "srs_arms.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/srs.hpp"
#include "vemo_cpp/solvers/srs_polished.hpp"

namespace {

const char* const kArms[] = {"iiwa", "tooled", "general"};

void BM_SrsFullSolve(benchmark::State& state) {
  vemo_test::SrsArm arm = vemo_test::LoadSrsArm(kArms[state.range(0)]);
  arm.s.general_path = state.range(1) != 0;
  const bool polished = state.range(2) != 0;
  const bool limited = state.range(3) != 0;
  vemo_test::Rng rng(7);
  std::vector<vemo::Pose> poses;
  std::vector<vemo::JointLimits<7>> limits;
  for (int i = 0; i < 64; ++i) {
    const vemo::JointVec<7> q = vemo_test::RandomQ<7>(rng);
    poses.push_back(vemo::fk<7>(arm.c, q));
    vemo::JointLimits<7> lim;
    for (std::size_t j = 0; j < 7; ++j) {
      lim.lo[j] = q[static_cast<int>(j)] - 1.2;
      lim.hi[j] = q[static_cast<int>(j)] + 1.2;
      lim.present[j] = limited;
    }
    limits.push_back(lim);
  }
  vemo::ArtifactParams<7> p = vemo_bench::FullSolveParams<7>(true);
  p.respect_limits = true;
  const std::size_t found = vemo_bench::CycleSolves(state, poses.size(), [&](std::size_t i) {
    return polished ? vemo::srs_polished_artifact_solve(arm.c, arm.s, limits[i], poses[i], p)
                    : vemo::srs_artifact_solve(arm.c, arm.s, limits[i], poses[i], p);
  });
  vemo_bench::CountSolutions(state, found);
}

}  // namespace

// Arguments: {arm (0 iiwa, 1 tooled, 2 general), general core, polished,
// limited}; time is per pose.
BENCHMARK(BM_SrsFullSolve)
    ->ArgNames({"arm", "general", "polished", "limited"})
    ->Args({0, 0, 0, 0})
    ->Args({0, 0, 1, 0})
    ->Args({0, 1, 0, 0})
    ->Args({0, 1, 1, 0})
    ->Args({0, 0, 0, 1})
    ->Args({0, 0, 1, 1})
    ->Args({2, 1, 0, 0})
    ->Args({2, 1, 1, 0})
    ->Args({2, 1, 0, 1})
    ->Args({2, 1, 1, 1})
    ->Unit(benchmark::kMicrosecond);
