// Spherical-shoulder charts per pose: building them (elbow arcs), the slot
// domains of every arc, and configurations and tangents along one chart, on
// random reachable poses of the two builder arms; needs VEMO_FIXTURE_DIR.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <vector>

#include "bench_util.hpp"
#include "spherical_shoulder_arms.hpp"
#include "vemo_cpp/chart/spherical_shoulder_charts.hpp"

namespace {

using vemo::chart::SphericalShoulderCharts;

std::vector<vemo::Pose> Poses(const vemo_test::ShoulderArm& arm) {
  vemo_test::Rng rng(10);
  return vemo_bench::ReachablePoses<7>(arm.c, 64, rng);
}

vemo_test::ShoulderArm Arm(const benchmark::State& state) {
  return vemo_test::LoadShoulderArm(
      vemo_test::ShoulderArmNames()[static_cast<std::size_t>(state.range(0))]);
}

// build plus the domains of every arc: what the first domain query costs.
void BM_ShoulderChartsBuildAndDomains(benchmark::State& state) {
  const auto arm = Arm(state);
  const auto poses = Poses(arm);
  const bool domains = state.range(1) != 0;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto ch = SphericalShoulderCharts::build(arm.c, arm.sh.coef, poses[i], vemo::Tolerances{});
    if (domains) {
      for (int k = 0; k < static_cast<int>(ch.arcs.size()); ++k) {
        benchmark::DoNotOptimize(ch.arc_domains(k)[0].data());
      }
    }
    benchmark::DoNotOptimize(ch.arcs.data());
    i = (i + 1) % poses.size();
  }
}

// One configuration (range 1 = 0) or one tangent (1) of chart 0.
void BM_ShoulderChartsEval(benchmark::State& state) {
  const auto arm = Arm(state);
  const auto poses = Poses(arm);
  std::vector<SphericalShoulderCharts> charts;
  for (const auto& T : poses) {
    auto ch = SphericalShoulderCharts::build(arm.c, arm.sh.coef, T, vemo::Tolerances{});
    if (ch.n_charts() > 0) charts.push_back(std::move(ch));
  }
  const bool tangent = state.range(1) != 0;
  std::size_t i = 0;
  std::array<double, 7> out{};
  for (auto _ : state) {
    const auto& ch = charts[i];
    const double t = 0.5 * (ch.arcs[0].lo + ch.arcs[0].hi);
    const bool ok = tangent ? ch.tangent(0, t, out) : ch.q(0, t, out);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
    i = (i + 1) % charts.size();
  }
}

}  // namespace

// arm 0: spherical wrist, 1: offset wrist.
BENCHMARK(BM_ShoulderChartsBuildAndDomains)
    ->ArgNames({"arm", "domains"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShoulderChartsEval)
    ->ArgNames({"arm", "tangent"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1});
