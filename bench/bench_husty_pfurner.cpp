// Husty-Pfurner core and full solve per pose, on the general arms of the
// test-side builder (fixture hp.txt, see scripts/run_bench.sh).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "hp_fixture.hpp"
#include "test_chains.hpp"
#include "vemo_cpp/fk.hpp"
#include "vemo_cpp/solvers/husty_pfurner.hpp"

namespace {

struct Case {
  vemo_test::HpArm arm;
  vemo::Pose T;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = [] {
    std::vector<Case> out;
    const auto arms = vemo_test::LoadHpArms();
    vemo_test::Rng rng(5);
    for (int k = 0; k < vemo_test::kGeneralHpArms; ++k) {
      for (int i = 0; i < 8; ++i) {
        out.push_back({arms[k], vemo::fk<6>(arms[k].c, arms[k].random_config(rng))});
      }
    }
    return out;
  }();
  return cases;
}

// range(0): 0 core, 1 full solve (no limits, rescue allowed).
void BM_HustyPfurner(benchmark::State& state) {
  const auto& cases = Cases();
  const vemo::ArtifactParams<6> p = vemo_bench::FullSolveParams<6>(true);
  const vemo::JointLimits<6> lim{};
  vemo_bench::CycleSolves(state, cases.size(), [&](std::size_t i) {
    const Case& cs = cases[i];
    return state.range(0) == 0 ? vemo::hp_core(cs.arm.c, cs.arm.hp, cs.T, 15)
                               : vemo::hp_artifact_solve(cs.arm.c, cs.arm.hp, lim, cs.T, p);
  });
}

// Time to report a geometry the method cannot solve (full solve with a
// status): range(0) is the fixture arm, 6 (parallel axes 2-3, half-turn
// twist), 7 (parallel axes 4-5), 8 (industrial offset wrist), 9 (spherical
// wrist, axes 4-5 meet).
void BM_HpGeometryError(benchmark::State& state) {
  static const auto arms = vemo_test::LoadHpArms();
  const auto& arm = arms[static_cast<std::size_t>(state.range(0))];
  const vemo::ArtifactParams<6> p = vemo_bench::FullSolveParams<6>(false);
  const vemo::JointLimits<6> lim{};
  vemo_test::Rng rng(6);
  const vemo::Pose T = vemo::fk<6>(arm.c, arm.random_config(rng));
  for (auto _ : state) {
    vemo::HpStatus st = vemo::HpStatus::Ok;
    const auto sols = vemo::hp_artifact_solve(arm.c, arm.hp, lim, T, p, &st);
    benchmark::DoNotOptimize(sols.data());
    benchmark::DoNotOptimize(st);
  }
}

}  // namespace

BENCHMARK(BM_HustyPfurner)->ArgName("full")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HpGeometryError)->ArgName("arm")->Arg(6)->Arg(7)->Arg(8)->Arg(9)->Unit(
    benchmark::kMicrosecond);
